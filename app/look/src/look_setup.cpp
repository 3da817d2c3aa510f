/*
 * Registers the bundled fonts, then sets the application's font, palette and controls style. One
 * table of families drives both the resource list and the loading, so the two name the same files.
 * Loading stops at the first bad file and returns its error, and the settings are then left
 * untouched.
 */
#include "look_setup.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickStyle>

#include "motion_setting.h"

namespace quarlo::look {

namespace {

struct Family {
  const char* registered;
  const char* appFamily;
  const char* filePrefix;
};

// Each family needs a file for every weight below: the prefix IBMPlexSans with Bold gives
// :/quarlo/look/fonts/IBMPlexSans-Bold.ttf. An entry without its files makes loading fail.
constexpr Family kFamilies[] = {
    {"IBM Plex Sans", "Plex", "IBMPlexSans"},
    {"IBM Plex Sans Condensed", "PlexCond", "IBMPlexSansCondensed"},
    {"IBM Plex Mono", "PlexMono", "IBMPlexMono"},
};
constexpr const char* kWeights[] = {"Regular", "Medium", "SemiBold", "Bold"};

QPalette darkPalette() {
  const QColor page(0x08, 0x09, 0x0B), text(0xF2, 0xF4, 0xF7), accent(0xCF, 0xE6, 0xFF);
  const QColor muted(0x8B, 0x91, 0x9C), field(0x11, 0x13, 0x17), raised(0x15, 0x17, 0x1C);
  QPalette p;
  p.setColor(QPalette::Window, page);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, field);
  p.setColor(QPalette::AlternateBase, raised);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Button, raised);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, page);
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::ToolTipBase, raised);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Light, QColor(0x2A, 0x2D, 0x33));
  p.setColor(QPalette::Midlight, QColor(0x20, 0x23, 0x28));
  p.setColor(QPalette::Mid, QColor(0x1A, 0x1C, 0x21));
  p.setColor(QPalette::Dark, QColor(0x05, 0x06, 0x07));
  p.setColor(QPalette::Shadow, Qt::black);
  // Setting a role without a group writes it for all groups, so the disabled colours must come
  // after the general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, muted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
  return p;
}

}  // namespace

QStringList bundledFontResources() {
  QStringList files;
  for (const auto& family : kFamilies)
    for (const char* weight : kWeights)
      files << QStringLiteral(":/quarlo/look/fonts/%1-%2.ttf")
                   .arg(QLatin1String(family.filePrefix), QLatin1String(weight));
  return files;
}

Error loadBundledFonts() {
  for (const auto& family : kFamilies) {
    for (const char* weight : kWeights) {
      const QString file = QStringLiteral(":/quarlo/look/fonts/%1-%2.ttf")
                               .arg(QLatin1String(family.filePrefix), QLatin1String(weight));
      const int id = QFontDatabase::addApplicationFont(file);
      // Qt returns -1 for a file it cannot find or read as a font.
      if (id < 0) return Error("cannot load the bundled font " + file.toStdString());
      // The substitution below relies on this exact family name; a file with another name inside
      // would load, yet the app name would lead to no bundled font.
      if (!QFontDatabase::applicationFontFamilies(id).contains(QLatin1String(family.registered)))
        return Error(file.toStdString() + " is not " + family.registered);
    }
    // Screens name the families by their short app names.
    const QString appName = QLatin1String(family.appFamily);
    // The check keeps a single entry per family when the fonts are loaded more than once in a
    // process.
    if (!QFont::substitutes(appName).contains(QLatin1String(family.registered)))
      QFont::insertSubstitution(appName, QLatin1String(family.registered));
  }
  return {};
}

Error installLook() {
  // An Error counts as true when it holds a failure, so this returns before any setting changes.
  if (auto error = loadBundledFonts()) return error;
  applyLookSettings();
  return {};
}

void applyLookSettings() {
  // This name reaches the bundled face only through the substitution made by loadBundledFonts.
  QFont base(QStringLiteral("Plex"));
  base.setPixelSize(14);
  QGuiApplication::setFont(base);
  QGuiApplication::setPalette(darkPalette());
  chooseControlsStyle();
  // The system's animation setting is read now, off this thread, so it is known by the first frame.
  MotionSetting::instance();
}

void chooseControlsStyle() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

void addLookImportPath(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/qt/qml")); }

}  // namespace quarlo::look
