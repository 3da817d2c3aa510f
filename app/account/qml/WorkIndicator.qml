import QtQuick
import Quarlo.Look

// A thin bar with a moving segment: work is going on whose length nobody knows.
Item {
    id: root
    implicitHeight: 3
    clip: true

    Rectangle { anchors.fill: parent; color: Qt.rgba(1, 1, 1, 0.08) }
    Rectangle {
        id: segment
        width: root.width * 0.3
        height: root.height
        color: Theme.accent
        NumberAnimation on x {
            running: root.visible
            from: -segment.width
            to: root.width
            duration: 1200
            loops: Animation.Infinite
        }
    }
}
