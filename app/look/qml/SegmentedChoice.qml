import QtQuick
import Quarlo.Look

// A row of equally wide tiles, 44 pixels high, one of them chosen: light with dark text, the
// others transparent with grey text. `options` is a list of {label, value}; a label may hold a
// line break. While `locked` the tiles take no input. Choosing a tile only signals `chosen`;
// the owner decides what `value` becomes.
FocusScope {
    id: root
    property var options: []
    property string value
    property bool locked: false
    signal chosen(string value)

    implicitHeight: 44
    activeFocusOnTab: false

    Accessible.role: Accessible.PageTabList

    Row {
        id: row
        anchors.fill: parent
        spacing: 0
        Repeater {
            id: tiles
            model: root.options
            Pressable {
                id: tile
                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === root.value
                objectName: root.objectName + "_" + modelData.value
                width: row.width / Math.max(1, tiles.count)
                height: root.height
                accessibleName: modelData.label
                Accessible.role: Accessible.PageTab
                Accessible.checkable: true
                Accessible.checked: selected
                pressEnabled: !root.locked
                scrollOnFocus: true
                focus: selected
                onActivated: if (!selected) root.chosen(modelData.value)
                Keys.onLeftPressed: if (index > 0) tiles.itemAt(index - 1).forceActiveFocus(Qt.TabFocusReason)
                Keys.onRightPressed: if (index < tiles.count - 1) tiles.itemAt(index + 1).forceActiveFocus(Qt.TabFocusReason)

                Rectangle {
                    anchors.fill: parent
                    color: tile.selected ? Theme.primaryFill
                                         : (tile.hovered && !root.locked ? Theme.otherFillPointed : "transparent")
                    border.width: tile.activeFocus ? 3 : 1
                    border.color: tile.activeFocus ? Theme.focusLine : Theme.otherBorder
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
                Text {
                    objectName: "label"
                    anchors.fill: parent
                    anchors.margins: 4
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: tile.modelData.label
                    font.family: Theme.sans
                    font.pointSize: 13.5 * 72 / 96   // 13.5 logical pixels
                    font.weight: Font.Medium
                    lineHeight: 0.95
                    color: tile.selected ? Theme.primaryLabel : Theme.muted
                    elide: Text.ElideRight
                    opacity: root.locked && !tile.selected ? 0.6 : 1
                }
            }
        }
    }
}
