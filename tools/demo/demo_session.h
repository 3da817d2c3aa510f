#pragma once
// One demo run, made of the app's real objects: the local store, the backend client, the
// account state and the connection controller with the real bridge library. Signs in the way
// the app does (messenger confirmation), syncs the account, connects, reports the status once
// a second while pinging through the tunnel, and disconnects at the end.
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "appcore/account_state.h"
#include "appcore/api_client.h"
#include "appcore/connection_controller.h"
#include "appcore/file_preferences_store.h"
#include "appcore/keychain_secure_store.h"
#include "appcore/link_opener.h"
#include "appcore/local_store.h"
#include "confirming_user.h"
#include "demo_options.h"
#include "memory_secure_store.h"

namespace quarlo::demo {

// The app hands the messenger link to the system; headless, the demo only shows it.
class PrintingLinkOpener final : public app::LinkOpener {
 public:
  void open(const QString& url) override;
};

class DemoSession : public QObject {
 public:
  DemoSession(DemoOptions options, app::ApiSettings api, QObject* parent = nullptr);
  ~DemoSession() override;

  // Runs to the end; `finished` gets the exit status.
  void run(std::function<void(int)> finished);
  // Ctrl-C or SIGTERM: take the tunnel down and end.
  void interrupt();

 private:
  void signIn();
  void checkSignIn(const QString& nonce);
  void syncAccount(const QString& token);
  void keepTokenInKeychain(const QString& token);
  void connectTunnel();
  void connected();
  void startPing();
  void readPing();
  void printStatus();
  void shutDown();
  void stopPing(std::function<void()> next);
  void disconnectTunnel();
  void awaitCallsThenFinish();
  void fail(const std::string& what);
  // Runs `f` once `cond` holds (checked every 100 ms), or `onTimeout` after `limitMs`.
  void when(std::function<bool()> cond, int limitMs, std::function<void()> f, std::function<void()> onTimeout);
  QString endpointHost() const;

  enum class Phase { start, signingIn, syncing, connecting, connected, stopping, done };

  const DemoOptions options_;
  const app::ApiSettings apiSettings_;
  QTemporaryDir prefsDir_;
  MemorySecureStore secure_;
  app::FilePreferencesStore prefs_;
  app::LocalStore store_;
  PrintingLinkOpener links_;
  app::KeychainSecureStore keychain_;  // only with --keychain-sign-in
  ConfirmingUser user_;
  app::ConnectionController controller_;
  std::unique_ptr<app::AccountState> account_;
  std::function<void(int)> finished_;
  Phase phase_ = Phase::start;
  bool failed_ = false;
  bool reachedOn_ = false;
  bool confirmed_ = false;
  QElapsedTimer sinceStart_;
  QTimer statusTimer_;
  QTimer stopTimer_;
  QProcess ping_;
  QByteArray pingOutput_;
  int pingAnswers_ = 0;
};

}  // namespace quarlo::demo
