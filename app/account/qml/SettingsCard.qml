import QtQuick
import Quarlo.Look

// A card of the settings and help pages: the caption in upper case, small and grey, then the
// card's content in one column.
PanelCard {
    id: root
    property string caption
    default property alias body: column.data
    width: parent ? parent.width : 0
    height: visible ? implicitHeight : 0

    Column {
        id: column
        width: root.width - 2 * (root.padding + root.frameGap)
        spacing: 12
        Text {
            objectName: root.objectName + "Caption"
            width: parent.width
            text: root.caption
            font.family: Theme.mono
            font.pointSize: 10.5 * 72 / 96   // 10.5 logical pixels
            font.letterSpacing: 2.1
            font.capitalization: Font.AllUppercase
            color: Theme.muted
        }
    }
}
