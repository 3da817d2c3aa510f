import QtQuick
import QtQuick.Controls.Basic
import Quarlo.Look

// A text field of several lines: it grows from `minLines` to `maxLines` with its text and
// scrolls inside beyond that. Tab moves the focus on (it does not type a tab).
Item {
    id: root
    property alias text: area.text
    property alias placeholder: area.placeholderText
    property alias field: area
    property int minLines: 2
    property int maxLines: 5
    property bool readOnly: false
    // Monospaced at 13.5 (lists of names), else the text face at 15.
    property bool mono: false

    readonly property real lineHeight: metrics.height
    readonly property real padding: 12
    implicitHeight: Math.max(minLines, Math.min(maxLines, area.lineCount)) * lineHeight + 2 * padding + 2
    activeFocusOnTab: false

    FontMetrics { id: metrics; font: area.font }

    Rectangle {
        anchors.fill: parent
        color: Theme.otherFill
        border.width: area.activeFocus ? 2 : 1
        border.color: area.activeFocus ? Theme.focusLine : Theme.otherBorder
    }
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 1
        clip: true
        contentWidth: width
        contentHeight: area.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        TextArea.flickable: TextArea {
            id: area
            objectName: root.objectName + "Input"
            readOnly: root.readOnly
            wrapMode: TextEdit.Wrap
            color: Theme.text
            placeholderTextColor: Qt.rgba(1, 1, 1, 0.32)
            selectionColor: Theme.accent
            selectedTextColor: Theme.primaryLabel
            font.family: root.mono ? Theme.mono : Theme.sans
            font.pointSize: (root.mono ? 13.5 : 15) * 72 / 96   // logical pixels
            onActiveFocusChanged: if (activeFocus) FocusScroll.intoView(root, 0.4, 220)
            padding: root.padding - 1
            background: null
            activeFocusOnTab: true
            KeyNavigation.priority: KeyNavigation.BeforeItem
            Keys.onTabPressed: (event) => { nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) }
            Keys.onBacktabPressed: (event) => { nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason) }
        }
    }
}
