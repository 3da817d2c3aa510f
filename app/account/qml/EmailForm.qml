import QtQuick
import Quarlo.Look
import Quarlo.Account

// The "Почта" tab: the address, then the mailed code; the puzzle the backend asks for first is
// solved while the button is busy.
Column {
    id: root
    property SignInModel model
    spacing: 12

    SignInField {
        objectName: "emailField"
        width: root.width
        placeholderText: "ivan@example.com"
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhPreferLowercase
        enabled: !root.model.codeSent
        text: root.model.emailText
        onTextEdited: root.model.emailText = text
        onAccepted: root.model.submitEmail()
    }
    SignInField {
        id: codeField
        objectName: "codeField"
        width: root.width
        visible: root.model.codeSent
        placeholderText: "000000"
        font.family: Theme.mono
        font.pixelSize: 20
        font.letterSpacing: 8
        maximumLength: 6
        inputMethodHints: Qt.ImhDigitsOnly
        text: root.model.codeText
        onTextEdited: root.model.codeText = text
        onAccepted: root.model.submitEmail()
        onVisibleChanged: if (visible) forceActiveFocus()
    }
    ActionButton {
        objectName: "emailButton"
        width: root.width
        primary: true
        label: root.model.codeSent ? "Войти" : "Получить код"
        busy: root.model.busy
        action: () => root.model.submitEmail()
    }
    WorkIndicator {
        objectName: "powProgress"
        width: root.width
        visible: root.model.working
    }
    TextLinkButton {
        objectName: "otherEmail"
        visible: root.model.codeSent
        label: "Другая почта"
        onActivated: root.model.otherEmail()
    }
}
