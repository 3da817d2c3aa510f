#pragma once
// The pages the shell and the home screen open, by name: "signin" (the shell while nobody is
// signed in), "settings", "help" and "check" (opened on top of the home screen) and
// "updatecard" (the slot at the top of the home screen's card column). Each screen's own
// module registers its QML file here; a name nobody registered answers an empty address and
// the caller shows what it shows without that page.
#include <map>

#include <QObject>
#include <QString>
#include <QUrl>

namespace quarlo::app {

class PageRegistry : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Replaces an earlier registration of the same name.
  void add(const QString& name, const QUrl& source);
  Q_INVOKABLE bool has(const QString& name) const;
  // Empty when no page of that name is registered.
  Q_INVOKABLE QUrl source(const QString& name) const;

 private:
  std::map<QString, QUrl> pages_;
};

}  // namespace quarlo::app
