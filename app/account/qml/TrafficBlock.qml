import QtQuick
import Quarlo.Look
import Quarlo.Account

// Speed, the short history and the amounts, fading in while connected and moving traffic.
Column {
    id: root
    property QtObject home
    spacing: 8
    opacity: home !== null && home.trafficVisible ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 400 } }

    Text {
        objectName: "ratesLine"
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.home ? root.home.ratesLine : ""
        font.family: Theme.mono
        font.pixelSize: 13
        color: Theme.text
    }
    LineChart {
        objectName: "trafficChart"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 180
        height: 26
        values: root.home ? root.home.history : []
        color: Theme.accent
    }
    Text {
        objectName: "amountsLine"
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.home ? root.home.amountsLine : ""
        font.family: Theme.mono
        font.pixelSize: 12
        color: Theme.muted
    }
}
