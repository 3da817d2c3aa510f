import QtQuick
import Quarlo.Look

StyledText {
    property real size: 48
    look: LookStyles.display(size)
}
