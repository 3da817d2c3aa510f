#pragma once
// Installs the shared look into a process: the bundled fonts under their app names, the
// default font, the dark palette and the controls style. The app, the gallery and the tests
// call installLook() after creating the QGuiApplication and before loading any QML.
#include <QString>
#include <QStringList>

#include "quarlo/error.h"

class QQmlEngine;

namespace quarlo::look {

struct BundledFace {
  const char* resource;    // inside the app's resources
  const char* registered;  // family name inside the font file
  const char* appFamily;   // the name screens use
};

// Every font file the app carries.
QStringList bundledFontResources();

// Loads the fonts from the resources (never from the system) and maps their families to
// "Plex", "PlexCond" and "PlexMono". Fails when a file is missing or is not the expected face.
Error loadBundledFonts();

// loadBundledFonts, then the default font "Plex", the dark palette and the Basic style.
Error installLook();

// The second half of installLook, for a program that loads the fonts on another thread
// (the font database may be filled from any thread; these settings belong to the UI thread).
void applyLookSettings();

// The controls' style alone (part of applyLookSettings), for a program that compiles its QML
// before the fonts are in: the style must be chosen before any QML imports the controls.
void chooseControlsStyle();

// Where the QML modules of the app live inside the resources.
void addLookImportPath(QQmlEngine& engine);

}  // namespace quarlo::look
