// Sessions and the programs the service starts, with session_probe.exe standing in for the app
// and the installer: what it was started with, where, and with whose environment. Wine gives
// every process session 1 and a token for any session, so "nobody logged on" is a step for a
// real Windows machine (README).
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "command_line.h"
#include "platform/sessions.h"
#include "platform/state_files.h"
#include "test_support.h"
#include "win_text.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using platform::win::narrow;
using platform::win::widen;

// The probe copied into a folder whose name needs quoting (a blank, Cyrillic letters).
class Probe {
 public:
  explicit Probe(const char* tag) : dir_(tag) {
    folder_ = narrow(dir_.path().wstring()) + "\\Папка с пробелом";
    CreateDirectoryW(widen(folder_).c_str(), nullptr);
    path_ = folder_ + "\\probe.exe";
    copied_ = CopyFileW(widen(platform::testing::besideTest("session_probe.exe")).c_str(), widen(path_).c_str(), FALSE);
  }
  bool copied() const { return copied_; }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

  // What the probe wrote: each name's values in order.
  std::multimap<std::string, std::string> report() const {
    std::multimap<std::string, std::string> out;
    std::optional<std::string> text;
    platform::testing::eventually(10s, [&] { return (text = platform::readWholeFile(path_ + ".txt")).has_value(); });
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string folder_, path_;
  bool copied_ = false;
};

std::vector<std::string> argsOf(const std::multimap<std::string, std::string>& r) {
  std::vector<std::string> out;
  for (auto [it, end] = r.equal_range("arg"); it != end; ++it) out.push_back(it->second);
  return out;
}
std::string one(const std::multimap<std::string, std::string>& r, const std::string& name) {
  auto it = r.find(name);
  return it == r.end() ? "<none>" : it->second;
}

// The service's own environment, which a program started in a user's session must not see.
class Marked {
 public:
  Marked() { platform::testing::setEnv("QUARLO_SESSION_MARK", "service"); }
  ~Marked() { platform::testing::unsetEnv("QUARLO_SESSION_MARK"); }
};

TEST(Sessions, SessionOfAProcessAndOfOneThatCannotBeFound) {
  DWORD own = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
  EXPECT_EQ(platform::sessionOfProcess(GetCurrentProcessId()), own);
  EXPECT_EQ(platform::sessionOfProcess(0), 0u);
  EXPECT_EQ(platform::sessionOfProcess(0x7ffffff0), 0u) << "no such process";
}

// Session 0 is the console's; a client's session is its own. Either way: the path alone in
// quotes, the program's folder, the interactive desktop, the user's environment.
TEST(Sessions, LaunchedAsTheSessionsUserWithItsEnvironment) {
  Marked mark;
  struct Case {
    const char* what;
    uint32_t session;
    DWORD expected;
  };
  DWORD own = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &own);
  for (const Case& c : {Case{"the console (0)", 0, WTSGetActiveConsoleSessionId()},
                        Case{"the client's session", platform::sessionOfProcess(GetCurrentProcessId()), own},
                        Case{"a client whose session was not found", platform::sessionOfProcess(0x7ffffff0),
                             WTSGetActiveConsoleSessionId()}}) {
    SCOPED_TRACE(c.what);
    Probe probe("sess-launch");
    ASSERT_TRUE(probe.copied());
    ASSERT_FALSE(platform::launchInSession(c.session, probe.path()));
    const auto r = probe.report();
    EXPECT_EQ(argsOf(r), std::vector<std::string>{});
    EXPECT_EQ(one(r, "cwd"), probe.folder());
    EXPECT_EQ(one(r, "mark"), "none") << "the service's environment went along";
    EXPECT_EQ(one(r, "session"), std::to_string(c.expected));
    EXPECT_EQ(one(r, "desktop"), "winsta0\\default");
  }
}

TEST(Sessions, MissingProgramIsAnError) {
  TempDir dir("sess-missing");
  const std::string missing = dir / "absent.exe";
  for (quarlo::Error e : {platform::launchInSession(0, missing), platform::startDetached(missing, {"/x"})}) {
    EXPECT_TRUE(e);
    EXPECT_EQ(e.code, ERROR_FILE_NOT_FOUND) << e.text;
  }
}

// The installer's arguments come through exactly, also ones that need quoting.
TEST(Sessions, DetachedProgramGetsExactlyItsArgumentsAndNoWindow) {
  const std::vector<std::string> installer{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/FROMSVC=1"};
  const std::vector<std::string> awkward{"", "a b", "q\"uote", "trailing\\", "back\\\\\"slash", "Обновление"};
  for (const auto& args : {installer, awkward}) {
    Probe probe("sess-detached");
    ASSERT_TRUE(probe.copied());
    ASSERT_FALSE(platform::startDetached(probe.path(), args));
    const auto r = probe.report();
    EXPECT_EQ(argsOf(r), args);
    EXPECT_EQ(one(r, "cwd"), probe.folder());
    EXPECT_EQ(one(r, "show"), std::to_string(SW_HIDE));
  }
}

TEST(Sessions, CommandLineQuotingRoundTripsThroughTheSystemsParser) {
  for (const std::wstring& arg : {std::wstring(L""), std::wstring(L"plain"), std::wstring(L"two words"),
                                  std::wstring(L"\\\\server\\share\\"), std::wstring(L"say \"hi\""),
                                  std::wstring(L"\\\"")}) {
    const std::wstring line = L"prog.exe " + platform::win::quoteArgument(arg);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 2) << narrow(line);
    EXPECT_EQ(std::wstring(argv[1]), arg) << narrow(line);
    LocalFree(argv);
  }
}

}  // namespace
