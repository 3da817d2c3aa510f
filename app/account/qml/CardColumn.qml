import QtQuick
import Quarlo.Look

// The right-hand column: the update card's slot, the account card and the three tiles. The
// arrows move to the nearest control in their direction; Left with none there gives the focus
// back to the connect button, Up with none there leaves the column upwards.
FocusScope {
    id: root
    property QtObject home
    property QtObject services
    property QtObject pages
    signal openSettings()
    signal leaveToButton()
    signal leaveUp()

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
    function controls(item, out) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (!child.visible || !child.enabled) continue
            if (child.activeFocusOnTab) out.push(child)
            else controls(child, out)
        }
        return out
    }
    // The control nearest to the focused one whose middle lies beyond its edge in the direction
    // (dx, dy); sideways distance counts double, so a straight neighbour wins.
    function move(dx, dy) {
        const current = Window.activeFocusItem
        if (!current || !holds(current)) return false
        const from = current.mapToItem(root, 0, 0, current.width, current.height)
        let best = null, bestScore = Infinity
        for (const c of controls(column, [])) {
            if (c === current) continue
            const r = c.mapToItem(root, 0, 0, c.width, c.height)
            const cx = r.x + r.width / 2, cy = r.y + r.height / 2
            let ahead, aside
            if (dx > 0) { ahead = cx - (from.x + from.width); aside = cy - (from.y + from.height / 2) }
            else if (dx < 0) { ahead = from.x - cx; aside = cy - (from.y + from.height / 2) }
            else if (dy > 0) { ahead = cy - (from.y + from.height); aside = cx - (from.x + from.width / 2) }
            else { ahead = from.y - cy; aside = cx - (from.x + from.width / 2) }
            if (ahead <= 0) continue
            const score = ahead + 2 * Math.abs(aside)
            if (score < bestScore) { best = c; bestScore = score }
        }
        if (!best) return false
        best.forceActiveFocus(Qt.TabFocusReason)
        FocusScroll.intoView(best, 0.3, 200)
        return true
    }

    Keys.onPressed: (event) => {
        if (event.modifiers & Qt.ControlModifier) return  // scrolling, the screen's
        if (event.key === Qt.Key_Left) {
            if (!root.move(-1, 0)) root.leaveToButton()
        } else if (event.key === Qt.Key_Right) {
            root.move(1, 0)
        } else if (event.key === Qt.Key_Down) {
            root.move(0, 1)
        } else if (event.key === Qt.Key_Up) {
            if (!root.move(0, -1)) root.leaveUp()
        } else {
            return
        }
        event.accepted = true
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
            // Whole pixels: a tile at a fractional x or width loses a border line to the
            // rasteriser (the last one to the column's clip); the third takes what is left.
            readonly property real tileWidth: Math.floor((width - 2 * spacing) / 3)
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
                width: tiles.width - 2 * (tiles.tileWidth + tiles.spacing)
                icon: "qrc:/qt/qml/Quarlo/Account/icons/settings.svg"
                title: "Настройки"
                line: "защита, приложения, сервер"
                onActivated: root.openSettings()
            }
        }
    }
}
