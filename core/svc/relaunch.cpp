// After an update: the app started again in the session that asked for it, then the update
// folder cleared. A start without the note clears what an earlier update left.
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "svc/updater.h"

namespace svc {
namespace {

namespace fs = std::filesystem;

// The note's session, trimmed; 0 for anything but an unsigned 32-bit decimal.
uint32_t sessionIn(const std::string& note) {
  const size_t b = note.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return 0;
  const std::string digits = note.substr(b, note.find_last_not_of(" \t\r\n") - b + 1);
  if (digits.size() > 10) return 0;
  uint64_t v = 0;
  for (unsigned char c : digits) {
    if (!std::isdigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

void Updater::relaunch() {
  const fs::path dir = updDir();
  const fs::path note = dir / kRelaunchFile;
  std::error_code ec;
  std::ifstream in(note, std::ios::binary);
  if (!in || fs::is_directory(note, ec)) {
    fs::remove_all(dir, ec);
    return;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  fs::remove(note, ec);
  const uint32_t session = sessionIn(text);
  if (!system_.programFolder) return;
  const auto folder = system_.programFolder();
  if (!folder.ok()) return;
  relaunchLater(session, (fs::path(folder.value) / system_.runnerName).string());
}

void Updater::relaunchLater(uint32_t session, std::string app) {
  std::lock_guard threads(threadsMu_);
  if (relaunchThread_.joinable()) return;  // once per service start
  uint64_t startedBefore;
  {
    std::lock_guard lock(mu_);
    startedBefore = started_;
  }
  relaunchThread_ = std::thread([this, session, app = std::move(app), startedBefore] {
    try {
      if (!wait(settings_.timing.relaunchWait)) return;
      for (int attempt = 1;; ++attempt) {
        if (system_.launchIn(session, app).ok() || attempt >= settings_.timing.relaunchAttempts) break;
        if (!wait(settings_.timing.relaunchWait)) return;
      }
      if (!wait(settings_.timing.cleanupWait)) return;
      // The folder is the last update's only while no newer one started: a running update
      // (or one that has started its installer, whose note the next start needs) keeps it.
      // Under the updater lock, so no update can start in between.
      std::lock_guard lock(mu_);
      if (running_ || started_ != startedBefore) return;
      std::error_code ec;
      fs::remove_all(updDir(), ec);
    } catch (...) {
      // Nothing of the relaunch may end the service.
    }
  });
}

}  // namespace svc
