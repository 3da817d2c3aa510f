import QtQuick
import Quarlo.Look
import Quarlo.Account

// The "Telegram" tab: the bot button and, while a link is known, the QR code for a phone.
Column {
    id: root
    property SignInModel model
    spacing: 16

    ActionButton {
        objectName: "telegramButton"
        width: root.width
        primary: true
        label: "Войти через Telegram"
        // The screen opens on this tab: Enter or Space signs in at once.
        autofocus: true
        busy: root.model.busy
        action: () => root.model.startMessenger()
    }
    Column {
        objectName: "qrBlock"
        visible: root.model.hasLink
        width: root.width
        spacing: 12
        Rectangle {
            objectName: "qrSquare"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 180 + 2 * 12
            height: width
            color: "#FFFFFF"
            QrCode {
                objectName: "qrCode"
                x: 12; y: 12
                width: 180; height: 180
                text: root.model.qrText
                color: "#000000"
            }
        }
        Text {
            objectName: "qrCaption"
            width: root.width
            wrapMode: Text.Wrap
            color: Theme.muted
            font.pixelSize: 13
            text: "Telegram на другом устройстве? Отсканируйте код телефоном и подтвердите вход"
        }
    }
}
