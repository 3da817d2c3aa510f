import QtQuick
import Quarlo.Look

// A square icon button of the header, with its tooltip.
Item {
    id: root
    property url icon
    property string tip
    signal activated()

    implicitWidth: 40
    implicitHeight: 40
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.onPressAction: root.activated()

    Rectangle {
        anchors.fill: parent
        color: hover.hovered || tap.pressed ? Theme.otherFillPointed : "transparent"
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
        wanted: hover.hovered || root.activeFocus
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            if (!event.isAutoRepeat) root.activated()
            event.accepted = true
        }
    }
    HoverHandler { id: hover }
    TapHandler { id: tap; onTapped: root.activated() }
}
