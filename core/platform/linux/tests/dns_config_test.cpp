// DNS through the resolver file, inside a namespace whose resolver file is bind-mounted as
// "ip netns exec" does it, and in a private /etc where the file is replaced and put back.
#include "platform/dns_config.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "netns.h"
#include "test_support.h"

namespace platform {
namespace {

using testing::readFile;

constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch example.test\n";

class DnsConfigTest : public ::testing::Test {
 protected:
  testing::Netns ns_{"qdns", kOriginal};
  // What the machine itself sees, through the first process's mount namespace.
  std::string hostBefore_ = readFile("/proc/1/root/etc/resolv.conf");
  testing::Entered entered_{ns_};
};

TEST_F(DnsConfigTest, RewritesABindMountedFileInPlaceAndRestoresIt) {
  ASSERT_TRUE(entered_.ok());
  auto dns = openDnsConfig();
  auto err = dns->set(1, {parseAddress("10.8.0.1").value, parseAddress("fd00::1").value});
  ASSERT_FALSE(err) << err.text;
  std::string now = readFile("/etc/resolv.conf");
  EXPECT_NE(now.find("nameserver 10.8.0.1\n"), std::string::npos) << now;
  EXPECT_NE(now.find("nameserver fd00::1\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("\nsearch"), std::string::npos) << "no search domains: " << now;
  EXPECT_EQ(readFile(ns_.resolvConfPath()), now) << "the namespace's own file carries it";
  EXPECT_EQ(readFile("/proc/1/root/etc/resolv.conf"), hostBefore_) << "the machine's file is untouched";

  dns->restore();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
  dns->restore();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
  EXPECT_EQ(readFile("/proc/1/root/etc/resolv.conf"), hostBefore_);
}

TEST_F(DnsConfigTest, AfterAKilledRunTheRealOriginalComesBack) {
  ASSERT_TRUE(entered_.ok());
  std::string leftBehind;
  {
    auto first = openDnsConfig();
    ASSERT_FALSE(first->set(1, {parseAddress("10.8.0.1").value}));
    leftBehind = readFile("/etc/resolv.conf");
  }
  // As a service killed with its tunnel up leaves it: the next start puts the original back.
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << leftBehind;
  restoreLeftoverDns();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
  restoreLeftoverDns();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal) << "a file that is not ours is left alone";

  // Or a bring-up finds it first and still knows the original.
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << leftBehind;
  auto next = openDnsConfig();
  ASSERT_FALSE(next->set(1, {parseAddress("10.8.0.9").value}));
  EXPECT_EQ(readFile("/etc/resolv.conf").find("10.8.0.1"), std::string::npos);
  next->restore();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
}

// A file rewritten in place is truncated first: a service killed in the middle of a write
// leaves it empty or cut short, and the next start still puts the original back.
TEST_F(DnsConfigTest, AWriteCutShortByAKillLosesNothing) {
  ASSERT_TRUE(entered_.ok());
  // The killed run: it sets its servers and ends without a word (no restore, no destructor).
  auto killedRun = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto dns = openDnsConfig();
      ::_exit(dns->set(1, {parseAddress("10.8.0.1").value}) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Case {
    const char* what;
    std::string leftBehind;  // what the file holds after the kill
    std::string after;       // what the next start leaves
  };
  const std::string ours = "# written by the quarlo service";
  const Case cases[] = {
      {"our text cut to nothing", "", kOriginal},
      {"our text cut short", ours.substr(0, 12), kOriginal},
      {"the original cut short on its way back", std::string(kOriginal).substr(0, 9), kOriginal},
      {"someone else's newer file", "nameserver 192.0.2.99\n", "nameserver 192.0.2.99\n"},
  };
  for (const auto& c : cases) {
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << kOriginal;
    ASSERT_TRUE(killedRun()) << c.what;
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << c.leftBehind;
    restoreLeftoverDns();
    EXPECT_EQ(readFile("/etc/resolv.conf"), c.after) << c.what;
    // The copy is gone once used or found stale: a later empty file is not "repaired" from it.
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "";
    restoreLeftoverDns();
    EXPECT_EQ(readFile("/etc/resolv.conf"), "") << c.what;
  }
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << kOriginal;
}

TEST_F(DnsConfigTest, ReplacesAPlainFileOrSymlinkAndPutsItBack) {
  ASSERT_TRUE(entered_.ok());
  // A private, empty /etc for this process only.
  ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    ~Unmount() { ::umount2("/etc", MNT_DETACH); }
  } unmount;
  std::ofstream("/etc/real-resolv.conf") << kOriginal;
  ASSERT_EQ(::symlink("real-resolv.conf", "/etc/resolv.conf"), 0);

  auto dns = openDnsConfig();
  ASSERT_FALSE(dns->set(1, {parseAddress("10.8.0.1").value}));
  struct stat st {};
  ASSERT_EQ(::lstat("/etc/resolv.conf", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "replaced by a file of its own";
  EXPECT_NE(readFile("/etc/resolv.conf").find("nameserver 10.8.0.1\n"), std::string::npos);
  EXPECT_EQ(readFile("/etc/real-resolv.conf"), kOriginal) << "the link's target is left alone";
  dns->restore();
  ASSERT_EQ(::lstat("/etc/resolv.conf", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is back";
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);

  // Killed while the link was replaced: the next run still knows it was a link.
  ASSERT_FALSE(dns->set(1, {parseAddress("10.8.0.1").value}));
  std::string leftBehind = readFile("/etc/resolv.conf");
  dns->restore();
  ASSERT_EQ(::unlink("/etc/resolv.conf"), 0);
  std::ofstream("/etc/resolv.conf") << leftBehind;
  auto next = openDnsConfig();
  ASSERT_FALSE(next->set(1, {parseAddress("10.8.0.2").value}));
  next->restore();
  ASSERT_EQ(::lstat("/etc/resolv.conf", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
  ASSERT_EQ(::unlink("/etc/resolv.conf"), 0);
  std::ofstream("/etc/resolv.conf") << leftBehind;
  restoreLeftoverDns();
  ASSERT_EQ(::lstat("/etc/resolv.conf", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the leftover of a link becomes the link again";

  // A plain file: same content and mode afterwards; a destroyed config object restores too.
  ASSERT_EQ(::unlink("/etc/resolv.conf"), 0);
  std::ofstream("/etc/resolv.conf") << kOriginal;
  ::chmod("/etc/resolv.conf", 0640);
  {
    auto scoped = openDnsConfig();
    ASSERT_FALSE(scoped->set(1, {parseAddress("10.8.0.2").value}));
    EXPECT_NE(readFile("/etc/resolv.conf").find("nameserver 10.8.0.2\n"), std::string::npos);
  }
  EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginal);
  ASSERT_EQ(::stat("/etc/resolv.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::access("/etc/.resolv.conf.quarlo", F_OK), 0) << "no temporary file left";
}

}  // namespace
}  // namespace platform
