import QtQuick
import Quarlo.Look

// The account's card as the home screen's model describes it (card.kind, texts, rows, buttons).
PanelCard {
    id: root
    property QtObject home
    readonly property var card: home ? home.card : ({})
    padding: 20
    visible: card.kind !== undefined && card.kind !== ""

    Column {
        width: parent.width
        spacing: 12

        Text {
            objectName: "cardCaption"
            visible: text !== ""
            text: root.card.caption || ""
            font.family: Theme.mono
            font.pixelSize: 12
            font.letterSpacing: 1.5
            color: Theme.muted
        }
        HeadingText {
            objectName: "cardTitle"
            width: parent.width
            visible: text !== ""
            text: root.card.title || ""
            size: 22
        }
        Text {
            objectName: "cardText"
            width: parent.width
            visible: text !== ""
            text: root.card.text || ""
            wrapMode: Text.Wrap
            font.family: Theme.sans
            font.pixelSize: 14
            lineHeight: 1.25
            color: Theme.text
        }
        EndlessBar {
            objectName: "cardProgress"
            width: parent.width
            visible: root.card.progress === true
        }
        Repeater {
            model: root.card.rows || []
            delegate: Item {
                objectName: "cardRow" + index
                width: parent.width
                height: Math.max(22, rowValue.height)
                Text {
                    id: rowLabel
                    anchors.left: parent.left
                    text: modelData.label
                    font.family: Theme.sans
                    font.pixelSize: 14
                    color: Theme.muted
                }
                Text {
                    id: rowValue
                    objectName: "cardRowValue" + index
                    anchors.right: parent.right
                    // A long value (the device's model) wraps beside its label rather than
                    // losing its end: nothing else shows the whole of it.
                    width: Math.min(Math.ceil(implicitWidth), parent.width - rowLabel.implicitWidth - 16)
                    horizontalAlignment: Text.AlignRight
                    wrapMode: Text.Wrap
                    lineHeight: 1.15
                    text: modelData.value
                    font.family: Theme.sans
                    font.pixelSize: 14
                    color: Theme.text
                }
            }
        }
        Item { width: 1; height: 2; visible: (root.card.buttons || []).length > 0 }
        Repeater {
            model: root.card.buttons || []
            delegate: ActionButton {
                objectName: "cardButton" + index
                width: parent.width
                label: modelData.label
                icon: modelData.icon
                primary: modelData.primary
                autofocus: modelData.autofocus
                busy: modelData.busy
                action: function() { root.home.cardAction(index) }
            }
        }
    }
}
