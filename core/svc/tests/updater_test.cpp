// The updater in this process against a real devbackend, with short time limits and the
// launch into a session counted here: what the service program cannot show without waiting
// minutes or building itself differently.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "devbackend.h"
#include "platform/https_client.h"
#include "platform/sessions.h"
#include "svc/updater.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::DevBackend;
using platform::testing::eventually;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// Each test gets its own backend, temporary folder and counters. The callbacks made by system()
// capture this fixture and run on the updater's threads, so an updater must be gone before the
// fixture is. The tests keep that order by holding the updater in a local variable.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.running()) << backend_.log(); }

  // Build 1002 is one below the 1003 that backend_ announces, so an updater with the defaults
  // finds something to install. The 2 s limits are shorter than the 4000 ms faults posted to the
  // backend, which is what makes those faults end an update.
  svc::UpdaterSettings settings(std::string ownBuild = "1002") const {
    svc::UpdaterSettings s;
    s.ownBuild = std::move(ownBuild);
    s.host = backend_.host();
    s.timing.releaseLimit = 2s;
    s.timing.downloadLimit = 2s;
    s.timing.relaunchWait = 10ms;
    s.timing.cleanupWait = 10ms;
    return s;
  }

  // HTTPS and the session lookup are real, with the backend's certificate passed to the client.
  // Launching the program and starting the installer are only recorded, so no test runs either.
  svc::UpdaterSystem system() {
    svc::UpdaterSystem s;
    s.https = platform::makeHttpsClient(platform::HttpsSettings{backend_.certificate()});
    s.sessionOf = platform::sessionOfProcess;
    s.launchIn = [this](uint32_t session, const std::string& path) {
      std::lock_guard lock(mu_);
      launches_.push_back({session, path});
      // The list's size after the push is the number of this attempt: with launchSucceedsAt_ at 3,
      // the first two calls return an error and the third succeeds.
      return static_cast<int>(launches_.size()) >= launchSucceedsAt_ ? quarlo::Error() : quarlo::Error("никого нет");
    };
    s.startInstaller = [this](const std::string& path, const std::vector<std::string>& args) {
      ++installerStarts_;
      startedWith_ = args;
      startedPath_ = path;
      return quarlo::Error();
    };
    s.programFolder = [this]() -> quarlo::Result<std::string> { return dir_.path().string(); };
    s.runnerName = "quarlo";
    return s;
  }

  std::unique_ptr<svc::Updater> updater(svc::UpdaterSettings s) {
    return std::make_unique<svc::Updater>(std::move(s), system(), svc::StateFile(data_.string()));
  }

  // Runs one update to its end; the last progress text.
  std::string runUpdate(svc::Updater& u) {
    u.startUpdate(0);
    std::string text;
    eventually(20s, [&] {
      text = u.updState();
      // The text can read "run" before the start has been counted, so success also waits for the
      // count. An error text ends the wait at once. After 20 s the last text seen is returned, and
      // the caller's comparison then shows where the update stuck.
      return text == "run" ? installerStarts_ > 0 : text.rfind("err: ", 0) == 0;
    });
    return text;
  }

  // Asks the backend afresh on each call, so a size changed through /dev/release is the one
  // returned.
  svc::Release announced() {
    auto r = svc::decodeRelease(backend_.get("/app/latest.json"));
    EXPECT_TRUE(r.ok());
    return r.value;
  }

  // Declared first, hence destroyed last, after the folder and the records.
  DevBackend backend_{QUARLO_DEVBACKEND, {"--release", "1.1.25:1003"}};
  TempDir dir_{"updater"};
  // Built from dir_, so it has to stay declared below it.
  fs::path data_ = dir_.path() / "data";
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::string>> launches_;
  // Far above the twenty attempts a relaunch makes, so by default every launch fails.
  int launchSucceedsAt_ = 1000;
  std::atomic<int> installerStarts_{0};
  std::vector<std::string> startedWith_;
  std::string startedPath_;
};

TEST_F(UpdaterTest, ABuildWithoutANumberDoesNotUpdateItself) {
  for (const char* own : {"0", "", "abc", "1002x", "-5"}) {
    auto u = updater(settings(own));
    EXPECT_EQ(u->update(0).text, "эта сборка не обновляется сама") << own;
  }
  // The refusal has to come before the release is looked up, not after comparing builds.
  EXPECT_EQ(backend_.seen("/app/latest.json"), 0) << "nothing asked";
}

TEST_F(UpdaterTest, AnUpdateDownloadsChecksAndStartsTheInstallerWithItsArguments) {
  auto u = updater(settings());
  EXPECT_EQ(runUpdate(*u), "run");
  const fs::path folder = data_ / "update";
  EXPECT_EQ(startedPath_, (folder / "quarlo-setup.exe").string());
  EXPECT_EQ(startedWith_, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/FROMSVC=1"}));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(folder / "quarlo-setup.exe")), announced().size);
  EXPECT_EQ(platform::testing::readFile(folder / "relaunch"), "0");
  EXPECT_TRUE(fs::exists(data_ / "state.json")) << "the data folder was made by the state file's write";
  // Masked to the nine permission bits, this expects 0700: the installer waits in a folder that
  // other users can neither read nor write.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UpdaterTest, TimeLimitsAndADeadServerEndTheUpdateWithTheirTexts) {
  struct Case {
    const char* name;
    const char* fault;  // for /dev/installer
    const char* text;
  } cases[] = {
      {"no status line in time", R"({"hold_ms": 4000, "times": 1})", "err: обновление не скачалось, проверьте интернет"},
      {"a body that stalls", R"({"stall_at": 100000, "stall_ms": 4000, "times": 1})",
       "err: загрузка оборвалась, попробуйте ещё раз"},
  };
  auto u = updater(settings());
  for (const auto& c : cases) {
    backend_.post("/dev/installer", c.fault);
    EXPECT_EQ(runUpdate(*u), c.text) << c.name;
    EXPECT_FALSE(fs::exists(data_ / "update" / "quarlo-setup.exe")) << c.name << ": a failed download leaves nothing";
  }
  EXPECT_EQ(installerStarts_, 0);
  // Stopped last, since the cases above need the server. The update now fails with the text for no
  // connection instead of a download text.
  backend_.stop();
  EXPECT_EQ(runUpdate(*u), "err: нет связи с сервером обновлений");
}

TEST_F(UpdaterTest, AFileLongerThanAnnouncedIsStoppedWithinOneChunkOfItsSize) {
  struct Case {
    const char* name;
    const char* release;
    const char* installer;
  } cases[] = {
      {"announced smaller than the file", R"({"size": 300000})", R"({"clear": true})"},
      {"the file with 64 MiB more", R"({"size": null})", R"({"extra_bytes": 67108864})"},
  };
  auto u = updater(settings());
  for (const auto& c : cases) {
    backend_.post("/dev/release", c.release);
    backend_.post("/dev/installer", c.installer);
    const svc::Release r = announced();
    const fs::path file = dir_.path() / "download";
    // download() is called directly because a whole update removes the file when it fails, and
    // here the partial file is what gets measured.
    EXPECT_EQ(u->download(r, file.string()).text, "файл обновления больше заявленного") << c.name;
    const auto written = static_cast<int64_t>(fs::file_size(file));
    EXPECT_GT(written, r.size) << c.name;
    // With 300000 announced, the file may end between 300001 bytes and 300000 plus one chunk.
    // Reading the whole body before comparing sizes would break this bound in the 64 MiB case.
    EXPECT_LE(written, r.size + static_cast<int64_t>(svc::kDownloadChunk)) << c.name;
  }
}

TEST_F(UpdaterTest, AnUnexpectedFailureIsReportedWithItsValue) {
  auto s = system();
  // The exception is thrown on the updater's own thread, where leaving it uncaught would terminate
  // the process. It has to come back as progress text carrying what().
  s.startInstaller = [](const std::string&, const std::vector<std::string>&) -> quarlo::Error {
    throw std::runtime_error("нет памяти");
  };
  svc::Updater u(settings(), std::move(s), svc::StateFile(data_.string()));
  u.startUpdate(0);
  EXPECT_TRUE(eventually(20s, [&] { return u.updState() == "err: сбой обновления (нет памяти)"; })) << u.updState();
}

// The note must be one number that fits 32 bits, with surrounding blanks allowed: 4294967295 is
// kept, while 4294967296, an empty note and "12 34" all fall back to session 0. The first case
// never succeeds and so shows the limit of 20; the second stops at its third attempt.
TEST_F(UpdaterTest, RelaunchTriesTwentyTimesInTheNotedSessionThenClearsTheFolder) {
  struct Case {
    std::string note;
    uint32_t session;
    int succeedsAt;
    size_t attempts;
  } cases[] = {
      {"  77\n", 77, 1000, 20},
      {"4294967295", 4294967295u, 3, 3},
      {"4294967296", 0, 1, 1},
      {"", 0, 1, 1},
      {"12 34", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("note \"" + c.note + "\"");
    const fs::path folder = data_ / "update";
    fs::create_directories(folder);
    std::ofstream(folder / "relaunch") << c.note;
    std::ofstream(folder / "quarlo-setup.exe") << "old installer";
    launches_.clear();
    launchSucceedsAt_ = c.succeedsAt;
    {
      // The inner block destroys the updater, and with it its threads, before launches_ is read
      // below without the lock.
      auto u = updater(settings());
      u->relaunch();
      EXPECT_FALSE(fs::exists(folder / "relaunch")) << "the note is used once";
      ASSERT_TRUE(eventually(10s, [&] { return !fs::exists(folder); })) << "cleared after the attempts";
    }
    ASSERT_EQ(launches_.size(), c.attempts);
    for (const auto& [session, path] : launches_) {
      EXPECT_EQ(session, c.session);
      EXPECT_EQ(path, (dir_.path() / "quarlo").string());
    }
  }
}

// An "update" asked for while the relaunch waits to clear the folder: the clean-up leaves the
// new update's folder alone, whether it still downloads or has started its installer.
TEST_F(UpdaterTest, TheRelaunchsCleanUpLeavesANewerUpdateAlone) {
  for (const bool stillRunning : {true, false}) {
    SCOPED_TRACE(stillRunning ? "still downloading" : "installer started");
    const fs::path folder = data_ / "update";
    fs::create_directories(folder);
    std::ofstream(folder / "relaunch") << "5";
    auto s = settings();
    // The clean-up falls due 1.5 s after the relaunch, and the 2 s sleep below passes that moment.
    // The 4 s stall keeps the first case downloading throughout, and the 20 s download limit lets
    // it finish afterwards.
    s.timing.cleanupWait = 1500ms;
    s.timing.downloadLimit = 20s;
    // The first launch succeeds, so the relaunch goes straight on to its clean-up wait.
    launchSucceedsAt_ = 1;
    installerStarts_ = 0;
    if (stillRunning) backend_.post("/dev/installer", R"({"stall_at": 100000, "stall_ms": 4000})");
    else backend_.post("/dev/installer", R"({"clear": true})");
    auto u = updater(s);
    u->relaunch();
    ASSERT_TRUE(eventually(5s, [&] {
      std::lock_guard lock(mu_);
      return !launches_.empty();
    }));
    launches_.clear();
    u->startUpdate(0);  // within the clean-up's wait
    if (!stillRunning) {
      ASSERT_TRUE(eventually(5s, [&] { return u->updState() == "run"; })) << u->updState();
    }
    std::this_thread::sleep_for(2s);  // past the clean-up's moment
    EXPECT_TRUE(fs::exists(folder)) << "the new update's folder stays";
    ASSERT_TRUE(eventually(20s, [&] { return u->updState() == "run"; })) << u->updState();
    EXPECT_EQ(installerStarts_, 1) << "the update completes";
    EXPECT_TRUE(fs::exists(folder / "quarlo-setup.exe"));
    EXPECT_EQ(platform::testing::readFile(folder / "relaunch"), "0") << "the next start's note is kept";
    // Ends the updater's threads before the folder is removed for the next round.
    u.reset();
    fs::remove_all(folder);
  }
}

TEST_F(UpdaterTest, AStartWithoutTheNoteClearsWhatAnEarlierUpdateLeft) {
  const fs::path folder = data_ / "update";
  fs::create_directories(folder / "deeper");
  std::ofstream(folder / "quarlo-setup.exe") << "left over";
  auto u = updater(settings());
  u->relaunch();
  // Checked without waiting: with no note, the folder and its subfolders are gone by the time
  // relaunch() returns.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(launches_.empty());
}

TEST_F(UpdaterTest, TearingDownEndsARunningDownloadAndTheRelaunchWaits) {
  auto s = settings();
  s.timing.downloadLimit = 600s;
  // Both waits last ten minutes, so the test finishes promptly only if destruction interrupts
  // them. The empty launches_ at the end also shows that the wait comes before the first attempt.
  s.timing.relaunchWait = 600s;
  backend_.post("/dev/installer", R"({"stall_at": 100000, "stall_ms": 600000})");
  auto u = updater(s);
  fs::create_directories(data_ / "update");
  std::ofstream(data_ / "update" / "relaunch") << "5";
  u->relaunch();
  u->startUpdate(0);
  // Waits for download progress, so that the teardown meets a transfer under way and not the
  // release lookup.
  ASSERT_TRUE(eventually(20s, [&] { return u->updState().rfind("get 0.0", 0) == 0 && u->updState() != "get 0"; }));
  u.reset();  // returns only when both threads have ended
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(installerStarts_, 0);
}

}  // namespace
