#pragma once
// The service's updater: on "update" it reads the release description, downloads the installer
// into the update folder while checking its size and digest, remembers the asking user's
// session and starts the installer detached; at the next service start it launches the app in
// that session and then clears the update folder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/https_client.h"
#include "quarlo/error.h"
#include "svc/ops.h"
#include "svc/release.h"
#include "svc/state.h"
#include "svc/stop_signal.h"

namespace svc {

inline constexpr size_t kDownloadChunk = 262144;
inline constexpr const char* kUpdateFolder = "update";
inline constexpr const char* kInstallerFile = "quarlo-setup.exe";
inline constexpr const char* kRelaunchFile = "relaunch";

// The installer's silent, service-started run.
std::vector<std::string> installerArguments();

struct UpdaterTiming {
  std::chrono::milliseconds releaseLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds downloadLimit{std::chrono::seconds(900)};
  std::chrono::milliseconds relaunchWait{std::chrono::seconds(3)};
  int relaunchAttempts = 20;
  std::chrono::milliseconds cleanupWait{std::chrono::seconds(30)};
};

struct UpdaterSettings {
  std::string ownBuild;  // decimal text; 0 or not a number: this build does not update itself
  std::string host;      // the update server, "host" or "host:port"
  UpdaterTiming timing;
};

// What the updater needs from the machine; the service passes the platform's, tests their own.
struct UpdaterSystem {
  std::shared_ptr<platform::HttpsClient> https;
  std::function<uint32_t(uint32_t pid)> sessionOf;
  std::function<quarlo::Error(uint32_t session, const std::string& path)> launchIn;
  std::function<quarlo::Error(const std::string& path, const std::vector<std::string>& args)> startInstaller;
  std::function<quarlo::Result<std::string>()> programFolder;  // the folder of the service's program
  std::string runnerName;                                      // the app's file name in that folder
};

class Updater final : public UpdaterOps {
 public:
  Updater(UpdaterSettings settings, UpdaterSystem system, StateFile state);
  // Ends a running download and the relaunch waits, and waits for their threads.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts an update for the process pid asked with, unless one runs.
  void startUpdate(uint32_t pid) override;
  std::string updState() override;
  // At service start: relaunches the app after an update, or clears what an earlier one left.
  void relaunch() override;

  std::string updDir() const;
  // One update for the session, every failure as its message.
  quarlo::Error update(uint32_t session);
  // The installer into path, checked against the record's size and digest.
  quarlo::Error download(const Release& r, const std::string& path);

 private:
  void setUpd(std::string text);
  void runUpdate(uint32_t session);
  void relaunchLater(uint32_t session, std::string app);
  // Waits d; false when the updater is being torn down.
  bool wait(std::chrono::milliseconds d) const { return !stop_.waitFor(d); }

  const UpdaterSettings settings_;
  const UpdaterSystem system_;
  const StateFile state_;
  StopSignal stop_;

  // The updater lock: the progress text and the running mark.
  std::mutex mu_;
  bool running_ = false;
  uint64_t started_ = 0;  // updates started since the service did
  std::string upd_;

  std::mutex threadsMu_;
  std::thread updateThread_;
  std::thread relaunchThread_;
};

}  // namespace svc
