// The whole chain for real: the controller loads libkiv.so by its name, the library talks to
// quarlo-service over its socket, and the service runs the real tunnel in a namespace of its
// own against Debian's wireguard-go:
//
//   client (the service)          outside (gateway)                  peer (wireguard-go)
//   eth0 10.50.0.2 ────────────── o0 10.50.0.1   o1 10.70.0.1 ────── eth0 10.70.0.2:51820
//   quarlo 10.8.0.2 ═══════════════════ tunnel ═══════════════════════ 10.8.0.1
//
// The test process itself stays outside the namespaces; only the socket path is shared.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appcore/connection_controller.h"
#include "appcore/kiv_library.h"
#include "loaded_store.h"
#include "netns.h"
#include "test_support.h"
#include "qt_wait.h"

namespace quarlo::app {
namespace {

using platform::testing::Netns;
using platform::testing::shOut;
using platform::testing::trimmed;
using test::waitFor;

constexpr const char* kResolv = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";

class ConnectionChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ConnectionController::setUpSince(0);
    socket_ = dir_.filePath("q.sock").toStdString();
    ::setenv("QUARLO_PIPE", socket_.c_str(), 1);  // the library reads it on every call

    clientPriv_ = trimmed(shOut("wg genkey"));
    const std::string clientPub = trimmed(shOut("echo " + clientPriv_ + " | wg pubkey"));
    const std::string serverPriv = trimmed(shOut("wg genkey"));
    serverPub_ = trimmed(shOut("echo " + serverPriv + " | wg pubkey"));
    const std::string keyFile = dir_.filePath("server.key").toStdString();
    {
      QFile f(QString::fromStdString(keyFile));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray::fromStdString(serverPriv + "\n"));
    }

    ASSERT_EQ(platform::testing::linkThroughGateway(client_, outside_, peer_), "");
    // In the foreground, so the test holds its process and ends exactly that one.
    auto wgEnv = QProcessEnvironment::systemEnvironment();
    wgEnv.insert("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
    peerServer_.setProcessEnvironment(wgEnv);
    peerServer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peerServer_.start("ip", {"netns", "exec", QString::fromStdString(peer_.name()), "wireguard-go", "-f",
                             QString::fromStdString(server_)});
    ASSERT_TRUE(peerServer_.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(wgSocket())); }, 10000));
    ASSERT_EQ(peer_.run("wg set " + server_ + " private-key " + keyFile + " listen-port 51820 peer " + clientPub +
                        " allowed-ips 10.8.0.2/32"),
              0);
    ASSERT_EQ(peer_.run("sh -c 'ip addr add 10.8.0.1/24 dev " + server_ + " && ip link set " + server_ + " up'"), 0);

    // quarlo-service run, in the client namespace, with the test's socket and data folder.
    QDir().mkpath(stateDir());
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QUARLO_PIPE", QString::fromStdString(socket_));
    env.insert("STATE_DIRECTORY", stateDir());
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.start("ip", {"netns", "exec", QString::fromStdString(client_.name()), QUARLO_SERVICE_BINARY, "run"});
    ASSERT_TRUE(service_.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(socket_)); }, 10000));
  }

  void TearDown() override {
    controller_.stop();
    EXPECT_TRUE(waitFor([&] { return controller_.callsRunning() == 0; }, 70000));
    service_.terminate();  // "ip netns exec" became the service: the signal reaches it
    if (!service_.waitForFinished(10000)) {
      service_.kill();
      service_.waitForFinished(5000);
    }
    peerServer_.terminate();
    if (!peerServer_.waitForFinished(5000)) {
      peerServer_.kill();
      peerServer_.waitForFinished(5000);
    }
    ::unlink(wgSocket().c_str());
    ::unsetenv("QUARLO_PIPE");
    ConnectionController::setUpSince(0);
  }

  QString stateDir() const { return dir_.filePath("state"); }
  // Not per namespace: the device's name keeps it apart.
  std::string wgSocket() const { return "/var/run/wireguard/" + server_ + ".sock"; }
  QString conf(const std::string& endpoint) const {
    return QString::fromStdString("[Interface]\nPrivateKey = " + clientPriv_ +
                                  "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + serverPub_ +
                                  "\nEndpoint = " + endpoint + "\nAllowedIPs = 0.0.0.0/0, ::/0\n");
  }
  nlohmann::json savedState() const {
    QFile f(stateDir() + "/state.json");
    if (!f.open(QIODevice::ReadOnly)) return nlohmann::json::object();
    return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
  }

  QTemporaryDir dir_;
  std::string socket_;
  Netns outside_{"qco"};
  Netns peer_{"qcp"};
  Netns client_{"qcc", kResolv};
  std::string server_ = "qcs" + std::to_string(::getpid());
  std::string clientPriv_, serverPub_;
  QProcess service_;
  QProcess peerServer_;
  test::LoadedStore store_;
  // Loaded by its bare name: the test program's run path names the build's library folder.
  ConnectionController controller_{std::make_shared<KivLibrary>(), *store_};
};

TEST_F(ConnectionChain, ToggleBringsTheRealTunnelUpPollsItAndTakesItDown) {
  // The stored configuration names a port nobody answers on; the remembered port is the
  // server's, so only the rewrite can make the handshake happen.
  store_->setSecureValue("conf", conf("10.70.0.2:9"));
  store_->setText("port", "51820");
  std::optional<quarlo::Result<StatusRecord>> first;
  controller_.getStatus([&](quarlo::Result<StatusRecord> r) { first = std::move(r); });
  ASSERT_TRUE(waitFor([&] { return first.has_value(); }, 20000));
  ASSERT_TRUE(first->ok()) << first->error.text;
  EXPECT_FALSE(first->value.on);
  EXPECT_EQ(first->value.err, "");
  controller_.start();
  ASSERT_TRUE(waitFor([&] { return controller_.callsRunning() == 0 && !controller_.history().isEmpty(); }));
  EXPECT_EQ(controller_.link(), Link::off);

  controller_.toggle();
  EXPECT_TRUE(controller_.busy());
  EXPECT_EQ(controller_.link(), Link::connecting);
  ASSERT_TRUE(waitFor([&] { return controller_.link() == Link::on; }, 30000))
      << "link " << controller_.linkText().toStdString() << " err " << controller_.err().toStdString();
  EXPECT_EQ(controller_.mode(), "kiv");
  EXPECT_EQ(controller_.port(), "51820");
  EXPECT_GT(ConnectionController::upSince(), 0);
  EXPECT_EQ(controller_.since(), ConnectionController::upSince());
  const std::string saved = savedState().value("conf", "");
  EXPECT_NE(saved.find("Endpoint = 10.70.0.2:51820\n"), std::string::npos) << saved;

  // Traffic through the tunnel shows up in the counters and the day's bytes.
  ASSERT_EQ(client_.run("ping -c3 -i0.2 -W2 10.8.0.1 >/dev/null 2>&1"), 0);
  ASSERT_TRUE(waitFor([&] { return controller_.rx() > 0 && controller_.tx() > 0 && controller_.dayBytes() > 0; },
                      10000));

  controller_.toggle();
  ASSERT_TRUE(waitFor([&] { return !controller_.statusOn(); }, 30000));
  EXPECT_EQ(controller_.link(), Link::off);
  EXPECT_EQ(ConnectionController::upSince(), 0);
  EXPECT_NE(client_.run("ip link show quarlo >/dev/null 2>&1"), 0) << "the adapter is gone";
}

TEST_F(ConnectionChain, ServiceErrorReachesTheScreenThroughThePoll) {
  store_->setSecureValue("conf", QStringLiteral("[Interface]\nAddress = 10.8.0.2/32\n"));
  controller_.start();
  controller_.toggle();
  // The poll right after the answer brings the error; the state reads off once busy ends.
  ASSERT_TRUE(waitFor([&] { return !controller_.err().isEmpty() && controller_.link() == Link::off; }, 30000));
  EXPECT_EQ(controller_.err(), QStringLiteral("неполный файл настроек"));
}

}  // namespace
}  // namespace quarlo::app
