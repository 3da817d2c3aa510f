import QtQuick
import Quarlo.Look

StyledText {
    property real size: 19
    look: LookStyles.heading(size)
}
