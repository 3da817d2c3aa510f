import QtQuick
import Quarlo.Look
import Quarlo.Account

// The help page: a support request with the diagnostic report, and the connection check.
FocusScope {
    id: root
    objectName: "helpScreen"
    property QtObject services
    property QtObject home
    property QtObject navigator
    signal back()

    readonly property alias model: help
    readonly property real margin: 24

    HelpModel {
        id: help
        services: root.services
        home: root.home
    }

    Rectangle { anchors.fill: parent; color: Theme.page }

    PageHeader {
        id: header
        objectName: "helpHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: root.margin - 8
        anchors.rightMargin: root.margin
        title: "Помощь"
        onBack: root.back()
    }

    Flickable {
        id: flick
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        clip: true
        contentWidth: width
        contentHeight: column.height + root.margin
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            width: Math.min(560, flick.width - 2 * root.margin)
            x: (flick.width - width) / 2
            spacing: 14

            SettingsCard {
                objectName: "writeCard"
                caption: "Написать в поддержку"
                MultiLineField {
                    objectName: "helpField"
                    width: parent.width
                    visible: !help.sent
                    minLines: 2
                    maxLines: 5
                    placeholder: "Что случилось? Например: не открываются каналы"
                    text: help.supportText
                    field.onTextChanged: if (field.text !== help.supportText) help.supportText = field.text
                    field.focus: true
                }
                ActionButton {
                    objectName: "helpSendButton"
                    visible: !help.sent
                    label: "Отправить"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/send.svg"
                    busy: help.busy
                    action: () => help.send()
                }
                Text {
                    objectName: "sentLine"
                    visible: help.sent
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: "#7BE3A8"
                    font.pixelSize: 15
                    text: "Отправлено. Ответ придёт в Telegram или на почту, обычно в течение часа."
                }
            }

            SettingsCard {
                objectName: "selfCard"
                caption: "Сами"
                ActionButton {
                    objectName: "helpCheckButton"
                    label: "Проверить связь"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/network-check.svg"
                    action: root.navigator !== null && root.navigator.has("check") ? () => help.openPage("check") : null
                }
            }
        }
    }

    SnackBar {
        objectName: "snack"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: help.snack
    }
}
