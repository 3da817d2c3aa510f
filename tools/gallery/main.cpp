// The look's gallery: every control in every state, for looking at and for screenshots.
//   quarlo-gallery                               a window (focus on the primary kind)
//   quarlo-gallery --focus other                 focus on the other kind
//   quarlo-gallery --screenshot FILE [--after MS]   render, save a PNG, quit
//   quarlo-gallery --emblem-frames DIR [--emblem-width PX]
//                                                the emblem at 0.5, 1.0, 2.0 and 7.1 s as PNGs
#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <memory>

#include "look_setup.h"
#include "text_art_painters.h"

// Parses the options, installs the look, then takes one of two paths. The emblem path paints
// frames straight into images and returns before a QML engine exists. The other loads the gallery
// page from the QML resources, puts it in a window of the page's own size, and either runs until
// quit or grabs the window once and leaves. The application object has to come first, because text
// painting and windows depend on it.
Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)
Q_IMPORT_QML_PLUGIN(Quarlo_GalleryPlugin)

namespace {

// Stops at the first frame that cannot be written, leaving the earlier ones on disk. Returns the
// process exit status.
int writeEmblemFrames(const QString& dir, double width) {
  if (!QDir().mkpath(dir)) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
    return 1;
  }
  for (double t : {0.5, 1.0, 2.0, 7.1}) {
    // Height is three quarters of the width, cut to whole pixels: 360 gives 360 x 270.
    QImage image(QSize(int(width), int(0.75 * width)), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0x08, 0x09, 0x0B));
    {
      // The painter lives in its own scope so that it has finished with the image before the save.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::TextAntialiasing);
      quarlo::look::paintEmblemFrame(painter, width, quarlo::look::emblemFrame(t, 1.0, false));
    }
    // One fixed decimal keeps the names regular: 1.0 gives emblem-t1.0.png, not emblem-t1.png.
    const QString file = QDir(dir).filePath(QStringLiteral("emblem-t%1.png").arg(t, 0, 'f', 1));
    if (!image.save(file)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addHelpOption();
  args.addOption({QStringLiteral("focus"), QStringLiteral("primary or other"), QStringLiteral("kind"),
                  QStringLiteral("primary")});
  args.addOption({QStringLiteral("screenshot"), QStringLiteral("save a PNG and quit"), QStringLiteral("file")});
  args.addOption({QStringLiteral("after"), QStringLiteral("milliseconds before the screenshot"),
                  QStringLiteral("ms"), QStringLiteral("2500")});
  args.addOption({QStringLiteral("emblem-frames"), QStringLiteral("write emblem frames"), QStringLiteral("dir")});
  args.addOption({QStringLiteral("emblem-width"), QStringLiteral("width of the emblem frames"),
                  QStringLiteral("px"), QStringLiteral("360")});
  args.process(app);

  if (auto error = quarlo::look::installLook()) {
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
  }
  if (args.isSet(QStringLiteral("emblem-frames")))
    return writeEmblemFrames(args.value(QStringLiteral("emblem-frames")),
                             args.value(QStringLiteral("emblem-width")).toDouble());

  QQmlEngine engine;
  quarlo::look::addLookImportPath(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quarlo/Gallery/GalleryPage.qml")));
  if (component.isError()) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  // Owns the page. Being declared between the engine and the window, it is destroyed after the
  // window and before the engine.
  std::unique_ptr<QObject> root(component.createWithInitialProperties(
      {{QStringLiteral("focusKind"), args.value(QStringLiteral("focus"))}}));
  auto* page = qobject_cast<QQuickItem*>(root.get());
  // Also catches a root object that was created but is not an item.
  if (!page) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  QQuickWindow window;
  window.setTitle(QStringLiteral("Quarlo gallery"));
  window.setColor(QColor(0x08, 0x09, 0x0B));
  window.resize(int(page->width()), int(page->height()));
  // Sets only the visual parent; ownership stays with root.
  page->setParentItem(window.contentItem());
  window.show();
  window.requestActivate();

  if (args.isSet(QStringLiteral("screenshot"))) {
    const QString file = args.value(QStringLiteral("screenshot"));
    // Stays 1 if the window is closed before the timer fires, so a missing picture counts as
    // failure.
    int status = 1;
    QTimer::singleShot(args.value(QStringLiteral("after")).toInt(), &app, [&] {
      status = window.grabWindow().save(file) ? 0 : 1;
      if (status) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      app.quit();
    });
    app.exec();
    return status;
  }
  return app.exec();
}
