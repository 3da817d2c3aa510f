#pragma once
// Which pages are open on top of the home screen, newest last, and what each was given. The
// one place that opens and closes them: the home screen's buttons, a page that opens another
// ("Проверить связь" on the settings and help pages), a page's own back arrow, Escape and the
// sign-out all go through here; the QML page stack only shows what this says. Lives on the UI
// thread.
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "appcore/page_registry.h"

namespace quarlo::app {

class PageNavigator : public QObject {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY changed)
  // The name of the page on top; empty while none is open.
  Q_PROPERTY(QString current READ current NOTIFY changed)

 public:
  struct Page {
    int id = 0;  // unique for the navigator's life, so a view can tell two openings apart
    QString name;
    QUrl source;
    QVariantMap args;
  };

  explicit PageNavigator(const PageRegistry* registry = nullptr, QObject* parent = nullptr);

  void setRegistry(const PageRegistry* registry) { registry_ = registry; }

  int depth() const { return int(pages_.size()); }
  QString current() const { return pages_.empty() ? QString() : pages_.back().name; }
  const std::vector<Page>& pages() const { return pages_; }

  // Whether a page of that name can be opened at all.
  Q_INVOKABLE bool has(const QString& name) const;
  // Opens the page on top with what it is given. A name nobody registered opens nothing. A page
  // of that name that is open already is not opened twice: the pages above it close and it is
  // on top again (a second press of the same button, or a way back round to it).
  Q_INVOKABLE bool open(const QString& name, const QVariantMap& args = {});
  // Closes the page on top; false when none is open.
  Q_INVOKABLE bool back();
  // Escape: closes the page on top; false (not handled) when none is open, so the home screen
  // below keeps the key.
  Q_INVOKABLE bool escape() { return back(); }
  // Closes the topmost page of that name and every page above it; false when none is open.
  Q_INVOKABLE bool close(const QString& name);
  // Closes the page of that opening and every page above it (its own back arrow); false when
  // it is closed already.
  Q_INVOKABLE bool closePage(int id);
  // Closes every page (the user signed out).
  Q_INVOKABLE void closeAll();
  // What the page of that opening was given (empty when it is closed).
  Q_INVOKABLE QVariantMap args(int id) const;

 signals:
  // A page to make, on top of the others.
  void opened(int id, const QString& name, const QUrl& source, const QVariantMap& args);
  // A page to drop; several may close at once, the topmost first.
  void closed(int id);
  void changed();

 private:
  void closeAbove(std::size_t keep);

  const PageRegistry* registry_ = nullptr;  // outlives the navigator (the app's one registry)
  std::vector<Page> pages_;
  int nextId_ = 1;
};

}  // namespace quarlo::app
