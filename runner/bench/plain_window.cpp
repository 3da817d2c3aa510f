// The yardstick of the runner's start-up benchmark: a plain Qt Quick window of the runner's
// size with one text, reporting its first frame the way the runner does
// (QUARLO_REPORT_FIRST_FRAME=1: "first frame at MS" on the debug output).
#include <time.h>

#include <cstdio>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.setTitle(QStringLiteral("plain"));
  window.setGeometry(80, 60, 1100, 720);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nText { x: 40; y: 40; text: \"Quarlo\"; font.pixelSize: 24; color: \"white\" }",
                    QUrl());
  QQuickItem* text = qobject_cast<QQuickItem*>(component.create());
  if (!text) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  text->setParentItem(window.contentItem());
  window.setColor(Qt::black);
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::fprintf(stderr, "plain: first frame at %lld ms\n",
                     static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
      },
      Qt::SingleShotConnection);
  window.show();
  return app.exec();
}
