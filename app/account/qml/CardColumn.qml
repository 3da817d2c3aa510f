import QtQuick
import Quarlo.Look

// The right-hand column: the update card's slot, the account card and the three tiles. Up and
// Down move between its controls, Left gives the focus back to the connect button.
FocusScope {
    id: root
    property QtObject home
    property QtObject services
    property QtObject pages
    signal openSettings()
    signal leaveToButton()

    implicitHeight: column.implicitHeight

    // The first control that takes the focus, in the column's order.
    function focusFirst() {
        const first = firstControl(column)
        if (first) {
            first.forceActiveFocus(Qt.TabFocusReason)
            FocusScroll.intoView(first, 0.3, 200)
        }
    }
    function firstControl(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (!child.visible || !child.enabled) continue
            if (child.activeFocusOnTab) return child
            const inner = firstControl(child)
            if (inner) return inner
        }
        return null
    }
    function holds(item) {
        for (let i = item; i; i = i.parent) {
            if (i === root) return true
        }
        return false
    }
    function move(forward) {
        const current = Window.activeFocusItem
        if (!current || !holds(current)) return false
        const next = current.nextItemInFocusChain(forward)
        if (!next || next === current || !holds(next)) return false
        next.forceActiveFocus(Qt.TabFocusReason)
        FocusScroll.intoView(next, 0.3, 200)
        return true
    }

    Keys.onPressed: (event) => {
        if (event.modifiers & Qt.ControlModifier) return  // scrolling, the screen's
        if (event.key === Qt.Key_Left) {
            root.leaveToButton()
            event.accepted = true
        } else if (event.key === Qt.Key_Down) {
            root.move(true)
            event.accepted = true
        } else if (event.key === Qt.Key_Up) {
            if (!root.move(false)) root.leaveToButton()
            event.accepted = true
        }
    }

    Column {
        id: column
        width: root.width
        spacing: 14

        // Filled by the updater's card; it shows while its `shown` says so. It is made only once
        // a release is offered, so the start does not pay for it.
        Loader {
            id: updateSlot
            objectName: "updateCardSlot"
            width: parent.width
            active: root.home !== null && root.home.updater !== null && root.home.updater.offered
            visible: item !== null && item.shown === true
            Component.onCompleted: {
                const source = root.pages ? root.pages.source("updatecard") : ""
                if (source.toString() !== "")
                    setSource(source, { services: root.services, home: root.home })
            }
        }

        AccountCard {
            objectName: "accountCard"
            width: parent.width
            home: root.home
        }

        Row {
            id: tiles
            width: parent.width
            spacing: 10
            readonly property real tileWidth: (width - 2 * spacing) / 3
            HomeTile {
                objectName: "tileSupport"
                width: tiles.tileWidth
                icon: "qrc:/qt/qml/Quarlo/Account/icons/support.svg"
                title: "Поддержка"
                line: "отвечает человек"
                onActivated: root.home.openSupport()
            }
            HomeTile {
                objectName: "tileAccount"
                width: tiles.tileWidth
                icon: "qrc:/qt/qml/Quarlo/Account/icons/account.svg"
                title: "Кабинет"
                line: "устройства, оплата, настройки"
                onActivated: root.home.openAccount()
            }
            HomeTile {
                objectName: "tileSettings"
                width: tiles.tileWidth
                icon: "qrc:/qt/qml/Quarlo/Account/icons/settings.svg"
                title: "Настройки"
                line: "защита, приложения, сервер"
                onActivated: root.openSettings()
            }
        }
    }
}
