import QtQuick
import Quarlo.Look

// One of the three tiles under the cards: an icon, a title and a small line.
Pressable {
    id: root
    property url icon
    property string title
    property string line

    implicitHeight: 128
    accessibleName: title

    // The fill inside the border and the border apart: the fill is opaque, so the software
    // renderer leaves it alone when the backdrop under the tile moves and redraws only the
    // translucent border (one rectangle with both would count as translucent and be drawn
    // again whole at every backdrop step). The same pixels as one bordered rectangle.
    Rectangle {
        anchors.fill: parent
        anchors.margins: frame.lineWidth
        color: root.hovered || root.pressed ? Theme.otherFillPointed : Theme.otherFill
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    FrameLines {
        id: frame
        anchors.fill: parent
        lineWidth: root.activeFocus ? 3 : 1
        color: root.activeFocus ? Theme.focusLine : Theme.otherBorder
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Column {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        TintedIcon {
            width: 20
            height: 20
            source: root.icon
            color: Theme.accent
        }
        Text {
            width: parent.width
            text: root.title
            font.family: Theme.condensed
            font.weight: Font.DemiBold
            font.pixelSize: 16
            color: Theme.text
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            text: root.line
            font.family: Theme.sans
            font.pixelSize: 12
            color: Theme.muted
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }

}
