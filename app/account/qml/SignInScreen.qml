import QtQuick
import Quarlo.Look
import Quarlo.Account

// What the app shows while nobody is signed in: three ways to a session token. The shell
// connects signedIn to its sign-in callback; the screen itself stores nothing.
Item {
    id: root
    objectName: "signInScreen"
    signal signedIn(string token)
    // The app's services, handed in by the shell.
    property QtObject services

    readonly property alias model: signIn

    SignInModel {
        id: signIn
        services: root.services
        onSignedIn: (token) => root.signedIn(token)
    }

    Rectangle { anchors.fill: parent; color: Theme.page }

    Flickable {
        id: page
        objectName: "signInPage"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.height + 40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            // About the column's height with the QR code, the tallest of its usual states. The
            // column is centred as if it were that tall, so it stays put while its states
            // change (a centre on its own height made the title jump as the code appeared).
            readonly property real settledHeight: 600
            width: Math.min(440, page.width - 40)
            x: Math.round((page.width - width) / 2)
            y: Math.max(20, Math.round((page.height - settledHeight) / 2))
            spacing: 0

            GradientTitle {
                objectName: "wordMark"
                text: "QUARLO"
                style: LookStyles.display(48)
            }
            Text {
                objectName: "caption"
                topPadding: 4
                text: "ЛИЧНЫЙ ДОСТУП"
                font.family: Theme.mono
                font.pointSize: 10.5 * 72 / 96   // 10.5 logical pixels
                font.letterSpacing: 2.1
                color: Theme.muted
            }
            Item { width: 1; height: 28 }
            HeadingText {
                objectName: "title"
                width: column.width
                size: 22
                text: "Вход"
            }
            Item { width: 1; height: 6 }
            Text {
                width: column.width
                wrapMode: Text.Wrap
                color: Theme.muted
                font.pixelSize: 14
                text: "Тот же аккаунт, что в боте и кабинете на сайте."
            }
            Item { width: 1; height: 20 }

            Row {
                id: tabs
                objectName: "tabs"
                width: column.width
                spacing: 6
                readonly property real tabWidth: (width - 2 * spacing) / 3

                SignInTab {
                    id: telegramTab
                    objectName: "tabTelegram"
                    width: tabs.tabWidth
                    label: "Telegram"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/paper-plane.svg"
                    selected: !signIn.emailMode && !signIn.inviteMode
                    onChosen: signIn.chooseTab("telegram")
                    KeyNavigation.right: emailTab
                }
                SignInTab {
                    id: emailTab
                    objectName: "tabEmail"
                    width: tabs.tabWidth
                    label: "Почта"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/at-sign.svg"
                    selected: signIn.emailMode
                    onChosen: signIn.chooseTab("email")
                    KeyNavigation.left: telegramTab
                    KeyNavigation.right: inviteTab
                }
                SignInTab {
                    id: inviteTab
                    objectName: "tabInvite"
                    width: tabs.tabWidth
                    label: "Код"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/add-person.svg"
                    selected: signIn.inviteMode
                    onChosen: signIn.chooseTab("invite")
                    KeyNavigation.left: emailTab
                }
            }
            Item { width: 1; height: 20 }

            MessengerForm {
                width: column.width
                model: signIn
                visible: !signIn.emailMode && !signIn.inviteMode
            }
            EmailForm {
                width: column.width
                model: signIn
                visible: signIn.emailMode
            }
            InviteForm {
                width: column.width
                model: signIn
                visible: signIn.inviteMode
            }

            Text {
                objectName: "message"
                width: column.width
                visible: signIn.message !== ""
                topPadding: 14
                wrapMode: Text.Wrap
                color: Theme.muted
                font.pixelSize: 13
                text: signIn.message
            }
            Item { width: 1; height: 22 }
            Text {
                width: column.width
                wrapMode: Text.Wrap
                color: Theme.muted
                font.pixelSize: 13
                text: "Нет аккаунта? Он появится сам при первом входе."
            }
        }
    }
}
