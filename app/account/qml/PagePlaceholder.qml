import QtQuick
import Quarlo.Look

// Stands where a page of the registry would be while no screen has registered it.
Item {
    id: root
    property string text
    objectName: "pagePlaceholder"

    StyledText {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        horizontalAlignment: Text.AlignHCenter
        look: LookStyles.heading(19)
        color: Theme.muted
        text: root.text
    }
}
