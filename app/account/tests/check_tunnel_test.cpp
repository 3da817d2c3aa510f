// Row 4 of the connection check through a real tunnel. The test program's own network
// namespace is the client: the real service runs in it, the real libkiv.so talks to it, and
// the page's controller reads the real status. Behind a gateway namespace a quarlo-wg peer
// carries the tunnel, and devbackend runs behind that peer, on its tunnel address, counting
// the tunnel's addresses as its tunnel sources:
//
//   this program (client)           outside (gateway)                peer (quarlo-wg)
//   eth0 10.50.0.2 ──────────────── o0 10.50.0.1  o1 10.70.0.1 ───── eth0 10.70.0.2:51820
//   quarlo 10.8.0.2 ═════════════════════ tunnel ══════════════════════ 10.8.0.1 devbackend
//   lo: a devbackend outside the tunnel, the connectivity server
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "appcore/kiv_library.h"
#include "check_scene.h"
#include "check_world.h"
#include "netns.h"
#include "test_support.h"

namespace quarlo::account::testing {
namespace {

using platform::testing::Netns;
using platform::testing::sh;
using platform::testing::shOut;
using platform::testing::trimmed;
using S = CheckStatus;

// The World is built once for the suite and keeps its processes between tests, while each test
// gets a new connectivity server, library object and scene. A test must therefore leave the tunnel
// down, which TearDown() sees to.
class CheckThroughTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // Everything the suite's tests share; made once, taken down in reverse.
  struct World {
    // Steps here use EXPECT, so a failure is recorded and building goes on; SetUp() later stops
    // each test if a backend isn't running. The order matters: links, then the tunnel device and
    // its address, then the backend bound to that address.
    World() {
      EXPECT_TRUE(dir.isValid());
      ::setenv("QUARLO_PIPE", dir.filePath("q.sock").toUtf8().constData(), 1);
      const std::string steps[] = {
          "ip link add eth0 type veth peer name o0 netns " + outside.name(),
          "ip link add o1 netns " + outside.name() + " type veth peer name eth0 netns " + peer.name(),
          "sh -c 'ip addr add 10.50.0.2/24 dev eth0 && ip link set eth0 up && "
          "ip route add default via 10.50.0.1 metric 100'",
          "ip netns exec " + outside.name() + " sh -c 'ip addr add 10.50.0.1/24 dev o0 && ip link set o0 up && "
              "ip addr add 10.70.0.1/24 dev o1 && ip link set o1 up && sysctl -qw net.ipv4.ip_forward=1'",
          "ip netns exec " + peer.name() + " sh -c 'ip addr add 10.70.0.2/24 dev eth0 && ip link set eth0 up && "
              "ip route add default via 10.70.0.1'",
      };
      for (const std::string& step : steps) EXPECT_EQ(sh(step), 0) << step;

      // Keys are crossed: the client's private key goes into conf() and its public key to the
      // peer, and the server's pair the other way round.
      const auto client = platform::testing::wgKeyPair(), server = platform::testing::wgKeyPair();
      clientPriv = client.priv;
      serverPub = server.pub;
      const QString keyFile = dir.filePath("server.key");
      {
        // The inner block closes the file, so the key is written out before "wg set" reads it.
        QFile f(keyFile);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(server.priv + "\n"));
      }
      wg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      wg.start("ip", {"netns", "exec", QString::fromStdString(peer.name()), QUARLO_WG_BINARY, "-f",
                      QString::fromStdString(device)});
      EXPECT_TRUE(wg.waitForStarted(5000));
      // A started process is not enough: "wg set" needs both the interface and the control socket,
      // which appear some time later.
      EXPECT_TRUE(look::testing::waitUntil([&] {
        return peer.run("ip link show " + device + " >/dev/null 2>&1") == 0 &&
               QFile::exists(QString::fromStdString("/var/run/wireguard/" + device + ".sock"));
      }, 10000));
      EXPECT_EQ(peer.run("wg set " + device + " private-key " + keyFile.toStdString() +
                         " listen-port 51820 peer " + client.pub + " allowed-ips 10.8.0.2/32"), 0);
      EXPECT_EQ(peer.run("sh -c 'ip addr add 10.8.0.1/24 dev " + device + " && ip link set " + device + " up'"), 0);
      behind = std::make_unique<DevBackendProcess>(QStringList{"--tunnel-source", "10.8.0.0/24"},
                                                   QStringLiteral("10.8.0.1"), QString::fromStdString(peer.name()));
      beside = std::make_unique<DevBackendProcess>(QStringList{"--tunnel-source", "10.8.0.0/24"});

      QDir().mkpath(dir.filePath("state"));
      // Copies this process's environment, so QUARLO_PIPE, set above, reaches the service as well;
      // only STATE_DIRECTORY is added for the service alone.
      auto env = QProcessEnvironment::systemEnvironment();
      env.insert("STATE_DIRECTORY", dir.filePath("state"));
      service.setProcessEnvironment(env);
      service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      service.start(QUARLO_SERVICE_BINARY, {"run"});
      EXPECT_TRUE(service.waitForStarted(5000));
      EXPECT_TRUE(look::testing::waitUntil([&] { return QFile::exists(dir.filePath("q.sock")); }, 10000));
    }
    // The service stops first, while the device and peer it talks to still exist, and the backend
    // on the tunnel address goes before the process that carries that address. Each process is
    // asked to end, killed after a time limit, then waited for.
    ~World() {
      service.terminate();
      if (!service.waitForFinished(10000)) service.kill();
      service.waitForFinished(5000);
      behind.reset();
      beside.reset();
      wg.terminate();
      if (!wg.waitForFinished(5000)) wg.kill();
      wg.waitForFinished(5000);
      ::unlink(("/var/run/wireguard/" + device + ".sock").c_str());
      // Deleting one end of a veth pair removes the other, so o0 goes with it.
      sh("ip link del eth0 2>/dev/null");
      ::unsetenv("QUARLO_PIPE");
    }
    QString conf() const {
      return QString::fromStdString("[Interface]\nPrivateKey = " + clientPriv +
                                    "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + serverPub +
                                    "\nEndpoint = 10.70.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    }

    QTemporaryDir dir;
    Netns outside{"qko"};
    Netns peer{"qkp"};
    // The socket path is shared by all network namespaces, so the pid keeps simultaneous runs
    // apart. "qkw" plus a seven-digit pid is 10 characters, within Linux's limit of 15 for
    // interface names.
    std::string device = "qkw" + std::to_string(::getpid());
    std::string clientPriv, serverPub;
    QProcess wg;
    QProcess service;
    std::unique_ptr<DevBackendProcess> behind, beside;
  };

  void SetUp() override {
    ASSERT_TRUE(world_->behind->running()) << world_->behind->output().toStdString();
    ASSERT_TRUE(world_->beside->running()) << world_->beside->output().toStdString();
    app::ApiClient::resetPreferredHost();
  }
  // Runs after a failed assertion too, so the next test doesn't start with this one's tunnel.
  void TearDown() override { kiv_->off(); }

  // The tunnel up through the real library and service, to its first handshake.
  void tunnelUp() {
    const auto up = kiv_->on(world_->conf().toStdString(), "", "");
    ASSERT_TRUE(up.ok()) << up.error.text;
    // A successful on() doesn't yet mean a handshake. The key must be present and its value not 0;
    // without the first condition, a status that lacks the key would pass.
    ASSERT_TRUE(look::testing::waitUntil([&] {
      const auto status = kiv_->get();
      return status.ok() && status.value.find("last_handshake_time_sec=") != std::string::npos &&
             status.value.find("last_handshake_time_sec=0\n") == std::string::npos;
    }, 20000)) << "no handshake";
  }

  app::ApiSettings settingsFor(DevBackendProcess& backend) {
    app::ApiSettings api = backendSettings(backend);
    // Name lookup and the connectivity request both stay on this machine, so the check needs no
    // internet access.
    api.connectivity.lookupName = QStringLiteral("localhost");
    api.connectivity.url = QUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(server_.port()));
    return api;
  }

  // The check opened with the real library, on the wall time the tunnel's handshakes count in.
  void runCheck(DevBackendProcess& backend, CheckScene*& out) {
    const QString token = signIn(backend);
    ASSERT_FALSE(token.isEmpty()) << "no sign-in at " << backend.host().toStdString();
    scene_ = std::make_unique<CheckScene>(settingsFor(backend), token, true, QSize(1100, 720), kiv_);
    scene_->clock().setSeconds(QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(scene_->open());
    ASSERT_TRUE(scene_->finish(30000));
    // Set only after every assertion above has passed. A failed ASSERT leaves this helper but not
    // the test, so the tests check the pointer for null themselves.
    out = scene_.get();
  }

  inline static World* world_ = nullptr;
  ConnectivityServer server_;
  std::shared_ptr<app::KivLibrary> kiv_ = std::make_shared<app::KivLibrary>();
  std::unique_ptr<CheckScene> scene_;
};

TEST_F(CheckThroughTunnel, TheBackendBehindThePeerSeesTheTrafficComeThroughTheTunnel) {
  tunnelUp();
  CheckScene* scene = nullptr;
  runCheck(*world_->behind, scene);
  ASSERT_TRUE(scene);
  const ConnectionCheckModel* m = scene->model();
  expectEverythingInOrder(m);
}

TEST_F(CheckThroughTunnel, ABackendReachedBesideTheTunnelSeesItPassTheTunnel) {
  tunnelUp();
  CheckScene* scene = nullptr;
  runCheck(*world_->beside, scene);
  ASSERT_TRUE(scene);
  const ConnectionCheckModel* m = scene->model();
  expectRow(m, 3, S::ok, "Работает");
  expectRow(m, 4, S::bad, "Трафик идёт мимо защиты. Переподключитесь");
  EXPECT_EQ(m->verdict(), "Нашлась проблема. Отправьте отчёт, поддержка увидит подробности.");
}

}  // namespace
}  // namespace quarlo::account::testing
