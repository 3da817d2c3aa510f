// The updater with the Windows build's real pieces (WinHTTP, CNG's SHA-256, the detached start)
// against a local TLS server named localhost (tools/test.d/lib/tls-server.py, a fixture of the
// test run, on this machine's loopback): the installer downloaded, checked and started with
// exactly its five arguments; a 206, a redirect and an unknown CA each end the update.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/https_client.h"
#include "platform/sessions.h"
#include "platform/sha256.h"
#include "platform/state_files.h"
#include "svc/updater.h"
#include "test_support.h"
#include "win_text.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::TempDir;

const std::string kServed = std::string(QUARLO_TLS_DIR) + "/files/app/";

int portOf(const std::string& which) {
  std::ifstream in(std::string(QUARLO_TLS_DIR) + "/servers");
  std::string name;
  int port = 0;
  while (in >> name >> port)
    if (name == which) return port;
  return 0;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the server offers: the probe as the installer, answered with status (and a Location
// for a redirect), announced as build 1003 of the host the updater asks.
class Offer {
 public:
  Offer(const std::string& host, int status) {
    installer_ = platform::testing::readFile(platform::testing::besideTest("session_probe.exe"));
    platform::Sha256 digest;
    digest.update(installer_);
    CreateDirectoryW(platform::win::widen(std::string(QUARLO_TLS_DIR) + "/files").c_str(), nullptr);
    CreateDirectoryW(platform::win::widen(kServed).c_str(), nullptr);
    write(kServed + "setup.exe", installer_);
    std::remove((kServed + "setup.exe.status").c_str());
    std::remove((kServed + "setup.exe.location").c_str());
    if (status != 200) write(kServed + "setup.exe.status", std::to_string(status));
    if (status == 302) write(kServed + "setup.exe.location", "/app/setup.exe");
    write(kServed + "latest.json", R"({"windows":{"version":"1.1.25","build":1003,"size":)" +
                                       std::to_string(installer_.size()) + R"(,"sha256":")" + digest.hexDigest() +
                                       R"(","url":"https://)" + host + R"(/app/setup.exe"}})");
  }
  const std::string& installer() const { return installer_; }

 private:
  std::string installer_;
};

class WindowsUpdater : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(portOf("trusted"), 0) << "the tls-server fixture did not run"; }

  // One update to its end against host; the last progress text.
  std::string update(const std::string& host) {
    svc::UpdaterSettings settings;
    settings.ownBuild = "1002";
    settings.host = host;
    settings.timing.releaseLimit = 5s;
    settings.timing.downloadLimit = 5s;
    svc::UpdaterSystem system;
    system.https = platform::makeHttpsClient({std::string(QUARLO_TLS_DIR) + "/ca.pem"});
    system.sessionOf = platform::sessionOfProcess;
    system.launchIn = platform::launchInSession;
    system.startInstaller = platform::startDetached;
    system.programFolder = [this]() -> quarlo::Result<std::string> { return dir_.path().string(); };
    system.runnerName = platform::runnerFileName();
    svc::Updater updater(settings, system, svc::StateFile(data()));
    updater.startUpdate(GetCurrentProcessId());
    std::string text;
    eventually(20s, [&] {
      text = updater.updState();
      return text == "run" || text.rfind("err: ", 0) == 0;
    });
    return text;
  }

  std::string data() const { return dir_ / "data"; }
  std::string installerPath() const { return data() + "\\update\\quarlo-setup.exe"; }

  TempDir dir_{"win-updater"};
};

TEST_F(WindowsUpdater, TheInstallerIsDownloadedCheckedAndStartedWithItsFiveArguments) {
  const std::string host = "localhost:" + std::to_string(portOf("trusted"));
  Offer offer(host, 200);
  EXPECT_EQ(update(host), "run");
  EXPECT_EQ(platform::readWholeFile(installerPath()), offer.installer());
  EXPECT_EQ(platform::readWholeFile(data() + "\\update\\relaunch"),
            std::to_string(platform::sessionOfProcess(GetCurrentProcessId())));
  // The probe, as the installer, writes what it was started with beside itself.
  std::optional<std::string> report;
  ASSERT_TRUE(eventually(10s, [&] { return (report = platform::readWholeFile(installerPath() + ".txt")).has_value(); }));
  std::string args;
  std::istringstream lines(*report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg=", 0) == 0) args += line.substr(4) + " ";
    if (line.rfind("show=", 0) == 0) {
      EXPECT_EQ(line, "show=" + std::to_string(SW_HIDE));
    }
  }
  EXPECT_EQ(args, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /FROMSVC=1 ");
}

TEST_F(WindowsUpdater, APartialAnswerARedirectAndAnUnknownCaEachEndTheUpdate) {
  const std::string trusted = "localhost:" + std::to_string(portOf("trusted"));
  const std::string unknown = "localhost:" + std::to_string(portOf("unknown"));
  struct Case {
    std::string host;
    int status;
    const char* text;
  };
  for (const Case& c : {Case{trusted, 206, "err: сервер обновлений ответил 206"},
                        Case{trusted, 302, "err: сервер обновлений ответил 302"},
                        Case{unknown, 200, "err: нет связи с сервером обновлений"}}) {
    SCOPED_TRACE(c.text);
    Offer offer(c.host, c.status);
    EXPECT_EQ(update(c.host), c.text);
    EXPECT_FALSE(platform::readWholeFile(installerPath()).has_value()) << "a failed download leaves no installer";
  }
}

}  // namespace
