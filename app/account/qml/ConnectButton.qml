import QtQuick
import Quarlo.Look

// The big round button: a power symbol and its label, a slow pulse, a small press.
Pressable {
    id: root
    property QtObject home
    property real diameter: 180
    // Seconds of the clock the pulse follows.
    property real clock: 0
    signal pressedButton()

    readonly property bool lit: home !== null && (home.link === "on" || home.link === "stuck")
    readonly property bool enabledLook: home !== null && home.buttonEnabled

    implicitWidth: Math.max(diameter, label.implicitWidth)
    implicitHeight: diameter + 14 + label.implicitHeight
    accessibleName: label.text
    onActivated: root.pressedButton()

    Item {
        id: disc
        width: root.diameter
        height: root.diameter
        anchors.horizontalCenter: parent.horizontalCenter
        scale: root.pressed ? 0.95 : 1.0
        Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }

        // The pulse: a soft ring breathing out and in over six seconds. It follows the emblem's
        // clock, so it moves only in frames the text art draws anyway (and rests with it:
        // hidden, inactive, or with animations turned off).
        readonly property real pulse: 0.5 - 0.5 * Math.cos(2 * Math.PI * root.clock / 6)
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * (1.0 + 0.08 * disc.pulse)
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: root.lit ? Qt.rgba(0.81, 0.9, 1.0, 0.35 * (1 - disc.pulse) + 0.05)
                                   : Qt.rgba(1, 1, 1, 0.14 * (1 - disc.pulse) + 0.03)
        }
        Rectangle {
            id: face
            anchors.fill: parent
            radius: width / 2
            color: root.lit ? Theme.primaryFill : (root.hovered ? Theme.otherFillPointed : Theme.otherFill)
            border.width: root.activeFocus ? 3 : 1
            border.color: root.activeFocus ? Theme.focusLine : Qt.rgba(1, 1, 1, root.enabledLook ? 0.32 : 0.14)
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        TintedIcon {
            objectName: "powerSymbol"
            anchors.centerIn: parent
            width: root.diameter * 0.34
            height: width
            source: "qrc:/qt/qml/Quarlo/Account/icons/power.svg"
            color: root.lit ? Theme.primaryLabel : (root.enabledLook ? Theme.text : Theme.muted)
        }
    }
    Text {
        id: label
        objectName: "connectLabel"
        anchors.top: disc.bottom
        anchors.topMargin: 14
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.home ? root.home.buttonLabel : ""
        font.family: Theme.mono
        font.pixelSize: 14
        font.weight: Font.Medium
        font.letterSpacing: 1.5
        color: root.enabledLook ? Theme.text : Theme.muted
    }

}
