// The named pipe as the service and the bridge library use it: its descriptor read back from
// the kernel object, the owner check against squatters, one server per name, waiting for a
// busy instance, the missing pipe, the client's process ID and a request of the full size.
#include <windows.h>

#include <aclapi.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "ipc_testing.h"
#include "test_support.h"
#include "win_text.h"

namespace {

using namespace std::chrono_literals;
using ipc::testing::request;
using platform::testing::TempDir;
using platform::win::widen;

constexpr wchar_t kServicePipeSddl[] = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;IU)";

// Points the library at a pipe of the test's own for as long as it lives.
class OwnPipe {
 public:
  explicit OwnPipe(const char* tag) : dir_(tag), name_(platform::testing::channelIn(dir_)) {
    platform::testing::setEnv("QUARLO_PIPE", name_);
  }
  ~OwnPipe() { platform::testing::unsetEnv("QUARLO_PIPE"); }
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  std::string name_;
};

// The real listener with an accept loop that runs Serve per connection, as the service does.
class Server {
 public:
  explicit Server(ipc::Handler handler) : handler_(std::move(handler)) {
    auto l = ipc::Listen();
    if (!l.ok()) {
      error = l.error;
      return;
    }
    listener_ = std::move(l.value);
    loop_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->accept();
        if (!conn.ok()) return;
        ipc::Serve(*conn.value, handler_);
      }
    });
  }
  ~Server() {
    if (!listener_) return;
    listener_->close();
    loop_.join();
  }
  quarlo::Error error;

 private:
  ipc::Handler handler_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread loop_;
};

std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return "?";
  }
  std::string out = platform::win::narrow(text);
  LocalFree(text);
  return out;
}

// The same owner, protection and allow entries, with generic rights mapped to the pipe's own
// (Windows stores a created object's entries mapped, Wine as given).
bool sameDescriptor(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b) {
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PSID ownerA = nullptr, ownerB = nullptr;
  BOOL d1 = FALSE, d2 = FALSE, p1 = FALSE, p2 = FALSE;
  PACL aclA = nullptr, aclB = nullptr;
  SECURITY_DESCRIPTOR_CONTROL cA = 0, cB = 0;
  DWORD rev = 0;
  if (!GetSecurityDescriptorOwner(a, &ownerA, &d1) || !GetSecurityDescriptorOwner(b, &ownerB, &d2) || !ownerA ||
      !ownerB || !EqualSid(ownerA, ownerB))
    return false;
  if (!GetSecurityDescriptorDacl(a, &p1, &aclA, &d1) || !GetSecurityDescriptorDacl(b, &p2, &aclB, &d2) || !p1 || !p2 ||
      !aclA || !aclB || aclA->AceCount != aclB->AceCount)
    return false;
  GetSecurityDescriptorControl(a, &cA, &rev);
  GetSecurityDescriptorControl(b, &cB, &rev);
  if ((cA & SE_DACL_PROTECTED) != (cB & SE_DACL_PROTECTED)) return false;
  for (DWORD i = 0; i < aclA->AceCount; ++i) {
    ACCESS_ALLOWED_ACE *x = nullptr, *y = nullptr;
    if (!GetAce(aclA, i, reinterpret_cast<void**>(&x)) || !GetAce(aclB, i, reinterpret_cast<void**>(&y))) return false;
    if (x->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || y->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    DWORD mx = x->Mask, my = y->Mask;
    MapGenericMask(&mx, &files);
    MapGenericMask(&my, &files);
    if (mx != my || !EqualSid(&x->SidStart, &y->SidStart)) return false;
  }
  return true;
}

// The interactive users' rights in sd, generic ones mapped to the pipe's own.
DWORD interactiveRights(PSECURITY_DESCRIPTOR sd) {
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  CreateWellKnownSid(WinInteractiveSid, nullptr, sid, &size);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  DWORD mask = 0;
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !acl) return 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void**>(&ace)) || !EqualSid(&ace->SidStart, sid)) continue;
    DWORD m = ace->Mask;
    MapGenericMask(&m, &files);
    mask |= m;
  }
  return mask;
}

TEST(Pipe, DescriptorReadBackIsTheServicesOwn) {
  OwnPipe pipe("pipe-sd");
  auto listener = ipc::Listen();
  ASSERT_TRUE(listener.ok()) << listener.error.text;
  // With the rights an interactive user holds.
  HANDLE client = CreateFileW(widen(pipe.name()).c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PSECURITY_DESCRIPTOR got = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &got),
            static_cast<DWORD>(ERROR_SUCCESS));
  PSECURITY_DESCRIPTOR want = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kServicePipeSddl, SDDL_REVISION_1, &want, nullptr));
  EXPECT_TRUE(sameDescriptor(got, want)) << "read back " << sddlOf(got) << ", meant " << sddlOf(want);
  // Interactive users may read and write data, never add an instance of the pipe.
  EXPECT_EQ(interactiveRights(got), static_cast<DWORD>(FILE_GENERIC_READ | FILE_WRITE_DATA)) << sddlOf(got);
  LocalFree(got);
  LocalFree(want);
  CloseHandle(client);
}

// A server that took the name first, owned by whom the test says; counts what it is sent and
// answers a request line when one comes.
class Squatter {
 public:
  Squatter(const std::string& name, WELL_KNOWN_SID_TYPE owner)
      : name_(widen(name)), pipe_(platform::testing::ownedPipe(name, owner)) {
    ready_ = pipe_ != nullptr;
    if (!ready_) return;
    thread_ = std::thread([this] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(pipe_, buf, sizeof buf, &n, nullptr) && n > 0) {
        received_ += n;
        if (std::string(buf, n).find('\n') == std::string::npos) continue;
        DWORD w = 0;
        WriteFile(pipe_, "{\"stats\":\"squat\"}\n", 18, &w, nullptr);
        FlushFileBuffers(pipe_);
        break;
      }
    });
  }
  ~Squatter() {
    if (thread_.joinable()) {
      // Nobody came (the test failed early): a client of our own ends the wait.
      HANDLE c = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
      thread_.join();
    }
    if (pipe_) CloseHandle(pipe_);
  }
  bool ready() const { return ready_; }
  // What it was sent, once the client has gone.
  long received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::wstring name_;
  HANDLE pipe_;
  bool ready_ = false;
  long received_ = 0;
  std::thread thread_;
};

TEST(Pipe, OwnerCheckRefusesSquattersBeforeAnyByte) {
  struct Case {
    const char* name;
    WELL_KNOWN_SID_TYPE owner;
    bool trusted;
  };
  for (const Case& c : {Case{"owned by the users group", WinBuiltinUsersSid, false},
                        Case{"owned by everyone", WinWorldSid, false},
                        Case{"owned by the interactive users", WinInteractiveSid, false},
                        Case{"owned by the administrators", WinBuiltinAdministratorsSid, true},
                        Case{"owned by the system", WinLocalSystemSid, true}}) {
    SCOPED_TRACE(c.name);
    OwnPipe pipe("pipe-squat");
    Squatter squatter(pipe.name(), c.owner);
    ASSERT_TRUE(squatter.ready());
    auto r = ipc::Call(request("up", "[Interface]\nPrivateKey = secret\n"), 3s);
    if (c.trusted) {
      ASSERT_TRUE(r.ok()) << r.error.text;
      EXPECT_EQ(r.value.stats, "squat");
      EXPECT_GT(squatter.received(), 0);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.text, "канал службы занят другим процессом");
      EXPECT_EQ(squatter.received(), 0) << "the client wrote to a server it should have refused";
    }
  }
}

TEST(Pipe, MissingPipeIsCodeTwoAtOnce) {
  OwnPipe pipe("pipe-missing");
  auto started = std::chrono::steady_clock::now();
  auto r = ipc::Call(request("status"), 10s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.code, ipc::kNotRunning) << r.error.text;
  EXPECT_EQ(r.error.code, ERROR_FILE_NOT_FOUND);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "not the time-out";
}

TEST(Pipe, SecondServerOfTheSameNameIsRefused) {
  OwnPipe pipe("pipe-second");
  auto first = ipc::Listen();
  ASSERT_TRUE(first.ok()) << first.error.text;
  auto second = ipc::Listen();
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error.code, 0) << second.error.text;
  first.value.reset();
  // With the first gone, the name is free again.
  Server again([](ipc::Req) { return ipc::Resp{}; });
  ASSERT_TRUE(again.error.ok()) << again.error.text;
  EXPECT_TRUE(ipc::Call(request("status"), 2s).ok());
}

// A server with a single instance, held by a first client: the next client waits for it.
TEST(Pipe, BusyPipeIsWaitedForWithinTheDeadline) {
  for (bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed after 300 ms" : "never freed");
    OwnPipe pipe("pipe-busy");
    const std::wstring name = widen(pipe.name());
    HANDLE server = platform::testing::ownedPipe(pipe.name(), WinBuiltinAdministratorsSid);
    ASSERT_NE(server, nullptr);
    HANDLE holder = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ConnectNamedPipe(server, nullptr);  // already connected: returns at once

    std::thread freeing;
    if (freed) {
      freeing = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        CloseHandle(holder);
        DisconnectNamedPipe(server);
        if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buf[256];
        DWORD n = 0, w = 0;
        if (ReadFile(server, buf, sizeof buf, &n, nullptr)) WriteFile(server, "{}\n", 3, &w, nullptr);
        FlushFileBuffers(server);
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto r = ipc::Call(request("status"), 2s);
    auto took = std::chrono::steady_clock::now() - started;
    if (freed) {
      freeing.join();
      EXPECT_TRUE(r.ok()) << r.error.text;
      EXPECT_GE(took, 250ms);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error.code, ipc::kNotRunning) << r.error.text;
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 5s);
      CloseHandle(holder);
    }
    CloseHandle(server);
  }
}

TEST(Pipe, ServerLearnsTheClientsProcessId) {
  OwnPipe pipe("pipe-pid");
  std::mutex mu;
  std::vector<std::pair<std::string, uint32_t>> seen;
  Server server([&](ipc::Req req) {
    std::lock_guard lock(mu);
    seen.emplace_back(req.cmd, req.pid);
    return ipc::Resp{};
  });
  ASSERT_TRUE(server.error.ok()) << server.error.text;
  ASSERT_TRUE(ipc::Call(request("here"), 2s).ok());
  // Another process, and what it is answered.
  platform::testing::Program client(platform::testing::besideTest("pipe_client.exe"), {R"({"cmd":"there"})", pipe.name()});
  ASSERT_TRUE(client.started());
  const unsigned long clientPid = client.pid();
  auto done = client.wait(20s);
  EXPECT_EQ(done.exit, 0);
  EXPECT_EQ(done.output, "{}\n");
  ASSERT_TRUE(platform::testing::eventually(5s, [&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0], (std::pair<std::string, uint32_t>("here", GetCurrentProcessId())));
  EXPECT_EQ(seen[1], (std::pair<std::string, uint32_t>("there", clientPid)));
}

TEST(Pipe, RequestOfTheFullSizeCrossesTheBytePipe) {
  OwnPipe pipe("pipe-big");
  Server server([](ipc::Req req) {
    ipc::Resp r;
    r.stats = std::to_string(req.conf.size());
    return r;
  });
  ASSERT_TRUE(server.error.ok()) << server.error.text;
  // {"cmd":"up","conf":"xxx…"} plus its line feed: exactly the limit.
  const size_t conf = ipc::kMaxRequest - std::string(R"({"cmd":"up","conf":""})").size() - 1;
  auto r = ipc::Call(request("up", std::string(conf, 'x')), 10s);
  ASSERT_TRUE(r.ok()) << r.error.text;
  EXPECT_EQ(r.value.stats, std::to_string(conf));
  // One byte more and the request is dropped without an answer.
  EXPECT_FALSE(ipc::Call(request("up", std::string(conf + 1, 'x')), 10s).ok());
}

}  // namespace
