import QtQuick
import Quarlo.Look

// The signed-in user's screen.
FocusScope {
    id: root
    objectName: "homeScreen"

    property QtObject home
    property QtObject services
    property QtObject pages
}
