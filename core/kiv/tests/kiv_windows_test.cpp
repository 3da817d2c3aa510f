// kiv.dll as the app loads it: by name, from the program's own folder, with its exports looked
// up by name. Against the real quarlo-service.exe (in the console and installed under the
// service control manager), a server of the test's own that records what it is sent, and a
// squatter that holds the pipe under an owner the library must refuse.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "../messages.h"
#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "kiv/kiv.h"
#include "kiv_exports.h"
#include "test_support.h"
#include "win_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Program;
using platform::testing::TempDir;

// kiv.dll loaded by name, its exports looked up by name.
struct Kiv : kivtest::KivExports {
  Kiv() : dll(LoadLibraryW(L"kiv.dll")) {
    // Through void*: a FARPROC does not convert to another function type without a warning.
    if (dll) lookUp([this](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); });
  }
  ~Kiv() {
    if (dll) FreeLibrary(dll);
  }
  Kiv(const Kiv&) = delete;
  Kiv& operator=(const Kiv&) = delete;

  HMODULE dll;
};

// The names in the export directory of a loaded module.
std::set<std::string> exportedNames(HMODULE module) {
  auto* base = reinterpret_cast<const BYTE*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  if (dir.Size == 0) return names;
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
  if (exports->NumberOfFunctions != exports->NumberOfNames) names.insert("<unnamed exports>");
  return names;
}

TEST(KivDll, LoadsByNameAndExportsExactlyTheSevenFunctions) {
  Kiv kiv;
  ASSERT_TRUE(kiv.dll) << "LoadLibrary(kiv.dll): " << GetLastError();
  ASSERT_TRUE(kiv.loaded());
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(kiv.dll, path, MAX_PATH);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(platform::testing::besideTest("x")).parent_path())
      << "found beside the program";
  EXPECT_EQ(exportedNames(kiv.dll),
            (std::set<std::string>{"kivOn", "kivOff", "kivGet", "kivUpdate", "kivUpdState", "kivError", "kivFree"}));
}

// Points the library (and the test's own calls) at a pipe for as long as it lives.
class UsePipe {
 public:
  explicit UsePipe(const std::string& pipe) { platform::testing::setEnv("QUARLO_PIPE", pipe); }
  ~UsePipe() { platform::testing::unsetEnv("QUARLO_PIPE"); }
};

// The real service in the console, on a pipe and a data folder of the test's own.
TEST(KivDll, RowsAgainstTheServiceInTheConsole) {
  TempDir dir("kiv-run");
  const std::string pipe = platform::testing::channelIn(dir);
  Program service(platform::testing::besideTest("quarlo-service.exe"), {"run"},
                  {{"QUARLO_PIPE", pipe}, {"ProgramData", dir.path().string()}});
  UsePipe use(pipe);
  ASSERT_TRUE(ipc::testing::answers());
  Kiv kiv;
  ASSERT_TRUE(kiv.loaded());

  EXPECT_EQ(kiv.get(), "") << "status through the pipe: no tunnel";
  EXPECT_EQ(kiv.error(), "");
  EXPECT_EQ(kiv.on("[Interface]\nAddress = 10.0.0.2/32\n", "51820", nullptr), -1);
  EXPECT_EQ(kiv.error(), "неполный файл настроек");
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), "неполный файл настроек") << "the service's last error, through status";
  EXPECT_EQ(kiv.update(), 0);
  // The service's real updater, with nobody serving the update host on this machine.
  std::string upd;
  EXPECT_TRUE(platform::testing::eventually(20s, [&] { return (upd = kiv.updState()).rfind("err: ", 0) == 0; }));
  EXPECT_EQ(upd, "err: нет связи с сервером обновлений");
  kiv.off();
  EXPECT_EQ(platform::testing::readFile((dir.path() / "quarlo" / "state.json").string()),
            R"({"want":false,"conf":"","ports":""})");
  EXPECT_EQ(kiv.error(), "неполный файл настроек") << "only a successful kivOn clears it";
}

// A server of the test's own that records each request with the client's process ID.
class Recorder {
 public:
  explicit Recorder(const std::string& pipe) : use_(pipe) {
    auto l = ipc::Listen();
    if (!l.ok()) return;
    listener_ = std::move(l.value);
    loop_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn.ok()) return;
        ipc::Serve(*conn.value, [this](ipc::Req req) {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          ipc::Resp r;
          if (req.cmd == "up" && req.conf == "bad") r.error = "Ошибка конфигурации: «как есть»";
          if (req.cmd == "update") r.error = kiv::kUnknownCommand;
          if (req.cmd == "status") r.stats = "listen_port=51820\n";
          return r;
        });
      }
    });
  }
  ~Recorder() {
    if (!listener_) return;
    listener_->close();
    loop_.join();
  }
  bool listening() const { return listener_ != nullptr; }
  std::vector<ipc::Req> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  UsePipe use_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<ipc::Req> seen_;
};

TEST(KivDll, RequestsCarryWhatTheyWereGivenAndTheServerLearnsTheClient) {
  TempDir dir("kiv-rec");
  Recorder server(platform::testing::channelIn(dir));
  ASSERT_TRUE(server.listening());
  Kiv kiv;
  ASSERT_TRUE(kiv.loaded());
  EXPECT_EQ(kiv.on(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kiv.on("c", "443, 8443", R"({"hint":"fb"})"), 0);
  EXPECT_EQ(kiv.on("bad", nullptr, nullptr), -1);
  EXPECT_EQ(kiv.error(), "Ошибка конфигурации: «как есть»");
  EXPECT_EQ(kiv.update(), 1) << "an older service";
  EXPECT_EQ(kiv.error(), "Ошибка конфигурации: «как есть»");
  EXPECT_EQ(kiv.get(), "listen_port=51820\n");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.pid, GetCurrentProcessId()) << r.cmd;
  EXPECT_EQ(ipc::encodeReq(seen[0]), R"({"cmd":"up"})");
  EXPECT_EQ(ipc::encodeReq(seen[1]), R"({"cmd":"up","conf":"c","ports":"443, 8443","fb":"{\"hint\":\"fb\"}"})");
}

// A pipe held by a process whose owner is neither the system nor the administrators.
TEST(KivDll, SquattedPipeMakesEveryExportFailBeforeAnyByte) {
  TempDir dir("kiv-squat");
  const std::string pipe = platform::testing::channelIn(dir);
  HANDLE squat = platform::testing::ownedPipe(pipe, WinBuiltinUsersSid);
  ASSERT_NE(squat, nullptr);
  long received = 0;
  std::thread serving([&] {
    // Each client connects, refuses and leaves; count what any of them wrote.
    for (int i = 0; i < 2; ++i) {
      if (!ConnectNamedPipe(squat, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(squat, buf, sizeof buf, &n, nullptr) && n > 0) received += n;
      DisconnectNamedPipe(squat);
    }
  });
  UsePipe use(pipe);
  Kiv kiv;
  ASSERT_TRUE(kiv.loaded());
  EXPECT_EQ(kiv.on("[Interface]\nPrivateKey = secret\n", nullptr, nullptr), -1);
  EXPECT_EQ(kiv.error(), kiv::kNoAnswer);
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), kiv::kNoAnswer);
  serving.join();
  CloseHandle(squat);
  EXPECT_EQ(received, 0) << "the library wrote to a server it should have refused";
}

// The service manager's side: the library starts an installed service that is stopped, and
// says so when there is no service at all. These use the real pipe name and service name.
class KivManaged : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::removeService("quarlo"); }
  void TearDown() override { platform::testing::removeService("quarlo"); }
};

TEST_F(KivManaged, GetStartsAnInstalledStoppedService) {
  const auto installed = platform::testing::run(platform::testing::besideTest("quarlo-service.exe"), {"install"});
  ASSERT_EQ(installed.exit, 0) << installed.output;
  ASSERT_TRUE(platform::testing::waitForService("quarlo", SERVICE_RUNNING, 10s));
  ASSERT_EQ(platform::testing::controlService("quarlo", SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(platform::testing::waitForService("quarlo", SERVICE_STOPPED, 15s));

  Kiv kiv;
  ASSERT_TRUE(kiv.loaded());
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), "") << "started and answered";
  EXPECT_EQ(platform::testing::serviceRecord("quarlo").state, static_cast<unsigned long>(SERVICE_RUNNING));
}

TEST_F(KivManaged, NoServiceInstalledIsSaidSo) {
  Kiv kiv;
  ASSERT_TRUE(kiv.loaded());
  EXPECT_EQ(kiv.get(), "");
  EXPECT_EQ(kiv.error(), "Служба quarlo не установлена. Установите приложение заново");
  EXPECT_EQ(kiv.on("c", nullptr, nullptr), -1);
  EXPECT_EQ(kiv.error(), "Служба quarlo не установлена. Установите приложение заново");
}

}  // namespace
