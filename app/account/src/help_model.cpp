/*
 * Holds the help page's support text and sends it as a support request. While busy_ is set a
 * second send is refused, and after a success sent_ refuses further ones, as nothing here clears
 * it.
 */
#include "account/help_model.h"

#include "account/support_request.h"

namespace quarlo::account {

HelpModel::HelpModel(QObject* parent) : PageModel(parent) {}

void HelpModel::setSupportText(const QString& v) {
  if (v == supportText_) return;
  supportText_ = v;
  emit supportTextChanged();
}

void HelpModel::setBusy(bool v) {
  if (v == busy_) return;
  busy_ = v;
  emit busyChanged();
}

void HelpModel::send() {
  // ready() has to hold before the home screen and services are dereferenced below.
  if (busy_ || sent_ || !ready()) return;
  setBusy(true);
  if (supportText_.trimmed().isEmpty()) {
    showSnack(QStringLiteral("Напишите пару слов о проблеме"));
    setBusy(false);
    return;
  }
  sendSupportRequest(api(), *homeScreen().connection(), appServices().store(), deviceName(), supportText_, this,
                     [this](app::ApiResult r) {
                       if (r.ok()) {
                         sent_ = true;
                         emit sentChanged();
                         setSupportText(QString());
                       } else {
                         // The typed text stays for another try.
                         showSnack(r.error->message);
                       }
                       // Runs after sent_ is set, so a success leaves no gap for another send.
                       setBusy(false);
                     });
}

}  // namespace quarlo::account
