import QtQuick
import Quarlo.Look

// One of the three tiles under the cards: an icon, a title and a small line.
Item {
    id: root
    property url icon
    property string title
    property string line
    signal activated()

    implicitHeight: 128
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: root.activated()

    Rectangle {
        anchors.fill: parent
        color: hover.hovered || tap.pressed ? Theme.otherFillPointed : Theme.otherFill
        border.width: root.activeFocus ? 3 : 1
        border.color: root.activeFocus ? Theme.focusLine : Theme.otherBorder
        Behavior on color { ColorAnimation { duration: 200 } }
        Behavior on border.color { ColorAnimation { duration: 200 } }
    }
    Column {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        TintedIcon {
            width: 20
            height: 20
            source: root.icon
            color: Theme.accent
        }
        Text {
            width: parent.width
            text: root.title
            font.family: Theme.condensed
            font.weight: Font.DemiBold
            font.pixelSize: 16
            color: Theme.text
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            text: root.line
            font.family: Theme.sans
            font.pixelSize: 12
            color: Theme.muted
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            if (!event.isAutoRepeat) root.activated()
            event.accepted = true
        }
    }
    HoverHandler { id: hover }
    TapHandler {
        id: tap
        onTapped: {
            root.forceActiveFocus(Qt.MouseFocusReason)
            root.activated()
        }
    }
}
