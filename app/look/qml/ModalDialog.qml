import QtQuick
import Quarlo.Look

// A dialog over the whole window: the rest is dimmed and takes no input, the dialog holds the
// keyboard until it closes. `content` goes between the title and the one text button; the
// button, Escape and a click outside close it. Closing only signals `closed`: the owner drops
// or hides it.
FocusScope {
    id: root
    property string title
    property string buttonLabel: "Готово"
    default property alias content: body.data
    signal closed()

    anchors.fill: parent
    z: 100

    Accessible.role: Accessible.Dialog
    Accessible.name: title

    Component.onCompleted: doneButton.forceActiveFocus(Qt.OtherFocusReason)
    Keys.onEscapePressed: (event) => { event.accepted = true; root.closed() }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.62)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onClicked: root.closed()
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }
    PanelCard {
        id: panel
        objectName: "dialogPanel"
        width: Math.min(440, root.width - 32)
        anchors.centerIn: parent
        implicitHeight: column.implicitHeight + 2 * (padding + frameGap)
        // Clicks inside the dialog stay inside it.
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
        Column {
            id: column
            width: panel.width - 2 * (panel.padding + panel.frameGap)
            spacing: 16
            HeadingText {
                objectName: "dialogTitle"
                width: parent.width
                size: 20
                text: root.title
            }
            Item {
                id: body
                width: parent.width
                implicitHeight: childrenRect.height
                height: implicitHeight
            }
            Item {
                width: parent.width
                height: doneButton.implicitHeight
                Pressable {
                    id: doneButton
                    objectName: "dialogButton"
                    anchors.right: parent.right
                    implicitWidth: doneLabel.implicitWidth + 28
                    implicitHeight: 40
                    accessibleName: root.buttonLabel
                    focus: true
                    onActivated: root.closed()
                    Keys.onTabPressed: (event) => { event.accepted = true }
                    Rectangle {
                        anchors.fill: parent
                        color: doneButton.hovered || doneButton.pressed ? Theme.otherFillPointed : "transparent"
                        border.width: doneButton.activeFocus ? 3 : 0
                        border.color: Theme.focusLine
                    }
                    Text {
                        id: doneLabel
                        anchors.centerIn: parent
                        text: root.buttonLabel
                        font.family: Theme.mono
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: Theme.accent
                    }
                }
            }
        }
    }
}
