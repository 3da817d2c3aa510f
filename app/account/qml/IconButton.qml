import QtQuick
import Quarlo.Look

// A square icon button of the header, with its tooltip.
Pressable {
    id: root
    property url icon
    property string tip

    implicitWidth: 40
    implicitHeight: 40
    accessibleName: tip
    focusOnClick: false

    Rectangle {
        anchors.fill: parent
        color: root.hovered || root.pressed ? Theme.otherFillPointed : "transparent"
        border.width: root.activeFocus ? 3 : 0
        border.color: Theme.focusLine
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    TintedIcon {
        anchors.centerIn: parent
        width: 20
        height: 20
        source: root.icon
        color: Theme.otherLabel
    }

    TipBubble {
        anchors.top: parent.bottom
        anchors.topMargin: 6
        anchors.right: parent.right
        text: root.tip
        wanted: root.hovered || root.activeFocus
    }

}
