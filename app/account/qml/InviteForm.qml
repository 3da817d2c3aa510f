import QtQuick
import Quarlo.Look
import Quarlo.Account

// The "Код" tab: the eight-character code from a relative's invitation.
Column {
    id: root
    property SignInModel model
    spacing: 12

    Text {
        width: root.width
        wrapMode: Text.Wrap
        color: Theme.muted
        font.pixelSize: 14
        text: "Код из приглашения близкого: устройство получит место в его доступе"
    }
    SignInField {
        id: field
        objectName: "inviteField"
        width: root.width
        placeholderText: "XXXXXXXX"
        font.family: Theme.mono
        font.pixelSize: 20
        font.letterSpacing: 6
        inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
        text: root.model.inviteText
        onTextEdited: {
            // The model keeps capitals; the cursor stays where the user typed.
            const at = cursorPosition
            root.model.inviteText = text
            cursorPosition = Math.min(at, text.length)
        }
        onAccepted: root.model.submitInvite()
        onVisibleChanged: if (visible) forceActiveFocus()
    }
    ActionButton {
        objectName: "inviteButton"
        width: root.width
        primary: true
        label: "Войти"
        busy: root.model.busy
        action: () => root.model.submitInvite()
    }
}
