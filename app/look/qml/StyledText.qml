import QtQuick
import Quarlo.Look

// A text in one of the look's styles (LookStyles.display(S) or LookStyles.heading(S)).
Text {
    property textStyle look: LookStyles.heading(19)

    font.family: look.family
    font.weight: look.weight
    font.pixelSize: look.pixelSize
    font.letterSpacing: look.letterSpacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: look.lineHeight
    color: look.color
    wrapMode: Text.Wrap
    // Whole pixels, so what a column lays out below a heading (a button's 3-pixel focus line,
    // a card's frame) stays on the pixel grid: proportional line heights are fractional.
    height: Math.ceil(implicitHeight)
}
