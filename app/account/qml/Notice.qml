import QtQuick
import Quarlo.Look

// The short notice at the bottom of the window.
Rectangle {
    id: root
    property string text
    objectName: "notice"
    implicitWidth: Math.min(label.implicitWidth + 40, 560)
    implicitHeight: label.implicitHeight + 24
    color: "#16191E"
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.14)
    opacity: text !== "" ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 180 } }

    Text {
        id: label
        objectName: "noticeText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 520)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        text: root.text
        font.family: Theme.sans
        font.pixelSize: 14
        color: Theme.text
    }
}
