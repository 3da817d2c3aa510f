import QtQuick
import Quarlo.Look

// The one way a control of the app is activated: a click or tap, or Return, Enter, Space or
// Select while it holds the keyboard focus, or the accessibility press. Controls are built on
// it and only add their looks; `activated()` is all they hear.
Item {
    id: root
    // What assistive technology reads; the control's label.
    property string accessibleName
    // While false nothing activates it (a busy or locked control); it keeps its focus.
    property bool pressEnabled: true
    // A held key repeats the activation only where that means something.
    property bool repeats: false
    // Whether a click also moves the keyboard focus here.
    property bool focusOnClick: true
    // Whether gaining the focus scrolls it into view in the nearest scrolling area.
    property bool scrollOnFocus: false
    readonly property bool hovered: hover.hovered
    readonly property bool pressed: tap.pressed
    signal activated()

    activeFocusOnTab: true
    onActiveFocusChanged: if (activeFocus && scrollOnFocus) FocusScroll.intoView(root, 0.4, 220)

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: if (root.pressEnabled) root.activated()

    function isActivateKey(key) {
        return key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Space || key === Qt.Key_Select
    }
    Keys.onPressed: (event) => {
        if (!isActivateKey(event.key)) {
            event.accepted = false
            return
        }
        event.accepted = true
        if (root.pressEnabled && (root.repeats || !event.isAutoRepeat)) root.activated()
    }
    HoverHandler { id: hover }
    TapHandler {
        id: tap
        onTapped: {
            if (root.focusOnClick) root.forceActiveFocus(Qt.MouseFocusReason)
            if (root.pressEnabled) root.activated()
        }
    }
}
