import QtQuick
import Quarlo.Look

// A quiet text button ("Другая почта"): underlined while pointed at or focused.
Pressable {
    id: root
    property string label
    property alias font: text.font

    implicitWidth: text.implicitWidth + 8
    implicitHeight: 32
    accessibleName: label
    focusOnClick: false

    Text {
        id: text
        anchors.verticalCenter: parent.verticalCenter
        x: 4
        text: root.label
        color: Theme.accent
        font.pixelSize: 14
        font.underline: root.hovered || root.activeFocus
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.focusLine
    }
}
