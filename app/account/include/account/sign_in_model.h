#pragma once
// The sign-in screen's behaviour: three ways to a session token (the messenger bot with its
// poll, the e-mail code behind a proof of work, the invitation code), one busy flag and one
// message line for all of them. The QML screen only binds to it. Its only output is
// signedIn(token); it stores nothing. Everything runs on the UI thread except the puzzle
// search; replies that arrive after the model is gone are dropped.
#include <atomic>
#include <memory>
#include <optional>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "appcore/api_client.h"
#include "appcore/api_settings.h"
#include "appcore/app_clock.h"
#include "appcore/app_services.h"
#include "appcore/link_opener.h"
#include "appcore/off_thread.h"

namespace quarlo::account {

class SignInModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // The app's services (the shell hands them to its pages); set before the component is
  // complete. Without them the screen uses the build's hosts, the desktop's browser and the
  // system clock.
  Q_PROPERTY(QObject* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(bool emailMode READ emailMode NOTIFY tabChanged)
  Q_PROPERTY(bool inviteMode READ inviteMode NOTIFY tabChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool codeSent READ codeSent NOTIFY codeSentChanged)
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  Q_PROPERTY(bool hasLink READ hasLink NOTIFY linkChanged)
  Q_PROPERTY(QString link READ link NOTIFY linkChanged)
  Q_PROPERTY(QString webLink READ webLink NOTIFY linkChanged)
  // What the QR code encodes: the web link, or the bot link when there is none.
  Q_PROPERTY(QString qrText READ qrText NOTIFY linkChanged)
  Q_PROPERTY(bool polling READ polling NOTIFY pollChanged)
  Q_PROPERTY(bool pollInFlight READ pollInFlight NOTIFY pollChanged)
  // The proof of work is being searched (the screen shows that work is going on).
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString emailText READ emailText WRITE setEmailText NOTIFY emailTextChanged)
  Q_PROPERTY(QString codeText READ codeText WRITE setCodeText NOTIFY codeTextChanged)
  Q_PROPERTY(QString inviteText READ inviteText WRITE setInviteText NOTIFY inviteTextChanged)

 public:
  static constexpr int kPollMs = 2000;
  static constexpr int kPollMinutes = 5;

  explicit SignInModel(QObject* parent = nullptr);
  // For code that makes the model itself; `services` must outlive it.
  SignInModel(app::AppServices* services, QObject* parent);
  ~SignInModel() override;

  QObject* services() const { return services_; }
  void setServices(QObject* services);

  bool emailMode() const { return emailMode_; }
  bool inviteMode() const { return inviteMode_; }
  bool busy() const { return busy_; }
  bool codeSent() const { return codeSent_; }
  QString message() const { return message_; }
  bool hasLink() const { return link_.has_value(); }
  QString link() const { return link_.value_or(QString()); }
  QString webLink() const { return webLink_.value_or(QString()); }
  QString qrText() const { return webLink_ ? *webLink_ : link(); }
  bool polling() const;
  bool pollInFlight() const { return pollInFlight_; }
  bool working() const { return working_; }
  QString emailText() const { return emailText_; }
  void setEmailText(const QString& v);
  QString codeText() const { return codeText_; }
  void setCodeText(const QString& v);
  QString inviteText() const { return inviteText_; }
  void setInviteText(const QString& v);

  // "telegram", "email" or "invite"; clears the message, leaves a running poll alone.
  Q_INVOKABLE void chooseTab(const QString& tab);
  // "Войти через Telegram".
  Q_INVOKABLE void startMessenger();
  // The primary button of the e-mail tab: "Получить код", then "Войти".
  Q_INVOKABLE void submitEmail();
  // "Другая почта".
  Q_INVOKABLE void otherEmail();
  // "Войти" of the invitation tab.
  Q_INVOKABLE void submitInvite();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void signedIn(const QString& token);
  void servicesChanged();
  void tabChanged();
  void busyChanged();
  void codeSentChanged();
  void messageChanged();
  void linkChanged();
  void pollChanged();
  void workingChanged();
  void emailTextChanged();
  void codeTextChanged();
  void inviteTextChanged();

 private:
  void setUp();
  // Sets a property's field and announces it, only when the value changes.
  template <class T>
  void assign(T& field, const T& value, void (SignInModel::*changed)()) {
    if (field == value) return;
    field = value;
    emit(this->*changed)();
  }
  void setBusy(bool v);
  void setMessage(const QString& v);
  void setCodeSent(bool v);
  void setWorking(bool v);
  void setPollInFlight(bool v);
  void stopPoll();
  void pollTick(int attempt);
  void requestCode(const QString& address);
  void sendSolution(const QString& address, const std::string& token, std::uint64_t nonce);
  void sendCode(const QString& address);
  // Hands the token over from the event loop, so a shell that drops the screen in its handler
  // never pulls it away under a running network callback.
  void finishWith(const QString& token);
  // The end of the code and the invitation calls: their token, or their message.
  void finishWithAnswer(app::ApiResult r);

  app::AppServices* services_ = nullptr;
  bool complete_ = false;
  app::ApiSettings apiSettings_;
  app::LinkOpener* links_ = nullptr;
  app::AppClock* clock_ = nullptr;
  std::optional<app::ApiClient> api_;
  std::unique_ptr<app::OffThread> worker_;
  std::shared_ptr<std::atomic<bool>> stopSearch_ = std::make_shared<std::atomic<bool>>(false);

  bool emailMode_ = false;
  bool inviteMode_ = false;
  bool busy_ = false;
  bool codeSent_ = false;
  bool working_ = false;
  QString message_;
  std::optional<QString> link_;
  std::optional<QString> webLink_;
  QString emailText_, codeText_, inviteText_;

  // The messenger attempt: a new press starts a new one; replies of an older one are dropped
  // with its context object.
  QString nonce_;
  int attempt_ = 0;
  QObject* attemptContext_ = nullptr;
  std::unique_ptr<app::AppTimer> pollTimer_;
  qint64 pollStart_ = 0;
  bool pollInFlight_ = false;
};

}  // namespace quarlo::account
