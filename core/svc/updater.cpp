// The update itself: the description, its checks, the update folder and the installer's start.
#include "svc/updater.h"

#include <filesystem>
#include <fstream>

namespace svc {
namespace {

namespace fs = std::filesystem;

const quarlo::Error kNotSelfUpdating("эта сборка не обновляется сама");
const quarlo::Error kNoServer("нет связи с сервером обновлений");
const quarlo::Error kUnreadable("сервер обновлений ответил непонятно");
const quarlo::Error kUpToDate("уже стоит последняя версия");
const quarlo::Error kRejected("описание обновления не прошло проверку");
const quarlo::Error kInstallerFailed("установщик не запустился");

// The text already carries the "err: " prefix, so it goes into upd_ as it is, unlike the errors
// update returns, which runUpdate prefixes.
std::string unexpected(const std::string& what) { return "err: сбой обновления (" + what + ")"; }

}  // namespace

std::vector<std::string> installerArguments() {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/FROMSVC=1"};
}

Updater::Updater(UpdaterSettings settings, UpdaterSystem system, StateFile state)
    : settings_(std::move(settings)), system_(std::move(system)), state_(std::move(state)) {}

Updater::~Updater() {
  // Raised before the joins, because a running download request polls this signal through
  // get.cancelled; without it the join could wait for the whole transfer.
  stop_.raise();
  std::lock_guard threads(threadsMu_);
  if (updateThread_.joinable()) updateThread_.join();
  if (relaunchThread_.joinable()) relaunchThread_.join();
}

std::string Updater::updDir() const { return (fs::path(state_.folder()) / kUpdateFolder).string(); }

std::string Updater::updState() {
  std::lock_guard lock(mu_);
  return upd_;
}

void Updater::setUpd(std::string text) {
  std::lock_guard lock(mu_);
  upd_ = std::move(text);
}

void Updater::startUpdate(uint32_t pid) {
  {
    // The lock covers only this block. The worker takes mu_ to report its state, so holding it
    // across the join below would deadlock.
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    ++started_;
    upd_ = "get 0";
  }
  // Session 0 stands for unknown: pid is 0, there is no sessionOf, or it threw. The update goes on
  // regardless.
  uint32_t session = 0;
  try {
    if (pid != 0 && system_.sessionOf) session = system_.sessionOf(pid);
  } catch (...) {
    session = 0;
  }
  std::lock_guard threads(threadsMu_);
  // The previous update cleared its mark as its last step, so this join returns at once.
  if (updateThread_.joinable()) updateThread_.join();
  try {
    updateThread_ = std::thread([this, session] { runUpdate(session); });
  } catch (const std::exception& e) {
    // No worker exists to clear running_ here; left set, it would make every later startUpdate
    // return at once.
    std::lock_guard lock(mu_);
    upd_ = unexpected(e.what());
    running_ = false;
  }
}

void Updater::runUpdate(uint32_t session) {
  std::string last;
  try {
    if (quarlo::Error e = update(session)) last = "err: " + e.text;
  } catch (const std::exception& e) {
    last = unexpected(e.what());
  } catch (...) {
    last = unexpected("неизвестный сбой");
  }
  std::lock_guard lock(mu_);
  // On success last is empty, so the "run" set by update stays as the final state.
  if (!last.empty()) upd_ = last;
  running_ = false;
}

quarlo::Error Updater::update(uint32_t session) {
  const int64_t own = buildNumber(settings_.ownBuild);
  if (own <= 0) return kNotSelfUpdating;

  std::string description;
  platform::HttpsGet get;
  get.url = "https://" + settings_.host + "/app/latest.json";
  get.limit = settings_.timing.releaseLimit;
  get.cancelled = [this] { return stop_.raised(); };
  // The status is not looked at: an error page fails to decode.
  get.onBody = [&](std::string_view piece) {
    // Takes only what still fits, so the size never passes the limit and the subtraction cannot
    // wrap. With a limit of 100 and 90 held, a 30-byte piece adds 10 and the callback returns
    // false.
    description.append(piece.substr(0, kReleaseDescriptionLimit - description.size()));
    return description.size() < kReleaseDescriptionLimit;
  };
  if (system_.https->get(get).end == platform::HttpsEnd::noAnswer) return kNoServer;
  const auto release = decodeRelease(description);
  if (!release.ok()) return kUnreadable;
  const Release& r = release.value;
  // An equal build counts as current: with own 120, release 120 stops here and 121 goes on.
  if (r.build <= own) return kUpToDate;
  if (!releaseAcceptable(r, settings_.host)) return kRejected;

  // The data folder is made, with its rights, by the state file's own write.
  state_.save(state_.load());
  const fs::path dir = updDir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // create_directory also returns false, with ec clear, when the folder already exists, so only a
  // set ec is a failure.
  if (!fs::create_directory(dir, ec) && ec) return quarlo::Error(dir.string() + ": " + ec.message(), ec.value());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  const std::string installer = (dir / kInstallerFile).string();
  if (quarlo::Error e = download(r, installer)) {
    // Removes whatever a failed download left under the installer's name; ec is separate, so e
    // still reports the download's error.
    fs::remove(installer, ec);
    return e;
  }
  std::ofstream(dir / kRelaunchFile, std::ios::trunc) << session;  // a failed write is left be
  setUpd("run");
  if (system_.startInstaller(installer, installerArguments())) return kInstallerFailed;
  return {};
}

}  // namespace svc
