import QtQuick
import Quarlo.Look

// A quiet text button ("Другая почта"): underlined while pointed at or focused.
Item {
    id: root
    property string label
    signal activated()

    implicitWidth: text.implicitWidth + 8
    implicitHeight: 32
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: root.activated()

    Text {
        id: text
        anchors.verticalCenter: parent.verticalCenter
        x: 4
        text: root.label
        color: Theme.accent
        font.pixelSize: 14
        font.underline: hover.hovered || root.activeFocus
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.focusLine
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            root.activated()
            event.accepted = true
        }
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: root.activated() }
}
