#pragma once
// What the fallback channel's end-to-end tests share: the network of fallback_net.h with the
// primary server up, the service program started in the client namespace as its system would
// start it, and the control channel to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fallback_net.h"
#include "ipc/ipc.h"

namespace e2e {

class FallbackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARLO_PIPE", (net_.dir() + "/q.sock").c_str(), 1);
    ASSERT_EQ(net_.setUp(), "");
    ASSERT_EQ(net_.startPrimary(QUARLO_WG_BINARY, false), "");
    std::filesystem::create_directories(net_.dir() + "/state");
  }

  void TearDown() override {
    stopService();
    ::unsetenv("QUARLO_PIPE");
  }

  // The service program with these variables added; returns once it answers "status".
  void startService(const char* program, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("STATE_DIRECTORY", (net_.dir() + "/state").c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string log = net_.dir() + "/service.log";
      ::freopen(log.c_str(), "a", stderr);
      ::execlp("ip", "ip", "netns", "exec", net_.client.name().c_str(), program, "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    service_ = pid;
    ASSERT_TRUE(platform::testing::eventually(std::chrono::seconds(5), [&] { return call("status").ok(); }))
        << platform::testing::readFile(net_.dir() + "/service.log");
  }

  void stopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    int status;
    ::waitpid(service_, &status, 0);
    service_ = 0;
  }

  quarlo::Result<ipc::Resp> call(const std::string& cmd, const std::string& conf = "", const std::string& fb = "") {
    ipc::Req r;
    r.cmd = cmd;
    r.conf = conf;
    r.fb = fb;
    return ipc::Call(r, std::chrono::seconds(20));
  }

  // "up" asking for the fallback channel first, as the app does when the backend tells it to
  // (record_extra: more members of the record); the status then shows mode.
  void upOnTheChannel(const std::string& record_extra = "", const std::string& mode = "fb") {
    auto up = call("up", net_.conf(), FallbackNet::record(R"(,"hint":"fb")" + record_extra));
    ASSERT_TRUE(up.ok()) << up.error.text;
    ASSERT_EQ(up.value.error, "") << platform::testing::readFile(net_.dir() + "/service.log");
    ASSERT_TRUE(call("status").value.stats.starts_with("mode=" + mode + "\n")) << call("status").value.stats;
  }

  // The probe's answer, which shows in the status as the handshake time, within `limit`.
  bool probeAnswered(std::chrono::seconds limit) {
    return platform::testing::eventually(limit, [&] {
      return call("status").value.stats.find("\nlast_handshake_time_sec=") != std::string::npos;
    });
  }

  FallbackNet net_;
  pid_t service_ = 0;
};

}  // namespace e2e
