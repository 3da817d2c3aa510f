import QtQuick
import Quarlo.Look

// A progress bar without an end: a short light segment running along a faint track.
Item {
    id: root
    property bool animate: true
    implicitHeight: 4
    clip: true

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(1, 1, 1, 0.08)
    }
    Rectangle {
        id: segment
        width: root.width * 0.3
        height: parent.height
        color: Theme.accent
        NumberAnimation on x {
            from: -segment.width
            to: root.width
            duration: 1400
            loops: Animation.Infinite
            // Not while the window is hidden: nothing would be drawn.
            running: root.visible && root.animate && root.Window.visibility !== Window.Hidden
                     && root.Window.visibility !== Window.Minimized
        }
    }
}
