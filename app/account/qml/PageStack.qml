import QtQuick

// The pages opened on top of the home screen, newest on top; each takes the whole area and the
// keyboard while it is the top one. Escape closes the top page.
FocusScope {
    id: root
    readonly property int depth: stack.length
    property var stack: []
    visible: depth > 0

    // Creates the page from its address with its initial properties; null when it cannot be made.
    function push(source, properties) {
        const component = Qt.createComponent(source)
        if (component.status !== Component.Ready) {
            console.warn("page " + source + ": " + component.errorString())
            return null
        }
        const page = component.createObject(root, properties)
        if (!page) return null
        page.anchors.fill = root
        stack = stack.concat([page])
        page.forceActiveFocus()
        return page
    }
    function pop() {
        if (stack.length === 0) return
        const page = stack[stack.length - 1]
        stack = stack.slice(0, stack.length - 1)
        page.destroy()
        if (stack.length > 0) stack[stack.length - 1].forceActiveFocus()
    }

    // The page below does not take clicks meant for the one on top.
    MouseArea { anchors.fill: parent; enabled: root.depth > 0; acceptedButtons: Qt.AllButtons }

    Keys.onEscapePressed: (event) => {
        root.pop()
        event.accepted = true
    }
}
