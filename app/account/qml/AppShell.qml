import QtQuick
import Quarlo.Look

// The root of the app's screens: the registry's "signin" page while nobody is signed in, the
// home screen after; the switch cross-fades. The sign-in page's root item has
// `signal signedIn(string token)` and may declare `property QtObject services`.
FocusScope {
    id: root
    objectName: "appShell"

    property QtObject shell
    readonly property bool signedIn: shell !== null && shell.signedIn
    readonly property int fadeMs: 500

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    FocusScope {
        id: signInLayer
        objectName: "signInLayer"
        anchors.fill: parent
        opacity: root.signedIn ? 0 : 1
        visible: opacity > 0
        enabled: !root.signedIn
        focus: !root.signedIn
        Behavior on opacity { NumberAnimation { duration: root.fadeMs; easing.type: Easing.InOutQuad } }

        Loader {
            id: signInPage
            objectName: "signInPage"
            anchors.fill: parent
            focus: true
            // Unloaded once faded out, so a sign-in screen's polls end with it.
            active: signInLayer.visible
            Component.onCompleted: {
                const source = root.shell ? root.shell.pages.source("signin") : ""
                if (source.toString() !== "")
                    setSource(source, { services: root.shell.services })
                else
                    sourceComponent = placeholder
            }
        }
        Connections {
            target: signInPage.item
            ignoreUnknownSignals: true
            function onSignedIn(token) { root.shell.signIn(token) }
        }
        Component {
            id: placeholder
            PagePlaceholder { text: "Экран входа ещё не подключён" }
        }
    }

    FocusScope {
        id: homeLayer
        objectName: "homeLayer"
        anchors.fill: parent
        opacity: root.signedIn ? 1 : 0
        visible: opacity > 0
        enabled: root.signedIn
        focus: root.signedIn
        Behavior on opacity { NumberAnimation { duration: root.fadeMs; easing.type: Easing.InOutQuad } }

        Loader {
            id: homePage
            objectName: "homePage"
            anchors.fill: parent
            focus: true
            active: homeLayer.visible && root.shell !== null && root.shell.home !== null
            // The loaded screen takes the Loader's focus only when it asks for it.
            sourceComponent: HomeScreen {
                focus: true
                home: root.shell.home
                services: root.shell.services
                pages: root.shell.pages
            }
        }
    }
}
