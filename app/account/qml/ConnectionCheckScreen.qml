import QtQuick
import Quarlo.Look
import Quarlo.Account

// The page "check": five rows checked one after another, the verdict, a new run and the report
// to support. Everything it shows comes from ConnectionCheckModel; a run starts as it opens.
FocusScope {
    id: root
    objectName: "connectionCheckScreen"

    property QtObject services
    property QtObject home
    property QtObject navigator
    signal back()

    readonly property alias model: check
    readonly property real margin: 24

    ConnectionCheckModel {
        id: check
        services: root.services
        home: root.home
    }

    function statusColor(status) {
        if (status === "ok") return "#4CC38A"
        if (status === "warn") return "#F2B84B"
        if (status === "bad") return Theme.error
        return Theme.muted
    }

    Rectangle { anchors.fill: parent; color: Theme.page }

    PageHeader {
        id: header
        objectName: "checkHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: root.margin - 8
        anchors.rightMargin: root.margin
        title: "Проверка связи"
        titleObjectName: "checkTitle"
        onBack: root.back()
        backButton.KeyNavigation.tab: againButton
    }

    Flickable {
        id: flick
        objectName: "checkFlick"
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
            spacing: 16

            PanelCard {
                objectName: "checkCard"
                width: parent.width

                Column {
                    width: parent.width
                    spacing: 14

                    Repeater {
                        model: check.rows
                        delegate: Row {
                            objectName: "checkRow" + index
                            width: parent.width
                            spacing: 12
                            readonly property string status: modelData.status
                            readonly property string title: modelData.title
                            readonly property string detail: modelData.detail

                            TintedIcon {
                                objectName: "checkIcon" + index
                                width: 22
                                height: 22
                                source: "qrc:/qt/qml/Quarlo/Account/icons/check-" + modelData.status + ".svg"
                                color: root.statusColor(modelData.status)
                            }
                            Column {
                                width: parent.width - 34
                                spacing: 2
                                Text {
                                    width: parent.width
                                    wrapMode: Text.Wrap
                                    text: modelData.title
                                    font.family: Theme.sans
                                    font.pixelSize: 15
                                    font.weight: Font.Medium
                                    color: Theme.text
                                }
                                Text {
                                    objectName: "checkDetail" + index
                                    width: parent.width
                                    visible: text !== ""
                                    wrapMode: Text.Wrap
                                    text: modelData.detail
                                    font.family: Theme.sans
                                    font.pixelSize: 13
                                    color: Theme.muted
                                }
                            }
                        }
                    }

                    Text {
                        objectName: "checkVerdict"
                        width: parent.width
                        visible: text !== ""
                        topPadding: 6
                        wrapMode: Text.Wrap
                        text: check.verdict
                        font.family: Theme.sans
                        font.pixelSize: 16
                        color: Theme.text
                    }
                }
            }

            ActionButton {
                id: againButton
                objectName: "checkAgain"
                width: parent.width
                label: "Проверить ещё раз"
                icon: "qrc:/qt/qml/Quarlo/Account/icons/refresh.svg"
                busy: check.running
                action: check.running ? null : function() { check.run() }
                KeyNavigation.tab: sendButton
                KeyNavigation.down: sendButton
                KeyNavigation.up: header.backButton
            }
            ActionButton {
                id: sendButton
                objectName: "checkSend"
                width: parent.width
                primary: true
                label: check.sendLabel
                icon: "qrc:/qt/qml/Quarlo/Account/icons/paper-plane.svg"
                busy: check.running
                action: check.canSend ? function() { check.sendReport() } : null
                KeyNavigation.tab: header.backButton
                KeyNavigation.up: againButton
            }
        }
    }

    SnackBar {
        id: notice
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: check.notice
    }

    Component.onCompleted: header.backButton.forceActiveFocus()
}
