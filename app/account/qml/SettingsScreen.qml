import QtQuick
import Quarlo.Look
import Quarlo.Account

// The settings page: this device's name, protection and direct sites, the server, support,
// invitations and the account. Everything it shows and does is the model's; this file binds.
FocusScope {
    id: root
    objectName: "settingsScreen"
    property QtObject services
    property QtObject home
    property QtObject navigator
    signal back()

    readonly property alias model: settings
    readonly property real margin: 24

    SettingsModel {
        id: settings
        services: root.services
        home: root.home
        // Once the account is there, the keyboard starts on the page's first control.
        onViewChanged: {
            if (root.focusPlaced || !loaded || !root.activeFocus) return
            root.focusPlaced = true
            if (deviceCards) nameField.forceActiveFocus(Qt.TabFocusReason)
            else checkButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    property bool focusPlaced: false

    Rectangle { anchors.fill: parent; color: Theme.page }

    PageHeader {
        id: header
        objectName: "settingsHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: root.margin - 8
        anchors.rightMargin: root.margin
        title: "Настройки"
        onBack: root.back()
    }

    BusySpinner {
        objectName: "loadSpinner"
        anchors.centerIn: parent
        width: 28
        height: 28
        visible: !settings.loaded
        color: Theme.accent
    }

    Flickable {
        id: flick
        objectName: "settingsFlick"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        visible: settings.loaded
        clip: true
        contentWidth: width
        contentHeight: column.height + root.margin
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            objectName: "settingsColumn"
            width: Math.min(560, flick.width - 2 * root.margin)
            x: (flick.width - width) / 2
            spacing: 14

            SettingsCard {
                objectName: "deviceCard"
                caption: "Это устройство"
                visible: settings.deviceCards
                SignInField {
                    id: nameField
                    objectName: "nameField"
                    width: parent.width
                    placeholderText: "Например, телефон мамы"
                    maximumLength: 40
                    text: settings.nameText
                    onTextEdited: settings.nameText = text
                    onActiveFocusChanged: if (activeFocus) FocusScroll.intoView(this, 0.4, 220)
                }
                ActionButton {
                    objectName: "saveNameButton"
                    label: "Сохранить название"
                    busy: settings.busy
                    action: () => settings.saveName()
                }
            }

            SettingsCard {
                objectName: "protectionCard"
                caption: "Защита"
                visible: settings.deviceCards
                SegmentedChoice {
                    objectName: "dnsChoice"
                    width: parent.width
                    locked: settings.busy
                    value: settings.dns
                    options: [{ label: "Обычный", value: "std" }, { label: "Без рекламы", value: "ads" },
                              { label: "Детский", value: "kids" }]
                    onChosen: (value) => settings.chooseDns(value)
                }
                ToggleSwitch {
                    objectName: "lanSwitch"
                    width: parent.width
                    label: "Домашняя сеть"
                    line: "Принтер, приставка и трансляция на ТВ работают при включённом VPN"
                    checked: settings.lan
                    locked: settings.busy
                    onToggled: (on) => settings.chooseLan(on)
                }
            }

            SettingsCard {
                objectName: "serverCard"
                caption: "Сервер"
                visible: settings.serverCard
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 14
                    text: "Обычно лучший выбирается сам. Если где-то медленно, попробуйте другой."
                }
                SegmentedChoice {
                    objectName: "serverChoice"
                    width: parent.width
                    locked: settings.busy
                    value: settings.server
                    options: settings.servers
                    onChosen: (value) => settings.chooseServer(value)
                }
            }

            SettingsCard {
                objectName: "sitesCard"
                caption: "Сайты напрямую"
                visible: settings.deviceCards
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 14
                    text: "Сайты, которые должны видеть вас как обычно, без защиты: банки, госуслуги, маркетплейсы. По одному в строке."
                }
                MultiLineField {
                    objectName: "sitesField"
                    width: parent.width
                    minLines: 2
                    maxLines: 6
                    mono: true
                    placeholder: "sberbank.ru\ngosuslugi.ru"
                    text: settings.sitesText
                    field.onTextChanged: if (field.text !== settings.sitesText) settings.sitesText = field.text
                }
                ActionButton {
                    objectName: "saveSitesButton"
                    label: "Сохранить сайты"
                    busy: settings.busy
                    action: () => settings.saveSites()
                }
            }

            SettingsCard {
                objectName: "supportCard"
                caption: "Поддержка"
                ActionButton {
                    id: checkButton
                    objectName: "checkButton"
                    label: "Проверить связь"
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/network-check.svg"
                    action: root.navigator !== null && root.navigator.has("check") ? () => settings.openPage("check") : null
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 14
                    text: "Опишите, что не так. Ответит человек, обычно в течение часа."
                }
                MultiLineField {
                    objectName: "supportField"
                    width: parent.width
                    minLines: 3
                    maxLines: 6
                    placeholder: "Что случилось, на каком устройстве"
                    text: settings.supportText
                    field.onTextChanged: if (field.text !== settings.supportText) settings.supportText = field.text
                }
                ActionButton {
                    objectName: "sendSupportButton"
                    label: "Отправить"
                    primary: true
                    icon: "qrc:/qt/qml/Quarlo/Account/icons/send.svg"
                    busy: settings.busy
                    action: () => settings.sendSupport()
                }
            }

            SettingsCard {
                objectName: "familyCard"
                caption: "Близкие"
                visible: settings.familyCard
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 14
                    text: "Пригласите близкого: он установит Quarlo и войдёт по коду. Его устройство займёт свободное место в вашем доступе, оплата и ваши устройства ему не видны."
                }
                ActionButton {
                    id: inviteButton
                    objectName: "inviteButton"
                    label: "Пригласить"
                    busy: settings.busy
                    action: () => settings.invite()
                }
            }

            SettingsCard {
                objectName: "accountCard"
                caption: "Аккаунт"
                Text {
                    objectName: "accountLine"
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: 15
                    text: settings.accountLine
                }
                Text {
                    objectName: "versionLine"
                    width: parent.width
                    color: Theme.muted
                    font.pixelSize: 13
                    text: settings.versionLine
                }
                ActionButton {
                    objectName: "signOutButton"
                    label: "Выйти"
                    action: () => settings.signOut()
                }
            }
        }
    }

    SnackBar {
        objectName: "snack"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: settings.snack
    }

    Loader {
        id: invitation
        objectName: "invitationDialog"
        anchors.fill: parent
        active: settings.inviteCode !== ""
        focus: active
        // Closed, the keyboard goes back to the button that opened it.
        onActiveChanged: if (!active && root.activeFocus) inviteButton.forceActiveFocus(Qt.OtherFocusReason)
        sourceComponent: ModalDialog {
            title: "Код приглашения"
            onClosed: settings.closeInvite()
            Column {
                width: parent.width
                spacing: 14
                TextEdit {
                    objectName: "inviteCode"
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    activeFocusOnTab: false
                    text: settings.inviteCode
                    font.family: Theme.mono
                    font.pixelSize: 28
                    font.letterSpacing: 6
                    color: Theme.text
                    selectionColor: Theme.accent
                    selectedTextColor: Theme.primaryLabel
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: 14
                    text: "Текст с ссылкой и кодом скопирован: вставьте его в сообщение близкому. Код действует неделю, один раз."
                }
            }
        }
    }
}
