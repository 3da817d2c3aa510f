import QtQuick
import Quarlo.Look

// The mark, the word, the state pill and the two icon buttons.
Item {
    id: root
    property QtObject home
    readonly property alias helpButton: help
    readonly property alias settingsButton: settings
    signal openHelp()
    signal openSettings()
    // Down from one of the buttons: the screen gives the focus back below.
    signal leaveDown()

    Keys.onPressed: (event) => {
        if (event.modifiers & Qt.ControlModifier) return  // scrolling, the screen's
        if (event.key === Qt.Key_Right && help.activeFocus) settings.forceActiveFocus(Qt.TabFocusReason)
        else if (event.key === Qt.Key_Left && settings.activeFocus) help.forceActiveFocus(Qt.TabFocusReason)
        else if (event.key === Qt.Key_Down) root.leaveDown()
        else if (event.key !== Qt.Key_Up && event.key !== Qt.Key_Left && event.key !== Qt.Key_Right) return
        event.accepted = true
    }

    implicitHeight: 64

    readonly property color dotColor: {
        switch (home ? home.link : "off") {
        case "on": return "#7BE3A8"
        case "connecting": return Theme.accent
        case "stuck": return "#FFB35C"
        default: return Theme.muted
        }
    }

    Row {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Text {
            objectName: "headerMark"
            text: "[::]"
            font.family: Theme.mono
            font.pixelSize: 18
            font.weight: Font.Medium
            color: Theme.accent
        }
        Text {
            objectName: "headerWord"
            text: "Quarlo"
            font.family: Theme.mono
            font.pixelSize: 18
            font.weight: Font.Medium
            color: Theme.text
        }
    }

    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        Rectangle {
            objectName: "statePill"
            anchors.verticalCenter: parent.verticalCenter
            width: pillRow.implicitWidth + 24
            height: 30
            radius: 15
            color: Qt.rgba(1, 1, 1, 0.04)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.12)
            Row {
                id: pillRow
                anchors.centerIn: parent
                spacing: 8
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8
                    height: 8
                    radius: 4
                    color: root.dotColor
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
                Text {
                    objectName: "pillText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.home ? root.home.pill : ""
                    font.family: Theme.mono
                    font.pixelSize: 13
                    color: Theme.text
                }
            }
        }
        Item { width: 6; height: 1 }
        IconButton {
            id: help
            objectName: "helpButton"
            icon: "qrc:/qt/qml/Quarlo/Account/icons/help.svg"
            tip: "Помощь"
            onActivated: root.openHelp()
        }
        IconButton {
            id: settings
            objectName: "settingsButton"
            icon: "qrc:/qt/qml/Quarlo/Account/icons/settings.svg"
            tip: "Настройки"
            onActivated: root.openSettings()
        }
    }
}
