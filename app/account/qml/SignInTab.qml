import QtQuick
import Quarlo.Look

// One tab of the sign-in screen: an icon and a label, light when selected, an accent outline
// while it holds the keyboard focus.
Pressable {
    id: root
    property string label
    property url icon
    property bool selected: false
    signal chosen()

    implicitHeight: 44
    accessibleName: label
    Accessible.role: Accessible.PageTab
    onActivated: root.chosen()

    readonly property color labelColor: selected ? Theme.primaryLabel : Theme.muted

    Rectangle {
        anchors.fill: parent
        color: root.selected ? Theme.primaryFill : "transparent"
        border.width: root.activeFocus ? 2 : (root.selected ? 0 : 1)
        border.color: root.activeFocus ? Theme.focusLine : Theme.otherBorder
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Row {
        anchors.centerIn: parent
        spacing: 8
        TintedIcon {
            width: 16; height: 16
            source: root.icon
            color: root.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: root.label
            font.family: Theme.mono
            font.pixelSize: 13
            font.weight: Font.Medium
            color: root.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }

}
