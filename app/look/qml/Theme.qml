pragma Singleton
import QtQuick

// Colours and families of the dark look; screens take their colours from here.
QtObject {
    readonly property string sans: "Plex"
    readonly property string condensed: "PlexCond"
    readonly property string mono: "PlexMono"

    readonly property color page: "#08090B"
    readonly property color text: "#F2F4F7"
    readonly property color muted: "#8B919C"
    readonly property color accent: "#CFE6FF"
    readonly property color error: "#FF6B6B"

    readonly property color focusLine: "#7FC8FF"
    readonly property color focusOverlay: Qt.rgba(0.5, 0.78, 1.0, 0.10)

    readonly property color primaryFill: "#E9EDF2"
    readonly property color primaryFillPointed: "#FFFFFF"
    readonly property color primaryLabel: "#0B0C0F"
    readonly property color otherFill: "#111317"
    readonly property color otherFillPointed: "#1A1D22"
    readonly property color otherLabel: "#E6E9EE"
    readonly property color otherBorder: Qt.rgba(1, 1, 1, 0.16)

    readonly property color cardTop: "#121419"
    readonly property color cardBottom: "#0C0D10"
    readonly property color cardTopLine: Qt.rgba(1, 1, 1, 0.12)
    readonly property color cardFrame: Qt.rgba(1, 1, 1, 0.07)
}
