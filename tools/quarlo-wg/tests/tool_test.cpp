// quarlo-wg as the tools see it: it detaches once ready, `wg` shows and sets it, --set passes
// what wg cannot, a second one on the same name is refused, and SIGTERM removes the interface
// and the socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit.h"

namespace {

using namespace wgtest;

TEST(QuarloWg, ServesWgAndCleansUpOnTerm) {
  std::string pid = std::to_string(getpid());
  std::string ns = "qwt" + pid, name = "qwt" + pid;
  std::string sock = "/var/run/wireguard/" + name + ".sock";
  sh("ip netns add " + ns);
  int st = 0;
  std::string out = sh("ip netns exec " + ns + " " QUARLO_WG_PATH " " + name, &st);
  EXPECT_EQ(st, 0) << out;
  struct stat sb {};
  EXPECT_EQ(stat(sock.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);  // only root configures the device

  KeyPair k = makeKeys();
  std::string keyFile = "/tmp/qwtkey" + pid;
  sh("umask 077; echo " + k.priv + " > " + keyFile);
  out = sh("ip netns exec " + ns + " wg set " + name + " private-key " + keyFile + " listen-port 45678", &st);
  sh("rm -f " + keyFile);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(trim(sh("ip netns exec " + ns + " wg show " + name + " listen-port")), "45678");
  EXPECT_EQ(trim(sh("ip netns exec " + ns + " wg show " + name + " public-key")), k.pub);

  // --set carries the keys wg does not know; a refused text is an error and changes nothing.
  out = sh("printf 'jc=3\\njmin=10\\njmax=20\\n' | " QUARLO_WG_PATH " --set " + name, &st);
  EXPECT_EQ(st, 0) << out;
  out = sh("printf 'jc=5\\njmin=30\\n' | " QUARLO_WG_PATH " --set " + name, &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  std::string got = askSocket(sock, "get=1\n\n");
  EXPECT_EQ(field(got, "jc"), "3") << got;
  EXPECT_EQ(field(got, "jmin"), "10");

  out = sh("ip netns exec " + ns + " " QUARLO_WG_PATH " " + name, &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("quarlo-wg:"), std::string::npos) << out;

  sh("ip netns pids " + ns + " | xargs -r kill -TERM");
  EXPECT_TRUE(eventually([&] { return stat(sock.c_str(), &sb) != 0; }, 5000));
  EXPECT_TRUE(eventually([&] { return sh("ip -n " + ns + " link show " + name).find(name + ":") == std::string::npos; }, 5000));
  sh("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns + "; rm -f " + sock);
}

}  // namespace
