import QtQuick
import Quarlo.Look

// A switch with its label and an explaining line. Activating it signals `toggled` with the new
// position; the owner sets `checked`. While `locked` it takes no input.
Pressable {
    id: root
    property string label
    property string line
    property bool checked: false
    property bool locked: false
    signal toggled(bool checked)

    implicitHeight: Math.max(32, texts.implicitHeight + 8)
    accessibleName: label
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked
    pressEnabled: !locked
    scrollOnFocus: true
    onActivated: root.toggled(!root.checked)

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: track.left
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            width: parent.width
            text: root.label
            font.family: Theme.sans
            font.pixelSize: 15
            font.weight: Font.Medium
            color: Theme.text
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            visible: text !== ""
            text: root.line
            font.family: Theme.sans
            font.pixelSize: 13
            color: Theme.muted
            wrapMode: Text.Wrap
        }
    }
    Rectangle {
        id: track
        objectName: "track"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 46
        height: 26
        radius: 13
        color: root.checked ? Theme.primaryFill : Theme.otherFill
        border.width: root.activeFocus ? 3 : 1
        border.color: root.activeFocus ? Theme.focusLine : Theme.otherBorder
        opacity: root.locked ? 0.6 : 1
        Behavior on color { ColorAnimation { duration: 200 } }
        Rectangle {
            width: 18
            height: 18
            radius: 9
            anchors.verticalCenter: parent.verticalCenter
            x: root.checked ? parent.width - width - 4 : 4
            color: root.checked ? Theme.primaryLabel : Theme.muted
            Behavior on x { NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }
        }
    }
}
