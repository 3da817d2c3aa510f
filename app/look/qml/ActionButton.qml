import QtQuick
import Quarlo.Look

// The app's push button: a terminal-like prompt and a monospaced label.
ActionButtonBase {
    id: root

    readonly property bool pointed: interactive && (hover.hovered || tap.pressed)
    readonly property color fillColor: primary ? (pointed ? Theme.primaryFillPointed : Theme.primaryFill)
                                               : (pointed ? Theme.otherFillPointed : Theme.otherFill)
    readonly property color labelColor: primary ? Theme.primaryLabel : Theme.otherLabel
    readonly property real horizontalPadding: 18
    readonly property real verticalPadding: 14
    readonly property real gap: 8
    readonly property real leadWidth: busy ? spinner.width + gap
                                           : showsIcon ? iconItem.width + gap : promptMetrics.advanceWidth
    readonly property real availableLabelWidth: Math.max(0, width - 2 * horizontalPadding - leadWidth)

    // The label's own natural width, as its layout breaks lines: a font's advance width can be
    // a pixel short of it, and the label then wraps in a button made to fit it.
    implicitWidth: 2 * horizontalPadding + leadWidth + Math.ceil(labelText.implicitWidth)
    implicitHeight: Math.max(52, labelText.height + 2 * verticalPadding)
    opacity: inactive ? 0.45 : 1.0

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: activate()

    TextMetrics { id: promptMetrics; font: prompt.font; text: prompt.text }

    Rectangle {
        id: frame
        anchors.fill: parent
        color: root.fillColor
        border.width: root.activeFocus ? 3 : (root.primary ? 0 : 1)
        border.color: root.activeFocus ? Theme.focusLine : Theme.otherBorder
        Behavior on color { ColorAnimation { duration: 200 } }
        Behavior on border.color { ColorAnimation { duration: 200 } }
    }

    Rectangle {
        id: focusOverlay
        anchors.fill: parent
        anchors.margins: 3
        color: Theme.focusOverlay
        visible: root.activeFocus
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 0

        BusySpinner {
            id: spinner
            objectName: "spinner"
            visible: root.busy
            color: root.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
        TintedIcon {
            id: iconItem
            visible: root.showsIcon
            source: root.icon
            color: root.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Item { width: root.showsPrompt ? 0 : root.gap; height: 1 }
        Text {
            id: prompt
            objectName: "prompt"
            visible: root.showsPrompt
            text: "> "
            font.family: Theme.mono
            font.pixelSize: 14
            color: root.labelColor
            opacity: 0.5
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: labelText
            objectName: "actionLabel"
            text: root.label
            width: Math.min(Math.ceil(implicitWidth), root.availableLabelWidth)
            font.family: Theme.mono
            font.pixelSize: 14
            font.weight: Font.Medium
            color: root.labelColor
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    HoverHandler { id: hover }
    TapHandler {
        id: tap
        enabled: root.interactive
        onTapped: root.activate()
    }
}
