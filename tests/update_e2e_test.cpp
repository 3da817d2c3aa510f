// The service program's self-update, end to end: the real quarlo-service, run as its service
// manager runs it, inside a namespace whose loopback carries the build's update server (a
// devbackend) and whose system trust store holds that server's certificate. The installer it
// serves is the recording test installer; a copy of it beside the service stands in for the
// desktop runner. The user who asks is a process of another uid with a desktop's environment.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "devbackend.h"
#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "netns.h"
#include "own_namespaces.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::DevBackend;
using platform::testing::eventually;
using platform::testing::Netns;
using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// The desktop the asking user sits at.
const std::vector<std::string> kDesktop = {"HOME=/home/asker",
                                           "DISPLAY=:77",
                                           "WAYLAND_DISPLAY=wayland-7",
                                           "XDG_RUNTIME_DIR=/run/user/77",
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/77/bus",
                                           "PYTHONDONTWRITEBYTECODE=1"};

// A process of another user that asks for the update over the channel and stays, as the
// user's desktop stays after the app has closed.
class Asker {
 public:
  Asker(uid_t uid, const std::string& channel) {
    std::vector<std::string> env = kDesktop;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string python = "/usr/bin/python3", flag = "-c",
                script = "import socket,sys,time\n"
                         "s=socket.socket(socket.AF_UNIX)\n"
                         "s.connect(sys.argv[1])\n"
                         "s.sendall(b'{\"cmd\":\"update\"}\\n')\n"
                         "s.recv(4096)\n"
                         "time.sleep(600)\n",
                path = channel;
    char* argv[] = {python.data(), flag.data(), script.data(), path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~Asker() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The datagram socket a notify-type service reports to.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Every record the test installer wrote into dir, oldest first.
std::vector<json> records(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, json>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    json r = json::parse(readFile(e.path()), nullptr, false);
    if (!r.is_discarded()) found.emplace_back(e.last_write_time(), std::move(r));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The blocked-signal sets of every thread of a process (the main thread's reads empty while it
// waits for them).
std::set<std::string> blockedSignals(pid_t pid) {
  std::set<std::string> sets;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("SigBlk:", 0) == 0) sets.insert(line.substr(line.find_first_not_of(" \t", 7)));
  }
  return sets;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel serves only users signed in here: logind's records, as the test keeps them
    // in the program's own mount namespace.
    logind_ = std::make_unique<platform::testing::FakeLogind>();
    ASSERT_TRUE(logind_->ok());
    const std::string host = QUARLO_API_PRIMARY;
    const size_t colon = host.rfind(':');
    address_ = colon == std::string::npos ? host : host.substr(0, colon);
    in_addr probe{};
    if (::inet_pton(AF_INET, address_.c_str(), &probe) != 1) {
      GTEST_SKIP() << "the update server " << host << " is a name; the test serves it on an address";
    }
    if (address_.rfind("127.", 0) != 0) {
      ASSERT_EQ(ns_.run("ip addr add " + address_ + "/32 dev lo"), 0);
    }
    listen_ = colon == std::string::npos ? host + ":443" : host;

    // The service's system trust store: only the stand-in server's certificate.
    fs::create_directories("/etc/netns/" + ns_.name() + "/ssl/certs");
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    ::chmod(bin_.c_str(), 0777);  // the relaunched runner, another user, writes its record here
    fs::copy_file(QUARLO_SERVICE_BINARY, bin_ / "quarlo-service");
    fs::copy_file(QUARLO_TEST_INSTALLER, bin_ / "quarlo");
    fs::create_directories(dir_.path() / "records");
    fs::create_directories(dir_.path() / "data");
    ::setenv("QUARLO_PIPE", channel().c_str(), 1);

    backend_ = std::make_unique<DevBackend>(
        QUARLO_DEVBACKEND, std::vector<std::string>{"--installer", QUARLO_TEST_INSTALLER, "--release", "1.1.25:1003"},
        listen_, ns_.name());
    ASSERT_TRUE(backend_->running()) << backend_->log();
    fs::copy_file(backend_->certificate(), "/etc/netns/" + ns_.name() + "/ssl/certs/ca-certificates.crt");
    const json latest = json::parse(backend_->get("/app/latest.json"), nullptr, false);
    ASSERT_TRUE(latest.is_object()) << backend_->log();
    release_ = latest["windows"];
    installerPath_ = release_["url"].get<std::string>().substr(("https://" + host).size());
    startService();
  }

  void TearDown() override {
    stopService();
    ::unsetenv("QUARLO_PIPE");
  }

  std::string channel() const { return (dir_.path() / "q.sock").string(); }
  fs::path updateFolder() const { return dir_.path() / "data" / "update"; }

  void startService() {
    const std::string log = (dir_.path() / "service.log").string();
    const std::string bin = (bin_ / "quarlo-service").string();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"STATE_DIRECTORY", (dir_.path() / "data").string()},
        {"QUARLO_PIPE", channel()},
        {"QUARLO_TEST_RECORD_DIR", (dir_.path() / "records").string()},
        // As the service manager starts it: the command line is then ignored.
        {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
        {"NOTIFY_SOCKET", (dir_.path() / "notify").string()}};
    service_ = ::fork();
    if (service_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (!std::freopen(log.c_str(), "a", stderr)) ::_exit(126);
      ::execlp("ip", "ip", "netns", "exec", ns_.name().c_str(), bin.c_str(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(ipc::testing::answers()) << readFile(log);
  }

  void stopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    ::waitpid(service_, nullptr, 0);
    service_ = 0;
  }

  std::string upstate() {
    auto r = ipc::Call(ipc::testing::request("upstate"), 3s);
    return r.ok() ? r.value.upd : "(no answer: " + r.error.text + ")";
  }

  // Waits for the update to end: an error, or "run" once the installer wrote its record.
  std::string finalText(size_t recordsBefore) {
    std::string text;
    eventually(30s, [&] {
      text = upstate();
      if (text == "run") return records(dir_.path() / "records").size() > recordsBefore;
      return text.rfind("err: ", 0) == 0;
    });
    return text;
  }

  std::unique_ptr<platform::testing::FakeLogind> logind_;
  Netns ns_{"upd"};
  TempDir dir_{"update-e2e"};
  fs::path bin_;
  std::string address_, listen_;
  std::unique_ptr<DevBackend> backend_;
  json release_;
  std::string installerPath_;
  pid_t service_ = 0;
  NotifySocket notify_{(dir_.path() / "notify").string()};
};

TEST_F(UpdateE2E, EveryFailureEndsWithItsTextAndLeavesNoInstaller) {
  const std::string sha = release_["sha256"];
  const int64_t size = release_["size"];
  struct Case {
    const char* name;
    json release;        // /dev/release
    json installer;      // /dev/installer
    json fail;           // /dev/fail, when not null
    const char* text;
    bool downloads;
  } cases[] = {
      {"build equal to ours", {{"build", 1002}}, json::object(), nullptr, "err: уже стоит последняя версия", false},
      {"url on another host",
       {{"build", 1003}, {"url", "https://other.example/app/quarlo-setup-1.1.25.exe"}},
       json::object(), nullptr, "err: описание обновления не прошло проверку", false},
      {"sha256 of 63 characters", {{"url", nullptr}, {"sha256", sha.substr(1)}}, json::object(), nullptr,
       "err: описание обновления не прошло проверку", false},
      {"size 0", {{"sha256", nullptr}, {"size", 0}}, json::object(), nullptr,
       "err: описание обновления не прошло проверку", false},
      {"size over 300 MiB", {{"size", 314572801}}, json::object(), nullptr,
       "err: описание обновления не прошло проверку", false},
      {"a description that is no JSON",
       {{"size", nullptr}},
       json::object(),
       {{"path", "/app/latest.json"}, {"status", 200}, {"body", "<html>сбой</html>"}, {"content_type", "text/html"},
        {"times", 1}},
       "err: сервер обновлений ответил непонятно", false},
      {"a description without the record",
       json::object(),
       json::object(),
       {{"path", "/app/latest.json"}, {"status", 200}, {"body", R"({"linux": {"build": 2000}})"}, {"times", 1}},
       "err: сервер обновлений ответил непонятно", false},
      {"a description over 64 KiB", {{"pad", 70000}}, json::object(), nullptr, "err: сервер обновлений ответил непонятно",
       false},
      {"the installer missing", {{"pad", 0}}, json::object(), {{"path", installerPath_}, {"status", 404}, {"times", 1}},
       "err: сервер обновлений ответил 404", true},
      {"more bytes than announced", json::object(), {{"extra_bytes", 1048576}, {"times", 1}}, nullptr,
       "err: файл обновления больше заявленного", true},
      {"a short file", {{"size", size + 1000}}, json::object(), nullptr,
       "err: файл повреждён при загрузке, попробуйте ещё раз", true},
      {"a wrong hash", {{"size", nullptr}, {"sha256", std::string(64, '0')}}, json::object(), nullptr,
       "err: файл повреждён при загрузке, попробуйте ещё раз", true},
      {"a cut connection", {{"sha256", nullptr}}, {{"cut_at", size / 2}, {"times", 1}}, nullptr,
       "err: загрузка оборвалась, попробуйте ещё раз", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->post("/dev/release", c.release.dump());
    if (!c.installer.empty()) backend_->post("/dev/installer", c.installer.dump());
    if (!c.fail.is_null()) backend_->post("/dev/fail", c.fail.dump());
    const int downloadsBefore = backend_->seen(installerPath_);
    ASSERT_TRUE(ipc::Call(ipc::testing::request("update"), 10s).ok());
    EXPECT_EQ(finalText(0), c.text);
    EXPECT_EQ(backend_->seen(installerPath_) - downloadsBefore, c.downloads ? 1 : 0);
    EXPECT_FALSE(fs::exists(updateFolder() / "quarlo-setup.exe"));
  }
  EXPECT_TRUE(records(dir_.path() / "records").empty()) << "no installer ran";
}

TEST_F(UpdateE2E, AnInstallerThatMatchesRunsDetachedAndTheAppComesBackForTheUserWhoAsked) {
  const uid_t asker = 2000400000u + static_cast<uid_t>(::getpid() % 100000);
  // An upper-case digest matches, and the download is held up a moment so the second "update"
  // finds the first one running.
  backend_->post("/dev/release", json{{"sha256", upper(release_["sha256"])}}.dump());
  backend_->post("/dev/installer", R"({"stall_at": 1000, "stall_ms": 1500, "times": 1})");
  const int descriptionsBefore = backend_->seen("/app/latest.json");
  // On a seat, so the channel serves it; with no active session, the relaunch looks for the
  // user's desktop among all of its processes.
  logind_->signIn(asker, "ONLINE_SEATS=seat0\n");
  Asker user(asker, channel());
  ASSERT_TRUE(eventually(10s, [&] { return upstate().rfind("get 0.", 0) == 0 && upstate() != "get 0"; }))
      << upstate();
  ASSERT_TRUE(ipc::Call(ipc::testing::request("update"), 10s).ok());
  EXPECT_EQ(upstate().rfind("get 0.", 0), 0u) << "the second request changed nothing";
  ASSERT_EQ(finalText(0), "run");
  EXPECT_EQ(backend_->seen("/app/latest.json") - descriptionsBefore, 1) << "one update ran";
  EXPECT_EQ(backend_->seen(installerPath_), 1);

  const auto installed = records(dir_.path() / "records");
  ASSERT_EQ(installed.size(), 1u);
  const json& r = installed[0];
  const std::string installer = (updateFolder() / "quarlo-setup.exe").string();
  EXPECT_EQ(r["argv"], json::array({installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/FROMSVC=1"}));
  EXPECT_EQ(r["uid"], 0);
  EXPECT_FALSE(r["env"].contains("INVOCATION_ID")) << "it must not take itself for the service";
  EXPECT_FALSE(r["env"].contains("NOTIFY_SOCKET"));
  EXPECT_EQ(r["env"].value("STATE_DIRECTORY", ""), (dir_.path() / "data").string()) << "the rest stays";
  EXPECT_TRUE(blockedSignals(service_).count("0000000000004002")) << "the service's threads block SIGTERM and SIGINT";
  EXPECT_EQ(r["sig_blocked"], "0000000000000000") << "the installer does not";
  EXPECT_NE(r["ppid"], service_);
  EXPECT_NE(r["sid"], ::getsid(service_));
  EXPECT_EQ(r["fds"], json::array({0, 1, 2}));
  EXPECT_EQ(readFile(updateFolder() / "relaunch"), std::to_string(asker)) << "the session of the first asker";

  // The installer would now restart the service; the new one brings the app back.
  stopService();
  startService();
  json runner;
  ASSERT_TRUE(eventually(20s, [&] {
    auto found = records(bin_);
    if (found.empty()) return false;
    runner = found[0];
    return true;
  })) << readFile(dir_.path() / "service.log");
  EXPECT_EQ(runner["argv"], json::array({(bin_ / "quarlo").string()})) << "no --hidden: it starts visible";
  EXPECT_EQ(runner["uid"], asker);
  EXPECT_EQ(runner["gid"], asker);
  EXPECT_EQ(runner["cwd"], bin_.string());
  for (const auto& entry : kDesktop) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "PYTHONDONTWRITEBYTECODE") {
      EXPECT_FALSE(runner["env"].contains(name)) << "only the session's own variables";
    } else {
      EXPECT_EQ(runner["env"].value(name, ""), entry.substr(entry.find('=') + 1)) << name;
    }
  }
  EXPECT_FALSE(runner["env"].contains("QUARLO_TEST_RECORD_DIR")) << "none of the service's environment";
  EXPECT_FALSE(runner["env"].contains("STATE_DIRECTORY"));
  EXPECT_NE(runner["sid"], ::getsid(service_));
  EXPECT_EQ(runner["fds"], json::array({0, 1, 2}));
  EXPECT_FALSE(fs::exists(updateFolder() / "relaunch")) << "used once";

  // A start without the note clears the folder the update left.
  stopService();
  ASSERT_TRUE(fs::exists(updateFolder() / "quarlo-setup.exe"));
  startService();
  EXPECT_TRUE(eventually(5s, [&] { return !fs::exists(updateFolder()); }));
  EXPECT_EQ(records(bin_).size(), 1u) << "and launches nothing";
}

}  // namespace
