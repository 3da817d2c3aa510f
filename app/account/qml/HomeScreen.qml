import QtQuick
import Quarlo.Look

// The signed-in user's screen: the header, the status area with the connect button and the
// card column, in two columns above 760 pixels and one scrolling column at or below. Pages
// of the registry ("settings", "help", "check") open on top through `home.navigator`; their
// root items may declare `services`, `home` and `navigator`, and signal `back()`.
FocusScope {
    id: root
    objectName: "homeScreen"

    property QtObject home
    property QtObject services
    property QtObject pages

    readonly property QtObject navigator: home !== null && home.navigator ? home.navigator : null
    readonly property bool wide: home !== null && home.twoColumns(width)
    readonly property real margin: 24
    // The control Up left for the header, which Down goes back to.
    property Item cameUpFrom: null
    function focusHeader(from, toSettings) {
        root.cameUpFrom = from
        const target = toSettings ? header.settingsButton : header.helpButton
        target.forceActiveFocus(Qt.TabFocusReason)
    }
    readonly property var sizes: home === null ? ({ emblemWidth: 300, buttonDiameter: 180, gapBelowButton: 16 })
        : home.statusSizes(wide, height - header.height - margin, width - 2 * margin, width, height)

    // Pages open through the home screen's navigator, which also closes them (a page's back
    // arrow, Escape, the sign-out).
    function openPage(name) { return root.navigator !== null && root.navigator.open(name, {}) }

    Connections {
        target: root.home
        function onFocusCardsRequested() { cards.focusFirst() }
    }

    // The standard scrolling keys: Control with an arrow by a line, Page Up and Page Down by a
    // page, on the column that scrolls in this layout.
    function scrollBy(dy) {
        const flick = root.wide ? cardFlick : narrowFlick
        const bottom = Math.max(0, flick.contentHeight - flick.height)
        flick.contentY = Math.max(0, Math.min(bottom, flick.contentY + dy))
    }
    Keys.onPressed: (event) => {
        const page = (root.wide ? cardFlick : narrowFlick).height * 0.9
        if (event.key === Qt.Key_PageDown) root.scrollBy(page)
        else if (event.key === Qt.Key_PageUp) root.scrollBy(-page)
        else if ((event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_Down) root.scrollBy(40)
        else if ((event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_Up) root.scrollBy(-40)
        else return
        event.accepted = true
    }

    TextArtBackdrop {
        id: backdrop
        anchors.fill: parent
        background: Theme.page
        intensity: root.home ? root.home.intensity : 0

        FocusScope {
            id: content
            anchors.fill: parent
            focus: pageStack.depth === 0
            enabled: pageStack.depth === 0

            HomeHeader {
                id: header
                // Above the columns that follow it, so its tooltips are drawn over the cards.
                z: 1
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: root.margin
                anchors.rightMargin: root.margin - 8
                home: root.home
                onOpenHelp: root.openPage("help")
                onOpenSettings: root.openPage("settings")
                onLeaveDown: {
                    const back = root.cameUpFrom && root.cameUpFrom.visible ? root.cameUpFrom : status.button
                    back.forceActiveFocus(Qt.TabFocusReason)
                }
            }

            // Two columns: the status area, scaled down as a whole when it does not fit, and
            // the scrolling card column 420 pixels wide.
            Item {
                id: wideLayout
                objectName: "wideLayout"
                visible: root.wide
                anchors.top: header.bottom
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: root.margin
                anchors.rightMargin: root.margin

                Item {
                    id: leftArea
                    anchors.left: parent.left
                    anchors.right: cardFlick.left
                    anchors.rightMargin: root.margin
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: root.margin
                }
                Flickable {
                    id: cardFlick
                    objectName: "cardFlick"
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    width: 420
                    clip: true
                    contentWidth: width
                    contentHeight: wideCards.height + root.margin
                    boundsBehavior: Flickable.StopAtBounds
                    Item { id: wideCards; width: cardFlick.width; height: cards.implicitHeight }
                }
            }

            // One column: everything scrolls; pulling it down refreshes the account.
            Flickable {
                id: narrowFlick
                objectName: "narrowFlick"
                visible: !root.wide
                anchors.top: header.bottom
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                clip: true
                contentWidth: width
                contentHeight: narrowColumn.height + root.margin
                readonly property real pullToRefresh: 72
                onDragEnded: if (contentY < -pullToRefresh) root.home.refresh()

                BusySpinner {
                    objectName: "pullSpinner"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: -narrowFlick.contentY / 2 - height / 2
                    visible: narrowFlick.contentY < -16
                    opacity: Math.min(1, -narrowFlick.contentY / narrowFlick.pullToRefresh)
                    color: Theme.accent
                }
                Column {
                    id: narrowColumn
                    x: root.margin
                    width: narrowFlick.width - 2 * root.margin
                    Item { width: 1; height: 12 }
                    // Whole pixels, so the cards below stay on the pixel grid.
                    Item { id: narrowStatus; width: parent.width; height: Math.ceil(status.implicitHeight + status.belowHeight) }
                    Item { width: 1; height: 28 }
                    Item { id: narrowCards; width: parent.width; height: cards.implicitHeight }
                }
            }

            StatusArea {
                id: status
                objectName: "statusArea"
                parent: root.wide ? leftArea : narrowStatus
                home: root.home
                sizes: root.sizes
                checkAvailable: root.navigator !== null && root.navigator.has("check")
                focus: true
                width: root.wide ? Math.max(implicitWidth, 0) : parent.width
                // In two columns it stands in the middle of the free space, scaled down to fit.
                x: root.wide ? (parent.width - width) / 2 : 0
                y: root.wide ? Math.max(0, (parent.height - implicitHeight * scale) / 2) : 0
                transformOrigin: Item.Top
                scale: root.wide ? Math.min(1, parent.height / Math.max(1, implicitHeight),
                                            parent.width / Math.max(1, width)) : 1
                onOpenCheck: root.openPage("check")

                Keys.onPressed: (event) => {
                    if (!status.button.activeFocus) return
                    if ((event.key === Qt.Key_Right && root.wide) || (event.key === Qt.Key_Down && !root.wide)) {
                        cards.focusFirst()
                        event.accepted = true
                    } else if (event.key === Qt.Key_Up && !(event.modifiers & Qt.ControlModifier)) {
                        root.focusHeader(status.button, false)
                        event.accepted = true
                    }
                }
            }

            CardColumn {
                id: cards
                objectName: "cardColumn"
                parent: root.wide ? wideCards : narrowCards
                width: parent.width
                home: root.home
                services: root.services
                pages: root.pages
                onOpenSettings: root.openPage("settings")
                onLeaveToButton: status.button.forceActiveFocus(Qt.TabFocusReason)
                // Above the card column: the header in two columns, the button in one.
                onLeaveUp: if (root.wide) root.focusHeader(Window.activeFocusItem, true)
                           else status.button.forceActiveFocus(Qt.TabFocusReason)
            }
        }
    }

    SnackBar {
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: root.home ? root.home.notice : ""
    }

    PageStack {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        focus: depth > 0
        navigator: root.navigator
        given: ({ services: root.services, home: root.home })
    }
}
