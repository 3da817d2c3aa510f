import QtQuick
import QtQuick.Controls.Basic
import Quarlo.Look

// A text field of the sign-in forms, in the dark look, with the accent line while focused.
TextField {
    id: field
    color: Theme.text
    placeholderTextColor: Qt.rgba(1, 1, 1, 0.32)
    selectionColor: Theme.accent
    selectedTextColor: Theme.primaryLabel
    font.pixelSize: 16
    leftPadding: 14
    rightPadding: 14
    topPadding: 14
    bottomPadding: 14
    opacity: enabled ? 1.0 : 0.7
    background: Rectangle {
        implicitHeight: 52
        color: Theme.otherFill
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.focusLine : Theme.otherBorder
    }
}
