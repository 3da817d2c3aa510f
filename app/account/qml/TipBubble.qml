import QtQuick
import Quarlo.Look

// A tooltip under its control, shown after a short pause while it is pointed at or focused.
Rectangle {
    id: root
    property string text
    property bool wanted: false
    objectName: "tip"
    width: label.implicitWidth + 16
    height: label.implicitHeight + 10
    color: "#1A1D22"
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.14)
    z: 100
    visible: shown
    property bool shown: false

    onWantedChanged: {
        if (wanted) delay.restart()
        else {
            delay.stop()
            shown = false
        }
    }
    Timer { id: delay; interval: 400; onTriggered: root.shown = root.wanted }

    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        font.family: Theme.sans
        font.pixelSize: 12
        color: Theme.text
    }
}
