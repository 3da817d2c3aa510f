#pragma once
// The help page's behaviour: one support request with the diagnostic report, after which the
// form gives way to the "sent" line for as long as the page stays open. HelpScreen.qml only
// binds to it.
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "account/page_model.h"

namespace quarlo::account {

class HelpModel : public PageModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool sent READ sent NOTIFY sentChanged)
  Q_PROPERTY(QString supportText READ supportText WRITE setSupportText NOTIFY supportTextChanged)

 public:
  explicit HelpModel(QObject* parent = nullptr);

  bool busy() const { return busy_; }
  bool sent() const { return sent_; }
  QString supportText() const { return supportText_; }
  void setSupportText(const QString& v);

  // "Отправить".
  Q_INVOKABLE void send();

 signals:
  void busyChanged();
  void sentChanged();
  void supportTextChanged();

 private:
  void setBusy(bool v);

  bool busy_ = false;
  bool sent_ = false;
  QString supportText_;
};

}  // namespace quarlo::account
