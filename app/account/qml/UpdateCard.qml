import QtQuick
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
        // The download's or the installation's share, 0 to 1.
        Rectangle {
            id: bar
            objectName: "updateProgress"
            readonly property real value: root.updater ? Math.min(1, Math.max(0, root.updater.progress)) : 0
            width: parent.width
            height: 4
            visible: root.updater !== null && root.updater.progressKnown
            color: Theme.otherBorder
            Rectangle {
                width: parent.width * bar.value
                height: parent.height
                color: Theme.accent
                Behavior on width { NumberAnimation { duration: 200 } }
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
