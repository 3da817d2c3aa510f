// The probe's targets and its measurements against servers on loopback: one that speaks TLS
// with a certificate nobody trusts, one that takes the connection and closes it, and a port
// where nobody listens.
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "appcore/network_probe.h"
#include "qt_wait.h"
#include "tls_witness.h"

namespace quarlo::app {
namespace {

TEST(ProbeTargets, SkipsUnusableTargetsAndDefaultsSniAndPort) {
  // Each rejected entry breaks one rule: port 0 and 70000 lie outside 1 to 65535, "https" is not a
  // number, and an empty id, host or sni drops the whole entry. An sni that is absent, unlike an
  // empty one, is filled in from the host.
  const Json order = Json::parse(R"({"every": 3600, "targets": [
      {"id": "a", "host": "a.example", "port": 8443, "sni": "front.example"},
      {"id": "b", "host": "b.example"},
      {"id": "zero", "host": "z.example", "port": 0},
      {"id": "big", "host": "z.example", "port": 70000},
      {"id": "", "host": "z.example"},
      {"id": "nohost", "host": ""},
      {"id": "nosni", "host": "c.example", "sni": ""},
      "not an object",
      {"id": "top", "host": "t.example", "port": 65535},
      {"id": "word", "host": "t.example", "port": "https"}
  ]})");
  // Fields are id, host, sni, port, in the order of the input. "b" shows both defaults, its own
  // host as sni and port 443, and "top" the highest port still accepted.
  const std::vector<ProbeTarget> expected = {
      {"a", "a.example", "front.example", 8443},
      {"b", "b.example", "b.example", 443},
      {"top", "t.example", "t.example", 65535},
  };
  EXPECT_EQ(probeTargets(order), expected);
  // JSON of the wrong shape, here an object for the list and an array for the whole order, gives
  // no targets instead of an exception.
  EXPECT_TRUE(probeTargets(Json::parse(R"({"targets": {"id": "a"}})")).empty());
  EXPECT_TRUE(probeTargets(Json::array()).empty());

  EXPECT_EQ(probePeriod(order), 3600);
  EXPECT_EQ(probePeriod(Json::object()), 21600);
}

TEST(ProbeMeasure, TimesTcpAndTlsAndSendsNoData) {
  test::TlsWitness tls;
  // Takes the connection, then closes it without a word: TCP works, TLS does not.
  QTcpServer mute;
  ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&mute, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = mute.nextPendingConnection()) s->abort();
  });
  // Listening on port 0 makes the system pick a free port. Once the server is closed, that number
  // is one where connections are refused.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const int closedPort = closed.serverPort();
  closed.close();

  // The first target connects by address but asks for another name, which shows that the sni is
  // sent independently of the host. The last one also needs "localhost" resolved. Only these two
  // reach the TLS witness.
  const std::vector<ProbeTarget> targets = {
      {"tls", "127.0.0.1", "edge.example", tls.port()},
      {"plain", "127.0.0.1", "127.0.0.1", mute.serverPort()},
      {"closed", "127.0.0.1", "127.0.0.1", closedPort},
      {"named", "localhost", "localhost", tls.port()},
  };
  std::optional<Json> results;
  QObject context;
  measureTargets(targets, ProbeLimits{}, &context, [&](Json r) { results = std::move(r); });
  ASSERT_TRUE(test::waitFor([&] { return results.has_value(); }, 15000));
  // There is one result per target, in target order, failures included, so the checks below can go
  // by index.
  ASSERT_EQ(results->size(), 4u);

  const Json& ok = (*results)[0];
  EXPECT_EQ(ok["id"], "tls");
  EXPECT_TRUE(ok["tcp"].is_number_integer()) << ok.dump();
  EXPECT_TRUE(ok["tls"].is_number_integer()) << ok.dump();
  EXPECT_GE(ok["tls"].get<int>(), 0);
  EXPECT_EQ(Json::parse((*results)[1].dump())["tls"], nullptr);
  EXPECT_TRUE((*results)[1]["tcp"].is_number_integer());
  // Comparing the exact text pins the form of a failure: both keys are present and null, not left
  // out.
  EXPECT_EQ((*results)[2].dump(), R"({"id":"closed","tcp":null,"tls":null})");
  EXPECT_TRUE((*results)[3]["tls"].is_number_integer()) << (*results)[3].dump();

  // The witness saw two completed handshakes with the asked-for names and no data after them.
  ASSERT_TRUE(test::waitFor([&] { return tls.visits().size() == 2; }, 5000));
  // A set, because the two handshakes may be recorded in either order.
  std::set<std::string> names;
  for (const auto& v : tls.visits()) {
    EXPECT_TRUE(v.handshake);
    EXPECT_EQ(v.dataBytes, 0);
    names.insert(v.serverName);
  }
  EXPECT_EQ(names, (std::set<std::string>{"edge.example", "localhost"}));
}

TEST(ProbeMeasure, HandshakeThatNeverComesEndsAtItsLimit) {
  // Accepts and stays silent.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
  });
  std::optional<Json> results;
  QObject context;
  // The 4 s wait below is shorter than the first limit of 5000, so the test can pass only if the
  // second limit, 300, ends the handshake. The TCP time measured before that must survive in the
  // result.
  measureTargets({{"slow", "127.0.0.1", "slow.example", silent.serverPort()}}, ProbeLimits{5000, 300}, &context,
                 [&](Json r) { results = std::move(r); });
  ASSERT_TRUE(test::waitFor([&] { return results.has_value(); }, 4000));
  EXPECT_TRUE((*results)[0]["tcp"].is_number_integer());
  EXPECT_TRUE((*results)[0]["tls"].is_null());
}

}  // namespace
}  // namespace quarlo::app
