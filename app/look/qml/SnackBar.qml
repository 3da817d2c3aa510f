import QtQuick
import Quarlo.Look

// The short result at the bottom of the window. It shows while `text` is not empty; the
// screen's model decides for how long (its own clock), so the bar holds no timer.
Rectangle {
    id: root
    property string text
    readonly property alias label: label
    implicitWidth: Math.min(label.implicitWidth + 40, 560)
    implicitHeight: label.implicitHeight + 24
    width: parent ? Math.min(implicitWidth, parent.width - 32) : implicitWidth
    color: "#16191E"
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.14)
    opacity: text !== "" ? 1 : 0
    // Shown from the moment there is a text; fading out it stays until transparent.
    visible: text !== "" || opacity > 0
    z: 50
    Behavior on opacity { NumberAnimation { duration: 180 } }

    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Text {
        id: label
        objectName: root.objectName + "Text"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 40)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        text: root.text
        font.family: Theme.sans
        font.pixelSize: 14
        color: Theme.text
    }
}
