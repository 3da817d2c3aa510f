#include "account/settings_model.h"

#include <QCoreApplication>
#include <QPointer>

#include "account/support_request.h"
#include "clipboard.h"
#include "appcore/app_version.h"

namespace quarlo::account {
namespace {

using app::ApiResult;
using app::Json;

const QString kUnreadable = QStringLiteral("Сервер ответил непонятно");

}  // namespace

SettingsModel::SettingsModel(QObject* parent) : PageModel(parent) {}

QVariantList SettingsModel::servers() const {
  QVariantList list;
  for (const ChoiceTile& t : view_.servers) list.append(QVariantMap{{"label", t.label}, {"value", t.value}});
  return list;
}

QString SettingsModel::versionLine() const { return QStringLiteral("Версия приложения ") + app::appVersion(); }

void SettingsModel::setNameText(const QString& v) {
  const QString cut = v.left(kNameLength);
  if (cut == nameText_) {
    if (cut != v) emit nameTextChanged();  // the field shows more than it may hold
    return;
  }
  nameText_ = cut;
  emit nameTextChanged();
}
void SettingsModel::setSitesText(const QString& v) {
  if (v == sitesText_) return;
  sitesText_ = v;
  emit sitesTextChanged();
}
void SettingsModel::setSupportText(const QString& v) {
  if (v == supportText_) return;
  supportText_ = v;
  emit supportTextChanged();
}

void SettingsModel::setBusy(bool v) {
  if (v == busy_) return;
  busy_ = v;
  emit busyChanged();
}
void SettingsModel::setDns(const QString& v) {
  if (v == dns_) return;
  dns_ = v;
  emit dnsChanged();
}
void SettingsModel::setLan(bool v) {
  if (v == lan_) return;
  lan_ = v;
  emit lanChanged();
}

bool SettingsModel::enter() {
  if (busy_ || !ready()) return false;
  setBusy(true);
  return true;
}
void SettingsModel::leave() { setBusy(false); }

void SettingsModel::failed(const ApiResult& r) {
  showSnack(r.error ? r.error->message : kUnreadable);
  leave();
}

// ---- Loading ----

void SettingsModel::load() {
  if (!ready()) return;
  loadThen({});
}

void SettingsModel::loadThen(std::function<void()> after) {
  api().get(QStringLiteral("/vb/api/me"), this, [this, after = std::move(after)](ApiResult r) {
    if (!r.ok() || !r.value.is_object()) {
      // The page keeps what it had (its progress indicator on a first load).
      showSnack(r.error ? r.error->message : kUnreadable);
    } else {
      const std::optional<Json> conf = findDeviceConf(r.value, deviceName());
      me_ = r.value;
      view_ = settingsView(*me_, conf);
      setDns(view_.dns);
      setLan(view_.lan);
      // A reload replaces unsaved text in these two fields.
      nameText_ = view_.label.left(kNameLength);
      emit nameTextChanged();
      sitesText_ = view_.sites;
      emit sitesTextChanged();
      emit viewChanged();
    }
    if (after) after();
  });
}

// ---- Actions ----

void SettingsModel::saveName() {
  const auto name = deviceName();
  if (!name || !enter()) return;
  const Json body{{"name", name->toStdString()}, {"label", nameText_.trimmed().toStdString()}};
  api().post(QStringLiteral("/vb/api/label"), body, this, [this](ApiResult r) {
    if (!r.ok()) return failed(r);
    showSnack(QStringLiteral("Название сохранено"));
    leave();
  });
}

void SettingsModel::chooseDns(const QString& value) {
  if (busy_ || !ready() || !deviceName()) return;
  // The choice shows at once and stays even when the save fails; the next load shows what the
  // backend kept.
  setDns(value);
  saveOptions();
}

void SettingsModel::chooseLan(bool on) {
  if (busy_ || !ready() || !deviceName()) return;
  setLan(on);
  saveOptions();
}

void SettingsModel::saveOptions() {
  const auto name = deviceName();
  if (!name || !enter()) return;
  const Json body{{"name", name->toStdString()}, {"dns", dns_.toStdString()}, {"lan", lan_}, {"app", true}};
  api().post(QStringLiteral("/vb/api/opts"), body, this, [this](ApiResult r) {
    if (!r.ok()) return failed(r);
    // The backend made a new tunnel configuration: the home screen fetches it quietly.
    homeScreen().refresh();
    showSnack(QStringLiteral("Сохранено. Подключение обновится само за пару секунд"));
    leave();
  });
}

void SettingsModel::chooseServer(const QString& value) {
  bool isNumber = false;
  const qint64 n = value.toLongLong(&isNumber);
  // A server whose number is not an integer cannot be asked for.
  if (!isNumber || !enter()) return;
  api().post(QStringLiteral("/vb/api/server"), Json{{"n", n}}, this, [this](ApiResult r) {
    if (!r.ok()) return failed(r);
    showSnack(serverChangedText(r.value));
    loadThen([this] { leave(); });
  });
}

void SettingsModel::saveSites() {
  const auto name = deviceName();
  if (!name || !enter()) return;
  const Json body{{"name", name->toStdString()}, {"sites", sitesText_.toStdString()}};
  api().post(QStringLiteral("/vb/api/direct"), body, this, [this](ApiResult r) {
    if (!r.ok()) return failed(r);
    setSitesText(account::sitesText(r.value));
    showSnack(QStringLiteral("Сохранено. Заработает в течение пары минут"));
    leave();
  });
}

void SettingsModel::sendSupport() {
  if (busy_ || !ready()) return;
  if (!supportTextLongEnough(supportText_)) {
    showSnack(QStringLiteral("Опишите вопрос"));
    return;
  }
  if (!enter()) return;
  sendSupportRequest(api(), *homeScreen().connection(), appServices().store(), deviceName(), supportText_, this,
                     [this](ApiResult r) {
                       if (!r.ok()) return failed(r);
                       setSupportText(QString());
                       const Json ticket = r.value.is_object() && r.value.contains("ticket") ? r.value["ticket"] : Json();
                       showSnack(ticketSentText(ticket, me_.value_or(Json::object())));
                       leave();
                     });
}

void SettingsModel::invite() {
  if (!enter()) return;
  // The answer is taken even when the page has closed meanwhile: the message still goes to the
  // clipboard, only the dialog does not open. So the call is tied to the home screen, which
  // lives as long as the user stays signed in.
  QPointer<SettingsModel> self(this);
  QObject* context = home() ? home() : QCoreApplication::instance();
  api().post(QStringLiteral("/vb/api/invite"), context, [self](ApiResult r) {
    const bool readable = r.ok() && r.value.is_object() && r.value.contains("link") && r.value.contains("code") &&
                          !jsonText(r.value["link"]).isEmpty() && !jsonText(r.value["code"]).isEmpty();
    if (!readable) {
      if (self) self->failed(r);
      return;
    }
    const QString code = jsonText(r.value["code"]);
    look::Clipboard::put(invitationText(jsonText(r.value["link"]), code));
    if (!self) return;
    // The guard stays closed until the dialog is closed.
    self->inviteCode_ = code;
    emit self->inviteChanged();
  });
}

void SettingsModel::closeInvite() {
  if (inviteCode_.isEmpty()) return;
  inviteCode_.clear();
  emit inviteChanged();
  leave();
}

void SettingsModel::signOut() {
  if (!ready()) return;
  QPointer<app::AccountState> account(homeScreen().account());
  // The page goes first (its view is dropped from the event loop, after this call returns);
  // then the sign-out clears the store, takes the tunnel down and shows the sign-in screen.
  homeScreen().navigator()->close(QStringLiteral("settings"));
  if (account) account->signOut();
}

}  // namespace quarlo::account
