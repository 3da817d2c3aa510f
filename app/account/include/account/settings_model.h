#pragma once
// The settings page's behaviour: the account's load with this device's entry, the cards and
// their contents, and the actions (name, protection mode, home network, server, direct sites,
// support request, invitation, sign-out), each inside one busy guard with its snack bar.
// SettingsScreen.qml only binds to it. Every setting lives on the backend; the page keeps
// nothing beyond its life.
#include <optional>

#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "account/page_model.h"
#include "account/settings_rules.h"
#include "appcore/api_answer.h"

namespace quarlo::account {

class SettingsModel : public PageModel {
  Q_OBJECT
  QML_ELEMENT
  // The account has been loaded once; until then the page shows only its progress indicator.
  Q_PROPERTY(bool loaded READ loaded NOTIFY viewChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool deviceCards READ deviceCards NOTIFY viewChanged)
  Q_PROPERTY(bool serverCard READ serverCard NOTIFY viewChanged)
  Q_PROPERTY(bool familyCard READ familyCard NOTIFY viewChanged)
  // [{label, value}], "Авто" first.
  Q_PROPERTY(QVariantList servers READ servers NOTIFY viewChanged)
  Q_PROPERTY(QString server READ server NOTIFY viewChanged)
  Q_PROPERTY(QString dns READ dns NOTIFY dnsChanged)
  Q_PROPERTY(bool lan READ lan NOTIFY lanChanged)
  Q_PROPERTY(QString accountLine READ accountLine NOTIFY viewChanged)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY nameTextChanged)
  Q_PROPERTY(QString sitesText READ sitesText WRITE setSitesText NOTIFY sitesTextChanged)
  Q_PROPERTY(QString supportText READ supportText WRITE setSupportText NOTIFY supportTextChanged)
  // The invitation dialog's code; empty while the dialog is closed.
  Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY inviteChanged)

 public:
  static constexpr int kNameLength = 40;

  explicit SettingsModel(QObject* parent = nullptr);

  bool loaded() const { return me_.has_value(); }
  bool busy() const { return busy_; }
  bool deviceCards() const { return view_.deviceCards; }
  bool serverCard() const { return view_.serverCard; }
  bool familyCard() const { return view_.familyCard; }
  QVariantList servers() const;
  QString server() const { return view_.server; }
  QString dns() const { return dns_; }
  bool lan() const { return lan_; }
  QString accountLine() const { return view_.accountLine; }
  QString versionLine() const;
  QString nameText() const { return nameText_; }
  void setNameText(const QString& v);
  QString sitesText() const { return sitesText_; }
  void setSitesText(const QString& v);
  QString supportText() const { return supportText_; }
  void setSupportText(const QString& v);
  QString inviteCode() const { return inviteCode_; }

  Q_INVOKABLE void load();
  Q_INVOKABLE void saveName();
  Q_INVOKABLE void chooseDns(const QString& value);
  Q_INVOKABLE void chooseLan(bool on);
  Q_INVOKABLE void chooseServer(const QString& value);
  Q_INVOKABLE void saveSites();
  Q_INVOKABLE void sendSupport();
  Q_INVOKABLE void invite();
  // "Готово" of the invitation dialog: the action ends there.
  Q_INVOKABLE void closeInvite();
  // "Выйти": the page closes first, then the sign-out runs.
  Q_INVOKABLE void signOut();

 signals:
  void viewChanged();
  void busyChanged();
  void dnsChanged();
  void lanChanged();
  void nameTextChanged();
  void sitesTextChanged();
  void supportTextChanged();
  void inviteChanged();

 protected:
  void started() override { load(); }

 private:
  // The guard of every action: false (and nothing starts) while another one runs.
  bool enter();
  void leave();
  void setBusy(bool v);
  void setDns(const QString& v);
  void setLan(bool v);
  // An action's request failed: its message in the snack bar, the guard opened again.
  void failed(const app::ApiResult& r);
  void loadThen(std::function<void()> after);
  void saveOptions();

  std::optional<app::Json> me_;
  SettingsView view_;
  QString dns_ = QStringLiteral("std");
  bool lan_ = false;
  bool busy_ = false;
  QString nameText_, sitesText_, supportText_;
  QString inviteCode_;
};

}  // namespace quarlo::account
