import QtQuick
import Quarlo.Look

// Every control of the shared look in every state, over the moving backdrop.
TextArtBackdrop {
    id: page
    property string focusKind: "primary"   // which kind shows the keyboard-focus state
    property int activations: 0
    property real lit: 1.0

    intensity: lit
    width: 1100
    height: 1080

    Rectangle { z: -1; anchors.fill: parent; color: Theme.page }

    Column {
        id: left
        x: 40; y: 32
        width: 440
        spacing: 14

        GradientTitle {
            objectName: "wordMark"
            text: "QUARLO"
            style: LookStyles.display(48)
        }
        Text {
            text: "ЛИЧНЫЙ ДОСТУП"
            font.family: Theme.mono
            font.pointSize: 10.5 * 72 / 96   // 10.5 logical pixels
            font.letterSpacing: 2.1
            color: Theme.muted
        }
        DisplayText { size: 34; text: "Дисплей 34 · Display" }
        HeadingText { size: 22; text: "Заголовок 22 · Heading" }
        HeadingText { text: "Заголовок 19 по умолчанию" }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            color: Theme.text
            text: "Plex: Съешь же ещё этих мягких французских булок, да выпей чаю."
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.mono
            text: "PlexMono: Подключено · 12:07  ↓ 1,4 МБ/с   ↑ 96 КБ/с"
        }
        Row {
            spacing: 20
            TextArtEmblem { objectName: "emblemOn"; width: 260; intensity: page.lit }
            TextArtEmblem { objectName: "emblemConnecting"; width: 150; intensity: 0.0; connecting: true }
        }
    }

    Column {
        x: 520; y: 32
        width: 540
        spacing: 14

        PanelCard {
            width: parent.width
            Column {
                width: parent.width
                spacing: 10
                HeadingText { text: "Основная кнопка" }
                ActionButton {
                    objectName: "primaryEnabled"; width: parent.width; primary: true
                    label: "Войти через Telegram"; action: () => page.activations++
                    autofocus: page.focusKind === "primary"
                }
                Row {
                    spacing: 10
                    ActionButton {
                        objectName: "primaryBusy"; width: 150; primary: true; busy: true
                        label: "Войти"; action: () => page.activations++
                    }
                    ActionButton { objectName: "primaryInactive"; width: 150; primary: true; label: "Войти" }
                    ActionButton {
                        objectName: "primaryIcon"; width: 172; primary: true
                        label: "Обновить"; icon: "qrc:/qt/qml/Quarlo/Look/icons/download.svg"
                        action: () => page.activations++
                    }
                }
            }
        }

        PanelCard {
            width: parent.width
            Column {
                width: parent.width
                spacing: 10
                HeadingText { text: "Другая кнопка" }
                Row {
                    spacing: 10
                    ActionButton {
                        objectName: "otherEnabled"; width: 240
                        label: "Открыть кабинет"; action: () => page.activations++
                        autofocus: page.focusKind === "other"
                    }
                    ActionButton {
                        objectName: "otherIcon"; width: 232
                        label: "Продлить"; icon: "qrc:/qt/qml/Quarlo/Look/icons/bolt.svg"
                        action: () => page.activations++
                    }
                }
                Row {
                    spacing: 10
                    ActionButton {
                        objectName: "otherBusy"; width: 150; busy: true
                        label: "Повторить"; action: () => page.activations++
                    }
                    ActionButton { objectName: "otherInactive"; width: 150; label: "Повторить" }
                    ActionButton { objectName: "otherBusyNoAction"; width: 172; busy: true; label: "Занято" }
                }
                ActionButton {
                    objectName: "longLabel"; width: 300
                    label: "Это устройство уже подключали файлом? Выберите его"
                    action: () => page.activations++
                }
            }
        }

        PanelCard {
            width: parent.width
            padding: 20
            Column {
                width: parent.width
                spacing: 6
                HeadingText { text: "Карточка" }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    text: "Тёмная коробка с тонкой светлой линией сверху в рамке на несколько пикселей снаружи."
                }
            }
        }

        PanelCard {
            width: parent.width
            padding: 16
            Column {
                width: parent.width
                spacing: 10
                PageHeader { objectName: "pageHeader"; width: parent.width; implicitHeight: 44; title: "Заголовок страницы 18" }
                SegmentedChoice {
                    objectName: "choice"; width: parent.width; value: "ads"
                    options: [{ label: "Обычный", value: "std" }, { label: "Без рекламы", value: "ads" },
                              { label: "Детский", value: "kids" }]
                }
                SegmentedChoice {
                    objectName: "choiceLocked"; width: parent.width; value: "0"; locked: true
                    options: [{ label: "Авто", value: "0" }, { label: "Сервер 1\n42 мс", value: "1" },
                              { label: "Сервер 2", value: "2" }]
                }
                ToggleSwitch {
                    objectName: "switchOn"; width: parent.width; checked: true
                    label: "Включено"; line: "Пояснение под переключателем"
                }
                ToggleSwitch { objectName: "switchLocked"; width: parent.width; label: "Выключено, занято"; locked: true }
                MultiLineField { objectName: "field"; width: parent.width; minLines: 2; mono: true; text: "bank.example\nshop.example" }
            }
        }
    }

    SnackBar {
        objectName: "snack"
        x: 40
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        text: "Короткий итог внизу окна"
    }
}
