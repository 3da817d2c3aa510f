import QtQuick
import Quarlo.Look

// A dark box with a faint top light, inside a thin frame a few pixels away.
Item {
    id: root
    property real padding: 20
    readonly property real frameGap: 4
    default property alias content: inner.data

    implicitWidth: inner.childrenRect.width + 2 * (padding + frameGap)
    // Whole pixels, so the frame lines and what follows the card in a column stay on the
    // pixel grid (text heights are fractional).
    implicitHeight: Math.ceil(inner.childrenRect.height + 2 * (padding + frameGap))

    FrameLines {
        anchors.fill: parent
        color: Theme.cardFrame
    }
    Rectangle {
        id: box
        anchors.fill: parent
        anchors.margins: root.frameGap
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.cardTop }
            GradientStop { position: 1.0; color: Theme.cardBottom }
        }
        Rectangle {
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 1
            color: Theme.cardTopLine
        }
    }
    Item {
        id: inner
        anchors.fill: box
        anchors.margins: root.padding
    }
}
