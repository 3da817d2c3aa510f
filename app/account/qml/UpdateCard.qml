import QtQuick
import QtQuick.Controls
import Quarlo.Look

// The update card at the top of the card column, while the updater offers a release: the
// version, what the updater is doing, and "Обновить".
PanelCard {
    id: root
    objectName: "updateCard"
    property QtObject home
    property QtObject services
    readonly property QtObject updater: home && home.updater ? home.updater : null
    readonly property bool shown: updater !== null && updater.offered
    padding: 20

    Column {
        width: parent.width
        spacing: 12

        Text {
            objectName: "updateCaption"
            text: "ОБНОВЛЕНИЕ"
            font.family: Theme.mono
            font.pixelSize: 12
            font.letterSpacing: 1.5
            color: Theme.muted
        }
        HeadingText {
            objectName: "updateTitle"
            width: parent.width
            text: root.updater ? root.updater.title : ""
            size: 22
        }
        Text {
            objectName: "updateBody"
            width: parent.width
            text: root.updater ? root.updater.body : ""
            wrapMode: Text.Wrap
            font.family: Theme.sans
            font.pixelSize: 14
            lineHeight: 1.25
            color: root.updater && root.updater.bodyIsError ? Theme.error : Theme.text
        }
        ProgressBar {
            id: bar
            objectName: "updateProgress"
            width: parent.width
            visible: root.updater !== null && root.updater.progressKnown
            from: 0
            to: 1
            value: root.updater ? Math.max(0, root.updater.progress) : 0
            background: Rectangle {
                implicitHeight: 4
                color: Theme.otherBorder
            }
            contentItem: Item {
                implicitHeight: 4
                Rectangle {
                    width: parent.width * bar.visualPosition
                    height: parent.height
                    color: Theme.accent
                    Behavior on width { NumberAnimation { duration: 200 } }
                }
            }
        }
        ActionButton {
            objectName: "updateButton"
            width: parent.width
            primary: true
            label: "Обновить"
            icon: "qrc:/qt/qml/Quarlo/Look/icons/download.svg"
            busy: root.updater !== null && root.updater.progressKnown
            action: () => root.updater.installOffered()
        }
    }
}
