import QtQuick
import Quarlo.Look

// The top row of a page: the back arrow, which closes the page, and the title in the heading
// style of size 18.
Item {
    id: root
    property string title
    // A page whose title a test or the view trace tells apart from the pages under it.
    property string titleObjectName: "pageTitle"
    readonly property alias backButton: backArrow
    signal back()

    implicitHeight: 64

    Pressable {
        id: backArrow
        objectName: "backButton"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        accessibleName: "Назад"
        onActivated: root.back()

        Rectangle {
            anchors.fill: parent
            color: backArrow.hovered || backArrow.pressed ? Theme.otherFillPointed : "transparent"
            border.width: backArrow.activeFocus ? 3 : 0
            border.color: Theme.focusLine
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        TintedIcon {
            anchors.centerIn: parent
            width: 20
            height: 20
            source: "qrc:/qt/qml/Quarlo/Look/icons/arrow-left.svg"
            color: Theme.otherLabel
        }
    }
    HeadingText {
        objectName: root.titleObjectName
        anchors.left: backArrow.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        size: 18
        text: root.title
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
    }
}
