import QtQuick
import Quarlo.Look

// The emblem, the connect button and what the connection is doing, centred in one column.
FocusScope {
    id: root
    property QtObject home
    // {emblemWidth, buttonDiameter, gapBelowButton} from the home screen's layout rule.
    property var sizes: ({ emblemWidth: 300, buttonDiameter: 180, gapBelowButton: 16 })
    property bool checkAvailable: false
    readonly property alias button: connectButton
    signal openCheck()

    implicitWidth: Math.max(emblem.width, connectButton.implicitWidth, statusText.implicitWidth,
                            traffic.implicitWidth, 200)
    // The traffic block keeps its place while hidden, and the link and the error hang below,
    // so nothing moves the button when the state changes.
    implicitHeight: column.implicitHeight
    // What hangs below (the link, the error); the one-column layout makes room for it.
    readonly property real belowHeight: extras.implicitHeight > 0 ? extras.implicitHeight + 10 : 0

    Column {
        id: column
        width: root.width
        spacing: 0

        TextArtEmblem {
            id: emblem
            objectName: "emblem"
            anchors.horizontalCenter: parent.horizontalCenter
            width: root.sizes.emblemWidth
            intensity: root.home ? root.home.intensity : 0
            connecting: root.home !== null && root.home.connecting
        }
        ConnectButton {
            id: connectButton
            objectName: "connectButton"
            anchors.horizontalCenter: parent.horizontalCenter
            home: root.home
            diameter: root.sizes.buttonDiameter
            clock: emblem.clock
            focus: true
            onPressedButton: root.home.pressButton()
        }
        Item { width: 1; height: root.sizes.gapBelowButton }
        Text {
            id: statusText
            objectName: "statusText"
            width: root.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.home ? root.home.statusText : ""
            font.family: Theme.sans
            font.pixelSize: 16
            color: Theme.text
        }
        Item { width: 1; height: 12 }
        Item {
            width: root.width
            height: traffic.implicitHeight
            TrafficBlock {
                id: traffic
                objectName: "trafficBlock"
                anchors.horizontalCenter: parent.horizontalCenter
                home: root.home
            }
        }
    }

    Column {
        id: extras
        anchors.top: column.bottom
        anchors.topMargin: 10
        width: root.width
        spacing: 10

        TextLinkButton {
            id: checkLink
            objectName: "checkLink"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.checkAvailable && root.home !== null && root.home.showCheckLink
            label: "Проверить соединение"
            activeFocusOnTab: visible
            onActivated: root.openCheck()
        }
        Text {
            id: errorText
            objectName: "statusError"
            width: root.width
            visible: text !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.home ? root.home.errorText : ""
            font.family: Theme.sans
            font.pixelSize: 14
            color: Theme.error
        }
    }
}
