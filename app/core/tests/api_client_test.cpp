/*
 * Drives ApiClient against real local TLS servers and checks which host gets a request, how the
 * answer is decoded and what goes out on the wire. Most tests program a failure on one of two
 * backend processes, make a blocking call through get() or post(), then compare the result with
 * the requests each backend logged. The backends and the client's preferred host outlive a single
 * test, so SetUp() puts both back to a known state first. Decoding alone is tested by calling
 * ApiClient::decode directly, and exact header bytes by a small capturing server.
 */
#include <QElapsedTimer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <gtest/gtest.h>

#include "appcore/api_client.h"
#include "devbackend_process.h"

namespace quarlo::app {
namespace {

using test::await;
using test::DevBackendProcess;

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new DevBackendProcess;
    secondary_ = new DevBackendProcess;
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }
  // The running check comes first because the control calls below need live backends, and a fatal
  // failure here skips the test body. The preference is process-wide: left at 1 by an earlier
  // test, it would send the next test's first request to the secondary. Emptied request logs let
  // the tests compare seen() with absolute counts.
  void SetUp() override {
    ASSERT_TRUE(primary_->running() && secondary_->running());
    ApiClient::resetPreferredHost();
    for (auto* b : {primary_, secondary_}) {
      b->control("/dev/fail", {{"clear_all", true}});
      b->request("POST", "/dev/requests/clear", "{}");
    }
  }

  // Limits shortened from 10 s and 20 s; the decoding does not depend on them.
  static ApiSettings settings(QString primary, QString secondary, int firstMs = 2000, int secondMs = 4000) {
    ApiSettings s;
    s.primaryHost = std::move(primary);
    s.secondaryHost = std::move(secondary);
    s.firstAttemptMs = firstMs;
    s.secondAttemptMs = secondMs;
    // Both certificates are trusted whichever hosts are passed, so a test can swap hosts or use a
    // dead one without touching trust. This reads the backends, so it needs SetUpTestSuite() to
    // have run.
    s.extraTrusted = {primary_->certificate(), secondary_->certificate()};
    return s;
  }
  // Turns the callback call into a blocking one: await supplies the reply callback and returns the
  // result given to it. The null context ties the call to no object's lifetime.
  static ApiResult get(const ApiClient& c, const QString& path) {
    return await([&](ApiClient::Reply r) { c.get(path, nullptr, r); });
  }
  static ApiResult post(const ApiClient& c, const QString& path, const Json& body) {
    return await([&](ApiClient::Reply r) { c.post(path, body, nullptr, r); });
  }

  static inline DevBackendProcess* primary_ = nullptr;
  static inline DevBackendProcess* secondary_ = nullptr;
};

TEST_F(ApiClientTest, SecondaryAnswersWhenPrimaryIsDownAndIsTriedFirstAfterwards) {
  ApiClient failingOver("", settings(test::deadHost(), secondary_->host()));
  const auto r = get(failingOver, "/vb/login/pow");
  ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
  EXPECT_TRUE(r.value.contains("token"));
  EXPECT_EQ(ApiClient::preferredHost(), 1);

  // The preference is process-wide: another client with a working primary still goes to the
  // secondary first.
  ApiClient other("", settings(primary_->host(), secondary_->host()));
  ASSERT_TRUE(get(other, "/vb/login/pow").ok());
  EXPECT_EQ(primary_->seen("/vb/login/pow").size(), 0u);
  // One request came from failingOver and one from other; the third call below is made after this
  // count.
  EXPECT_EQ(secondary_->seen("/vb/login/pow").size(), 2u);

  // An error answer is still an answer: the secondary stays preferred.
  secondary_->control("/dev/fail", {{"path", "/vb/login/pow"}, {"status", 500}, {"body", "{}"}});
  const auto failed = get(other, "/vb/login/pow");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->message, "ошибка");
  EXPECT_EQ(failed.error->status, 500);
  EXPECT_EQ(ApiClient::preferredHost(), 1);
  EXPECT_EQ(primary_->seen("/vb/login/pow").size(), 0u);
}

TEST_F(ApiClientTest, AnswersAreDecodedByTheRules) {
  // One programmed answer and its expected decoding. The status serves twice, as what the backend
  // sends and as what the error must report; message is compared only for rows that must fail.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    bool ok;
    QString message;
  };
  const Case cases[] = {
      {"500 without error", 500, "{}", "application/json", false, "ошибка"},
      {"500 with error", 500, R"({"error":"Сервер занят"})", "application/json", false, "Сервер занят"},
      {"200 with error", 200, R"({"error":"Код устарел"})", "application/json", false, "Код устарел"},
      {"200 with a number as error", 200, R"({"error":42})", "application/json", false, "42"},
      {"200 with null error", 200, R"({"error":null,"ticket":3})", "application/json", true, ""},
      {"401", 401, R"({"error":"Войдите снова"})", "application/json", false, "Войдите снова"},
      {"200 array", 200, "[1,2]", "application/json", false, "Сервер ответил непонятно"},
      {"200 html", 200, "<html><body>Вход в сеть</body></html>", "text/html", false, "Сервер ответил непонятно"},
      {"404 html", 404, "<html></html>", "text/html", false, "Сервер ответил непонятно"},
      {"204 empty", 204, "", "text/plain", false, "Сервер ответил непонятно"},
  };
  ApiClient client("", settings(primary_->host(), secondary_->host()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->control("/dev/fail", {{"path", "/vb/api/x"}, {"status", c.status}, {"body", c.body}, {"content_type", c.contentType}});
    const auto r = get(client, "/vb/api/x");
    EXPECT_EQ(r.ok(), c.ok);
    // EXPECT_EQ does not stop the test, so a row that succeeds unexpectedly gets here without an
    // error to read; the second condition keeps it from being dereferenced.
    if (!c.ok && r.error) {
      EXPECT_EQ(r.error->message, c.message) << r.error->message.toStdString();
      EXPECT_EQ(r.error->status, c.status);
    }
  }
  // Even the 500 and 404 rows count as answers from the primary, so none of them may move the
  // preference or cause a second attempt on the secondary.
  EXPECT_EQ(ApiClient::preferredHost(), 0);
  EXPECT_EQ(secondary_->seen("/vb/api/x").size(), 0u);
}

TEST(ApiDecodeTest, MalformedUtf8IsUnreadable) {
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, while the JSON around them is well
  // formed, so the encoding alone makes this body unreadable. The error still carries the HTTP
  // status, unlike a failed connection, which reports 0.
  const auto r = ApiClient::decode(200, QByteArray("{\"a\":\"\xff\xfe\"}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Сервер ответил непонятно");
  EXPECT_EQ(r.error->status, 200);
  const auto fine = ApiClient::decode(200, QByteArray("{\"a\":\"привет\"}"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value["a"], "привет");
}

TEST(ApiDecodeTest, AnswerNestedTooDeepIsUnreadable) {
  // Written out again and converted for the screens recursively, such an answer would run
  // the app off the end of its stack.
  const QByteArray deep = "{\"state\":\"ok\",\"x\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
  // The brackets are balanced, so depth is the only reason to refuse the body. With 500 a readable
  // object without an error member would give "ошибка"; getting the unreadable message instead
  // shows that the depth limit applies to error answers too.
  for (int status : {200, 500}) {
    const auto r = ApiClient::decode(status, deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message, "Сервер ответил непонятно");
    EXPECT_EQ(r.error->status, status);
  }
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(ApiClient::decode(200, "{\"a\":\"" + QByteArray(1000, '[') + "\\\"\"}").ok());
}

TEST_F(ApiClientTest, AttemptThatStallsAfterItsHeadersEndsAtItsLimit) {
  // Headers come at once, the body only after 12 s: far past both shortened limits, so an
  // answer before then means the stalled attempt was cut off at its limit.
  const Json stall = {{"path", "/vb/login/pow"}, {"status", 200}, {"body", "{}"}, {"stall_ms", 12000}};
  primary_->control("/dev/fail", stall);
  ApiClient client("", settings(primary_->host(), secondary_->host(), 1000, 2500));
  QElapsedTimer clock;
  clock.start();
  const auto r = get(client, "/vb/login/pow");
  ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
  // The primary is given up after 1000 ms and the secondary then answers. Even both limits
  // together, 3.5 s, stay well below 9 s, which in turn is below the 12 s stall.
  EXPECT_LT(clock.elapsed(), 9000);
  EXPECT_EQ(ApiClient::preferredHost(), 1);

  // Now both hosts stall, so both attempts run into their limits. Although headers with status 200
  // arrived, an unfinished answer counts as none and the error reports status 0.
  secondary_->control("/dev/fail", stall);
  clock.restart();
  const auto none = get(client, "/vb/login/pow");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->message, "Нет связи с сервером");
  EXPECT_EQ(none.error->status, 0);
  EXPECT_LT(clock.elapsed(), 9000);
}

TEST_F(ApiClientTest, NoHostAnswering) {
  ApiClient client("tok", settings(test::deadHost(), test::deadHost()));
  const auto r = post(client, "/vb/api/app", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Нет связи с сервером");
  EXPECT_EQ(r.error->status, 0);
  // The preference moves only to a host that answered; with both dead it stays on the primary.
  EXPECT_EQ(ApiClient::preferredHost(), 0);
}

TEST_F(ApiClientTest, RedirectToAnotherHostIsNotFollowed) {
  // The session header must not travel to a host the client was not pointed at.
  primary_->control("/dev/fail", {{"path", "/vb/api/me"}, {"status", 302}, {"body", ""}, {"content_type", "text/plain"},
                                  {"headers", {{"Location", "https://" + secondary_->host().toStdString() + "/vb/api/me"}}}});
  ApiClient client("secret-session", settings(primary_->host(), secondary_->host()));
  const auto r = get(client, "/vb/api/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Сервер ответил непонятно");
  EXPECT_EQ(r.error->status, 302);
  // Zero requests here rule out two things: following the Location header, and treating the 302 as
  // a failed attempt that falls back to the secondary.
  EXPECT_EQ(secondary_->seen("/vb/api/me").size(), 0u);
}

// Without the extra certificates the TLS handshake with the primary fails, so no HTTP request is
// sent and its log stays empty. The dead secondary keeps the fallback from turning this into a
// success.
TEST_F(ApiClientTest, UntrustedCertificateIsNoAnswer) {
  ApiSettings s = settings(primary_->host(), test::deadHost());
  s.extraTrusted.clear();
  const auto r = get(ApiClient("", s), "/vb/login/pow");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->status, 0);
  EXPECT_EQ(primary_->seen("/vb/login/pow").size(), 0u);
}

// A TLS server that keeps each request's raw bytes: the header lines exactly as the client
// wrote them, which an HTTP library on the server side would normalise (it drops empty ones).
class RawCaptureServer {
 public:
  // Port 0 lets the system choose a free port, which host() reads back once listening has begun.
  // The key is loaded as an EC key, so makeCertificate has to produce one. The loop takes
  // connections until the queue is empty and nextPendingConnection() returns null.
  RawCaptureServer() {
    const auto pem = test::makeCertificate(dir_.path(), "raw-capture");
    certificate = QSslCertificate::fromPath(pem.cert).value(0);
    QFile keyFile(pem.key);
    keyFile.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    server_.setSslConfiguration(tls);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
      while (auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection())) serve(socket);
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }
  QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }

  QSslCertificate certificate;
  // Whole requests, head and body together, in the order they were completed.
  QList<QByteArray> requests;

 private:
  // Collects one request, which may arrive over several readyRead signals, so the buffer is shared
  // with the handler and lives as long as it does. The socket deletes itself after disconnecting.
  void serve(QSslSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      // A request is complete once the head, the 4 bytes of the blank line and the body are in.
      // For a body of "{}" that means end + 4 + 2 bytes; a GET without Content-Length is complete
      // at the blank line. Splitting at '\n' leaves a '\r' on each line, which trimmed() removes
      // from the number.
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      qsizetype length = 0;
      for (const QByteArray& line : buffer->left(end).split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      if (buffer->size() < end + 4 + length) return;
      requests << *buffer;
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      socket->disconnectFromHost();
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  }

  QTemporaryDir dir_;
  QSslServer server_;
};

TEST_F(ApiClientTest, RequestsCarryTheSessionAndTheContentType) {
  RawCaptureServer raw;
  ApiSettings s = settings(raw.host(), test::deadHost());
  s.extraTrusted = {raw.certificate};
  ASSERT_TRUE(get(ApiClient("", s), "/vb/login/pow").ok());
  Json body;  // members go out in the order they were put in
  body["install"] = "i";
  body["model"] = "Windows · 10";
  body["ver"] = "1.1.24";
  ASSERT_TRUE(post(ApiClient("t0ken", s), "/vb/api/app", body).ok());
  ASSERT_TRUE(post(ApiClient("", s), "/vb/login/start", Json::object()).ok());
  ASSERT_EQ(raw.requests.size(), 3);

  const QByteArray& pow = raw.requests[0];
  EXPECT_TRUE(pow.startsWith("GET /vb/login/pow HTTP/1.1\r\n")) << pow.toStdString();
  // An empty session is still sent as a header with no value. The space after the colon is
  // optional here, since either form means the same.
  EXPECT_TRUE(QRegularExpression("\r\nx-session: ?\r\n", QRegularExpression::CaseInsensitiveOption).match(QString::fromUtf8(pow)).hasMatch())
      << pow.toStdString();
  EXPECT_TRUE(pow.contains("\r\ncontent-type: application/json\r\n")) << pow.toStdString();
  EXPECT_TRUE(pow.endsWith("\r\n\r\n"));

  const QByteArray& app = raw.requests[1];
  EXPECT_TRUE(app.startsWith("POST /vb/api/app HTTP/1.1\r\n"));
  EXPECT_TRUE(app.contains("\r\nx-session: t0ken\r\n")) << app.toStdString();
  EXPECT_TRUE(app.contains("\r\ncontent-type: application/json; charset=utf-8\r\n")) << app.toStdString();
  // Comparing the bytes right after the blank line pins the member order, the compact form without
  // spaces, and "·" sent as plain UTF-8 rather than as an escape.
  EXPECT_TRUE(app.endsWith("\r\n\r\n{\"install\":\"i\",\"model\":\"Windows · 10\",\"ver\":\"1.1.24\"}")) << app.toStdString();

  const QByteArray& start = raw.requests[2];
  EXPECT_TRUE(start.endsWith("\r\n\r\n{}")) << start.toStdString();
}

TEST_F(ApiClientTest, EveryCallUsesAConnectionOfItsOwn) {
  ApiClient client("", settings(primary_->host(), secondary_->host()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(client, "/vb/login/pow").ok());
  const Json seen = primary_->seen("/vb/login/pow");
  ASSERT_EQ(seen.size(), 3u);
  // A kept-alive connection would show the same client port twice in a row. Only neighbours are
  // compared.
  EXPECT_NE(seen[0]["remote_port"], seen[1]["remote_port"]);
  EXPECT_NE(seen[1]["remote_port"], seen[2]["remote_port"]);
}

TEST_F(ApiClientTest, CallIsDroppedWithItsContext) {
  primary_->control("/dev/fail", {{"path", "/vb/login/pow"}, {"status", 200}, {"body", "{}"}, {"stall_ms", 1000}});
  ApiClient client("", settings(primary_->host(), secondary_->host()));
  bool answered = false;
  {
    QObject screen;
    client.get("/vb/login/pow", &screen, [&](ApiResult) { answered = true; });
    test::spin(100);
  }
  // The stalled answer is due after 1000 ms, inside the 2000 ms first limit. Waiting 100 + 1500 ms
  // passes that moment, so a callback that had survived its context would have fired by now.
  test::spin(1500);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace quarlo::app
