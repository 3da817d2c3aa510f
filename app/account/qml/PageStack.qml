import QtQuick

// Shows the pages the navigator says are open, newest on top; each takes the whole area and the
// keyboard while it is the top one. Which pages are open is decided in the navigator alone: the
// page's `back()` signal and Escape ask it, and a page it closes is dropped here.
FocusScope {
    id: root
    property QtObject navigator
    // Handed to every page besides the navigator and what its opener gave it.
    property var given: ({})
    readonly property int depth: navigator ? navigator.depth : 0
    property var shown: []   // [{id, page}], bottom first
    // What held the keyboard before the first page opened; it gets it back when the last closes.
    property Item focusBefore: null
    visible: depth > 0

    function make(id, source, args) {
        const component = Qt.createComponent(source)
        if (component.status !== Component.Ready) {
            console.warn("page " + source + ": " + component.errorString())
            root.navigator.back()
            return
        }
        const properties = Object.assign({}, root.given, args, { navigator: root.navigator })
        const page = component.createObject(root, properties)
        if (!page) {
            root.navigator.back()
            return
        }
        page.anchors.fill = root
        if (shown.length === 0) focusBefore = root.Window.activeFocusItem
        if (page.back) page.back.connect(function() { root.navigator.closePage(id) })
        shown = shown.concat([{ id: id, page: page }])
        page.forceActiveFocus()
    }
    function drop(id) {
        const left = []
        for (let i = 0; i < shown.length; ++i) {
            if (shown[i].id === id) shown[i].page.destroy()
            else left.push(shown[i])
        }
        shown = left
        if (shown.length > 0) {
            shown[shown.length - 1].page.forceActiveFocus()
        } else {
            // Later: the screen below takes input again only once the navigator says none is open.
            const back = focusBefore
            focusBefore = null
            Qt.callLater(function() { if (back && back.visible && back.enabled) back.forceActiveFocus(Qt.OtherFocusReason) })
        }
    }

    Connections {
        target: root.navigator
        function onOpened(id, name, source, args) { root.make(id, source, args) }
        function onClosed(id) { root.drop(id) }
    }

    // The page below does not take clicks meant for the one on top.
    MouseArea { anchors.fill: parent; enabled: root.depth > 0; acceptedButtons: Qt.AllButtons }

    Keys.onEscapePressed: (event) => { event.accepted = root.navigator !== null && root.navigator.escape() }
}
