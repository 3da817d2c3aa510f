import QtQuick

// A rectangle's border without its fill, as lines: the same pixels as a transparent Rectangle
// with that border. Borders over the moving backdrop are drawn again at every backdrop step,
// and Qt's raster engine hands a fill of about a hundred rows or more to its thread pool, so the
// side lines come in pieces of at most 64 rows, which it fills on the render thread.
Item {
    id: frame
    property real lineWidth: 1
    property color color: "transparent"
    readonly property int piece: 64
    readonly property int sideRows: Math.max(0, Math.round(height - 2 * lineWidth))

    Rectangle { width: frame.width; height: frame.lineWidth; color: frame.color }
    Rectangle { y: frame.height - frame.lineWidth; width: frame.width; height: frame.lineWidth; color: frame.color }
    Repeater {
        model: 2 * Math.ceil(frame.sideRows / frame.piece)
        Rectangle {
            readonly property int part: Math.floor(index / 2)
            x: index % 2 === 0 ? 0 : frame.width - frame.lineWidth
            y: frame.lineWidth + part * frame.piece
            width: frame.lineWidth
            height: Math.min(frame.piece, frame.sideRows - part * frame.piece)
            color: frame.color
        }
    }
}
