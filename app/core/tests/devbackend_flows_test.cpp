// The development backend's sign-in, account and support flows, spoken through ApiClient the
// way the app speaks them.
#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include "appcore/api_client.h"
#include "devbackend_process.h"

namespace quarlo::app {
namespace {

using test::await;
using test::DevBackendProcess;

// Starts the development backend as a process of its own and talks to it over HTTPS. Calls the app
// would make go through ApiClient, while requests under /dev/ play the person who confirms a
// sign-in or the operator who changes an account or orders a failure. Codes and links that a
// person would receive are read from the backend's log. The fixture's tests share one backend and
// its state, so they sign in under their own user names and use their own installation names.
// Tests that need other command-line arguments start another process.
constexpr int kPowBits = 10;

// The peer every device is pointed at.
const char* kPeer = R"({
  "public_key": "TAV0+SxTdTalIaHD5UeJq7XjpE5PCKDIGPaXR6/RvBg=",
  "endpoint": "10.7.0.1:51820",
  "dns": ["10.66.0.1"], "dns_ads": ["10.66.0.53"],
  "ports": [51821, 51822],
  "fb": {"host": "10.7.0.1", "port": 8443, "pub": "k", "sid": "", "sni": "example.org", "id": "u"},
  "hint": "fb",
  "servers": [{"n": 1, "ms": 42}, {"n": 2, "endpoint": "10.7.0.2:51820"}]
})";

// Counts the zero bits at the front of the digest: 8 for each leading zero byte, then those above
// the highest set bit of the first other byte. A digest starting 00 1F gives 8 + 3 = 11.
int zeroBits(const QByteArray& digest) {
  int bits = 0;
  for (unsigned char c : digest) {
    if (c == 0) {
      bits += 8;
      continue;
    }
    for (int mask = 0x80; mask && !(c & mask); mask >>= 1) ++bits;
    break;
  }
  return bits;
}

// Tries 0, 1, 2 and so on after the token and a colon until the SHA-256 digest starts with enough
// zero bits. With 10 bits about one number in 1024 fits, so it ends quickly. There is no upper
// limit: each further bit doubles the expected work.
QString solve(const QString& token, int bits) {
  for (qint64 j = 0;; ++j) {
    const QByteArray digest = QCryptographicHash::hash((token + ":" + QString::number(j)).toUtf8(), QCryptographicHash::Sha256);
    if (zeroBits(digest) >= bits) return QString::number(j);
  }
}

class DevBackendFlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peerFile_ = new QTemporaryFile;
    peerFile_->open();
    peerFile_->write(kPeer);
    // The backend opens the file by name from another process, so the text must have left this
    // process's buffer before the start below.
    peerFile_->flush();
    // Requests from loopback count as coming through the tunnel here.
    backend_ = new DevBackendProcess({"--peer", peerFile_->fileName(), "--pow-bits", QString::number(kPowBits),
                                      "--tunnel-source", "127.0.0.0/8", "--max-devices", "2"});
  }
  static void TearDownTestSuite() {
    // The backend goes first, because deleting the QTemporaryFile also removes the file the
    // backend was given.
    delete backend_;
    delete peerFile_;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, so a backend that did not start shows its own
    // output instead of a row of failed calls.
    ASSERT_TRUE(backend_->running()) << backend_->output().toStdString();
    // The preferred host is static and not tied to one client, so a choice made in one test would
    // otherwise carry over into the next.
    ApiClient::resetPreferredHost();
  }

  // A client for the shared backend; an empty token stands for someone not signed in. The second
  // host is a dead one, so an answer can only come from the backend, whose certificate has to be
  // added to the trusted ones.
  static ApiClient client(const QString& token = {}) {
    ApiSettings s;
    s.primaryHost = backend_->host();
    s.secondaryHost = test::deadHost();
    s.extraTrusted = {backend_->certificate()};
    return ApiClient(token, s);
  }
  // This and post below turn the callback into a returned result, so one call is over before the
  // next begins. The tests rely on that order.
  static ApiResult get(const ApiClient& c, const QString& path) {
    return await([&](ApiClient::Reply r) { c.get(path, nullptr, r); });
  }
  static ApiResult post(const ApiClient& c, const QString& path, const Json& body = Json::object()) {
    return await([&](ApiClient::Reply r) { c.post(path, body, nullptr, r); });
  }
  // The install value tells one installation from another, and asking again with the same one
  // keeps its device. A name picks an existing device to take over. Without one the member is left
  // out altogether, not sent as null.
  static Json appBody(const QString& install, const char* name = nullptr) {
    Json b;
    b["install"] = install.toStdString();
    b["model"] = "Windows · 10.0.19045";
    if (name) b["name"] = name;
    b["ver"] = "1.1.24";
    b["os"] = "windows";
    b["dv"] = "";
    return b;
  }
  // Goes through the whole messenger sign-in: start, confirm as the person would, then fetch the
  // token. The check runs just once after the confirmation, because the token is handed out a
  // single time. Returns an empty string if no token came. The user name goes into the query as it
  // is, so it has to be plain URL text.
  static QString messengerSignIn(const QString& user) {
    auto api = client();
    const auto start = post(api, "/vb/login/start");
    EXPECT_TRUE(start.ok());
    const QString nonce = QString::fromStdString(start.value.value("nonce", ""));
    backend_->request("GET", "/dev/confirm?nonce=" + nonce + "&name=" + user);
    const auto check = get(api, "/vb/login/check?nonce=" + nonce);
    EXPECT_TRUE(check.ok());
    return check.ok() && check.value["token"].is_string() ? QString::fromStdString(check.value["token"].get<std::string>()) : QString();
  }

  static inline QTemporaryFile* peerFile_ = nullptr;
  static inline DevBackendProcess* backend_ = nullptr;
};

TEST_F(DevBackendFlowsTest, MessengerSignInIsConfirmedThroughThePrintedUrl) {
  auto api = client();
  const auto start = post(api, "/vb/login/start");
  ASSERT_TRUE(start.ok());
  const QString nonce = QString::fromStdString(start.value["nonce"].get<std::string>());
  EXPECT_TRUE(start.value["link"].get<std::string>().find(nonce.toStdString()) != std::string::npos);

  // Waiting is not an error: the call succeeds with a null token, which the app can tell from the
  // 410 of an attempt that is over.
  const auto pending = get(api, "/vb/login/check?nonce=" + nonce);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending.value["token"].is_null());

  // What a person does: open the URL the backend printed.
  const QString url = backend_->awaitLog("confirm by opening (https://\\S+nonce=" + nonce + ")");
  ASSERT_FALSE(url.isEmpty());
  // Only the path and query of the printed URL are used; the request itself goes to the backend
  // this fixture started.
  const auto opened = backend_->request("GET", QUrl(url).path() + "?" + QUrl(url).query());
  EXPECT_EQ(opened.status, 200);

  const auto confirmed = get(api, "/vb/login/check?nonce=" + nonce);
  ASSERT_TRUE(confirmed.ok());
  ASSERT_TRUE(confirmed.value["token"].is_string());
  EXPECT_FALSE(confirmed.value["token"].get<std::string>().empty());

  // One confirmation signs in once; afterwards the attempt is over.
  const auto again = get(api, "/vb/login/check?nonce=" + nonce);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->status, 410);
  EXPECT_FALSE(again.error->message.isEmpty());
  // A nonce that was never issued gets the same answer as one already used.
  EXPECT_EQ(get(api, "/vb/login/check?nonce=unknown").error->status, 410);
}

TEST_F(DevBackendFlowsTest, EmailSignInNeedsARealProofOfWorkAndTheMailedCode) {
  auto api = client();
  const auto pow = get(api, "/vb/login/pow");
  ASSERT_TRUE(pow.ok());
  const QString token = QString::fromStdString(pow.value["token"].get<std::string>());
  const int bits = pow.value["bits"].get<int>();
  // Fatal on purpose: solve has no limit, so a much larger number of bits would keep the test
  // running without end.
  ASSERT_EQ(bits, kPowBits);
  const QString nonce = solve(token, bits);

  // A nonce that misses the bits is refused (searching past the solution for one that fails).
  QString wrong = QString::number(nonce.toLongLong() + 1);
  // The next number fits by chance about once in 1024 times, and without this loop the test would
  // fail on those runs.
  while (zeroBits(QCryptographicHash::hash((token + ":" + wrong).toUtf8(), QCryptographicHash::Sha256)) >= bits) {
    wrong = QString::number(wrong.toLongLong() + 1);
  }
  const std::string email = "Anna@Example.org";
  // The wrong nonce goes first and with the same token. The right one is accepted afterwards, so a
  // refused attempt does not spend the puzzle.
  auto refused = post(api, "/vb/login/email", {{"email", email}, {"pow", {{"token", token.toStdString()}, {"nonce", wrong.toStdString()}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->status, 400);

  auto sent = post(api, "/vb/login/email", {{"email", email}, {"pow", {{"token", token.toStdString()}, {"nonce", nonce.toStdString()}}}});
  ASSERT_TRUE(sent.ok()) << sent.error->message.toStdString();
  // A solved puzzle is spent.
  EXPECT_FALSE(post(api, "/vb/login/email", {{"email", email}, {"pow", {{"token", token.toStdString()}, {"nonce", nonce.toStdString()}}}}).ok());

  const QString code = backend_->awaitLog("e-mail code for anna@example.org: (\\d{6})");
  ASSERT_EQ(code.size(), 6);
  // The real code could be 000000 itself, so the wrong one is chosen to differ from it.
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  auto bad = post(api, "/vb/login/code", {{"email", email}, {"code", wrongCode}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->message, "Неверный код");
  // One wrong try does not use up the code, and blanks around it, as left by copying, are
  // accepted.
  auto in = post(api, "/vb/login/code", {{"email", email}, {"code", " " + code.toStdString() + " "}});
  ASSERT_TRUE(in.ok()) << in.error->message.toStdString();
  const QString session = QString::fromStdString(in.value["token"].get<std::string>());

  const auto me = get(client(session), "/vb/api/me");
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me.value["channel"], "email");
  EXPECT_EQ(me.value["email"], "anna@example.org");
}

TEST_F(DevBackendFlowsTest, DeviceGetsTunnelParametersOfThePeerAndFollowsTheAccountState) {
  const QString session = messengerSignIn("state-user");
  ASSERT_FALSE(session.isEmpty());
  auto api = client(session);

  auto ok = post(api, "/vb/api/app", appBody("install-a"));
  ASSERT_TRUE(ok.ok()) << ok.error->message.toStdString();
  EXPECT_EQ(ok.value["state"], "ok");
  const std::string conf = ok.value["conf"].get<std::string>();
  EXPECT_NE(conf.find("[Interface]\nPrivateKey = "), std::string::npos) << conf;
  EXPECT_NE(conf.find("PublicKey = TAV0+SxTdTalIaHD5UeJq7XjpE5PCKDIGPaXR6/RvBg=\n"), std::string::npos);
  EXPECT_NE(conf.find("Endpoint = 10.7.0.1:51820\n"), std::string::npos);
  // Compared as parsed JSON, so spacing does not matter but the order and the number type do.
  EXPECT_EQ(ok.value["ports"], Json::parse("[51821, 51822]"));
  EXPECT_EQ(ok.value["fb"]["host"], "10.7.0.1");
  EXPECT_EQ(ok.value["hint"], "fb");
  EXPECT_TRUE(ok.value["until"].is_number_integer());
  const std::string name = ok.value["name"].get<std::string>();
  // The same installation keeps its device and key.
  EXPECT_EQ(post(api, "/vb/api/app", appBody("install-a")).value["conf"], ok.value["conf"]);

  // In these states the call itself succeeds, and the answer names the state but carries no
  // configuration. The app therefore has to look at the state before it reads conf.
  for (const char* state : {"wait", "none", "expired", "paused"}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(backend_->control("/dev/account", {{"session", session.toStdString()}, {"state", state}}).status, 200);
    const auto r = post(api, "/vb/api/app", appBody("install-a"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value["state"], state);
    EXPECT_FALSE(r.value.contains("conf"));
  }

  // Full: the account's devices are offered, and picking one gives access again.
  ASSERT_EQ(backend_->control("/dev/account", {{"session", session.toStdString()}, {"state", "full"}}).status, 200);
  const auto full = post(api, "/vb/api/app", appBody("install-a"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value["state"], "full");
  // Still one device, although install-a has asked several times by now.
  ASSERT_EQ(full.value["devices"].size(), 1u);
  EXPECT_EQ(full.value["devices"][0]["name"], name);
  EXPECT_TRUE(full.value["devices"][0].contains("label"));
  // Another installation names the listed device and takes it over. That works although the
  // account was just set to full, since no device is added.
  const auto taken = post(api, "/vb/api/app", appBody("install-b", name.c_str()));
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value["state"], "ok");
  EXPECT_EQ(taken.value["name"], name);

  // A session that is no longer valid answers 401.
  backend_->control("/dev/account", {{"session", session.toStdString()}, {"end_session", true}});
  const auto gone = post(api, "/vb/api/app", appBody("install-b"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error->status, 401);
}

TEST_F(DevBackendFlowsTest, SettingsCallsChangeTheDeviceAndItsConfiguration) {
  const QString session = messengerSignIn("settings-user");
  auto api = client(session);
  // This call has to come first: it creates the device and returns the name that the settings
  // calls below refer to.
  const auto first = post(api, "/vb/api/app", appBody("install-s"));
  ASSERT_TRUE(first.ok());
  const std::string name = first.value["name"].get<std::string>();

  // The blanks around the label are cut off, as the account data shows further down.
  ASSERT_TRUE(post(api, "/vb/api/label", {{"name", name}, {"label", "  ноутбук мамы "}}).ok());
  ASSERT_TRUE(post(api, "/vb/api/opts", {{"name", name}, {"dns", "ads"}, {"lan", true}, {"app", true}}).ok());
  // An unknown dns value refuses the whole call. It also asks for lan to be off, yet the account
  // data below still has lan on and dns "ads", so nothing of it was applied.
  const auto badMode = post(api, "/vb/api/opts", {{"name", name}, {"dns", "all"}, {"lan", false}, {"app", true}});
  // If the call succeeds by mistake there is no error to read; value_or supplies a default one
  // instead of reaching into an empty optional.
  EXPECT_EQ(badMode.error.value_or(ApiError{}).status, 400);
  // Five lines go in and two sites come out: Bank.ru is put in lower case, the empty line is
  // skipped, the address is cut down to its host, the second bank.ru is a duplicate, and the last
  // line is not a site name.
  const auto sites = post(api, "/vb/api/direct", {{"name", name}, {"sites", "Bank.ru\n\n https://gosuslugi.ru/x \nbank.ru\nне сайт"}});
  ASSERT_TRUE(sites.ok());
  EXPECT_EQ(sites.value["sites"], Json::parse(R"(["bank.ru", "gosuslugi.ru"])"));
  const auto server = post(api, "/vb/api/server", {{"n", 2}});
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(server.value["msg"].is_string());
  // The peer file lists servers 1 and 2 only, so 9 is refused, and so is a device name that is not
  // in this account.
  EXPECT_FALSE(post(api, "/vb/api/server", {{"n", 9}}).ok());
  EXPECT_FALSE(post(api, "/vb/api/label", {{"name", "not-mine"}, {"label", "x"}}).ok());

  const auto me = get(api, "/vb/api/me");
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me.value["server"], 2);
  EXPECT_EQ(me.value["bot"].is_string(), true);
  EXPECT_EQ(me.value["servers"].size(), 2u);
  const Json conf = me.value["subs"][0]["confs"][0];
  EXPECT_EQ(conf["name"], name);
  EXPECT_EQ(conf["label"], "ноутбук мамы");
  EXPECT_EQ(conf["opts"]["dns"], "ads");
  EXPECT_EQ(conf["opts"]["lan"], true);
  EXPECT_EQ(conf["opts"]["direct"], Json::parse(R"(["bank.ru", "gosuslugi.ru"])"));

  // The settings reach the device only when it asks for its configuration again. The DNS line then
  // holds the dns_ads address of the peer file, and the endpoint is the one given there for server
  // 2.
  const auto after = post(api, "/vb/api/app", appBody("install-s"));
  ASSERT_TRUE(after.ok());
  const std::string text = after.value["conf"].get<std::string>();
  EXPECT_NE(text.find("DNS = 10.66.0.53\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Endpoint = 10.7.0.2:51820\n"), std::string::npos) << text;
  EXPECT_EQ(after.value["direct"]["nets"], Json::parse(R"(["bank.ru", "gosuslugi.ru"])"));
  // The value v differs once the list of sites has changed, so comparing it is enough to notice a
  // new list.
  EXPECT_NE(after.value["direct"]["v"], first.value["direct"]["v"]);

  const auto link = post(api, "/vb/api/weblink", {{"to", "plans"}});
  ASSERT_TRUE(link.ok());
  EXPECT_NE(link.value["url"].get<std::string>().find("/lk"), std::string::npos);
}

TEST_F(DevBackendFlowsTest, SupportCheckInvitationAndSignOut) {
  const QString session = messengerSignIn("support-user");
  auto api = client(session);
  ASSERT_TRUE(post(api, "/vb/api/app", appBody("install-h")).ok());

  const auto check = get(api, "/vb/api/check");
  ASSERT_TRUE(check.ok());
  EXPECT_FALSE(check.value["active"].empty());
  EXPECT_EQ(check.value["via"], "vpn");

  const std::string diag = "приложение 1.1.24 (1002), windows, pc\nне подключено";
  const auto ticket = post(api, "/vb/api/support", {{"text", "не открываются каналы"}, {"app", true}, {"diag", diag}});
  ASSERT_TRUE(ticket.ok());
  ASSERT_TRUE(ticket.value.contains("ticket"));
  // A text of nothing but blanks counts as empty, even with diagnostics attached.
  EXPECT_FALSE(post(api, "/vb/api/support", {{"text", "   "}, {"app", true}, {"diag", diag}}).ok());
  const Json state = backend_->request("GET", "/dev/state").json();
  bool found = false;
  // The ticket is found by its id, and then both texts have to match in full, including the line
  // break and the Cyrillic letters.
  for (const auto& t : state["tickets"])
    if (t["ticket"] == ticket.value["ticket"]) found = t["diag"] == diag && t["text"] == "не открываются каналы";
  EXPECT_TRUE(found);

  // Json::array makes res a list outright, so the braces inside are read as its single object.
  ASSERT_TRUE(post(api, "/vb/api/probe", {{"os", "windows"}, {"res", Json::array({{{"id", "a"}, {"tcp", 12}, {"tls", 30}}})}}).ok());

  const auto invite = post(api, "/vb/api/invite");
  ASSERT_TRUE(invite.ok());
  const std::string code = invite.value["code"].get<std::string>();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_TRUE(invite.value["link"].is_string());
  // The client has no token here: the invitation code alone signs the relative in.
  const auto relative = post(client(), "/vb/login/invite", {{"code", code}});
  ASSERT_TRUE(relative.ok()) << relative.error->message.toStdString();
  const auto relativeMe = get(client(QString::fromStdString(relative.value["token"].get<std::string>())), "/vb/api/me");
  EXPECT_EQ(relativeMe.value["family"], true);
  // One use only.
  EXPECT_FALSE(post(client(), "/vb/login/invite", {{"code", code}}).ok());

  ASSERT_TRUE(post(api, "/vb/logout").ok());
  // The client still sends the old token, so the 401 shows that the session ended in the backend
  // and was not just forgotten by the app.
  const auto after = get(api, "/vb/api/me");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error->status, 401);
}

TEST_F(DevBackendFlowsTest, RequestsFromOutsideTheTunnelNetsAreDirect) {
  // Needs a process of its own, since the tunnel nets are set on the command line. The option may
  // be repeated, here with an IPv4 and an IPv6 net, and loopback lies in neither.
  DevBackendProcess other({"--tunnel-source", "10.66.0.0/24", "--tunnel-source", "fd00::/8"});
  ASSERT_TRUE(other.running());
  auto start = other.control("/vb/login/start", Json::object()).json();
  const QString nonce = QString::fromStdString(start.value("nonce", ""));
  // The confirmation is sent as a POST here, while the sign-in helper uses GET; both are accepted.
  other.request("POST", "/dev/confirm?nonce=" + nonce, "{}");
  const Json check = other.request("GET", "/vb/login/check?nonce=" + nonce).json();
  ASSERT_TRUE(check["token"].is_string());
  ApiSettings s;
  s.primaryHost = other.host();
  s.extraTrusted = {other.certificate()};
  const auto r = get(ApiClient(QString::fromStdString(check["token"].get<std::string>()), s), "/vb/api/check");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value["via"], "direct");
  EXPECT_EQ(r.value["ip"], "127.0.0.1");
}

TEST_F(DevBackendFlowsTest, RequestLogHasTheBodiesAlsoOfOrderedFailuresAndTheConnectionStaysUsable) {
  // The failure is ordered for two requests, which matches the two probe rows in the table below.
  ASSERT_EQ(backend_->control("/dev/fail", {{"path", "/vb/api/probe"}, {"status", 503}, {"times", 2}}).status, 200);
  ASSERT_EQ(backend_->control("/dev/fail", {{"path", "/vb/no-such-call"}, {"status", 502}, {"times", 1}}).status, 200);
  // One manager: the calls share a kept-alive connection, so a body left unread by a failure
  // would be taken for the next request.
  QNetworkAccessManager manager;
  // These requests bypass ApiClient, so the backend's certificate has to be added to the TLS
  // settings by hand.
  auto tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates({backend_->certificate()});
  // The rows have to run in this order to use up the ordered failures: 503 twice, 502 once, then a
  // normal call that is refused with 400 because it has no proof of work. The mark makes each body
  // different, so a log entry can be matched to its row.
  const struct {
    const char* path;
    std::string body;
    int status;
  } calls[] = {
      {"/vb/api/probe", R"({"os":"windows","res":[],"mark":"first"})", 503},
      {"/vb/api/probe", R"({"os":"windows","res":[],"mark":"second"})", 503},
      {"/vb/no-such-call", R"({"mark":"unknown"})", 502},
      {"/vb/login/email", R"({"email":"log@example.org","mark":"routed"})", 400},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.body);
    QNetworkRequest req(QUrl("https://" + backend_->host() + c.path));
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(req, QByteArray::fromStdString(c.body));
    // Each reply is awaited before the next request goes out, which lets the manager use the same
    // connection again.
    ASSERT_TRUE(test::waitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
    delete reply;
    bool logged = false;
    // The log for a path holds every request made to it, so the body is looked for among them all
    // and has to match exactly.
    for (const auto& r : backend_->seen(c.path)) logged = logged || r.value("body", "") == c.body;
    EXPECT_TRUE(logged) << backend_->seen(c.path).dump();
  }
}

TEST(DevBackendCommandLineTest, ServesAGivenCertificateAndRefusesBadArguments) {
  QTemporaryDir dir;
  const auto [cert, key] = test::makeCertificate(dir.path(), "given");
  ASSERT_FALSE(QSslCertificate::fromPath(cert).isEmpty());
  {
    // The inner block ends this backend before the checks of bad arguments begin.
    DevBackendProcess given({"--cert", cert, "--key", key});
    ASSERT_TRUE(given.running()) << given.output().toStdString();
    // value(0) gives a null certificate if the file holds none, where indexing would go out of
    // range.
    EXPECT_EQ(given.certificate(), QSslCertificate::fromPath(cert).value(0));
    EXPECT_EQ(given.request("GET", "/vb/login/pow").status, 200);
  }

  QFile bad(dir.path() + "/peer.json");
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write(R"({"endpoint": "10.7.0.1:51820"})");  // no public key of the peer
  bad.close();
  // Each row has the arguments and a word the error output must contain, so the message has to
  // name the option or member at fault. Port 0 asks the system for a free port, so these rows
  // cannot fail over a port in use.
  const struct {
    QStringList args;
    const char* says;
  } refused[] = {
      {{"--listen", "127.0.0.1:0", "--peer", bad.fileName()}, "public_key"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:0", "--cert", cert}, "--key"},
      {{"--listen", "127.0.0.1:0", "--state", "broken"}, "--state"},
      {{}, "--listen"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args.join(' ').toStdString());
    QProcess p;
    p.start(QStringLiteral(QUARLO_DEVBACKEND), r.args);
    // A backend that accepted the arguments would keep on serving, and this limit of ten seconds
    // turns that into a failure.
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains(r.says));
  }
  QProcess help;
  help.start(QStringLiteral(QUARLO_DEVBACKEND), {"--help"});
  ASSERT_TRUE(help.waitForFinished(10000));
  // Help that was asked for is a success: exit code 0 and text on the standard output, where
  // refused arguments give 2 and use the error output.
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_TRUE(help.readAllStandardOutput().contains("--peer FILE"));
}

TEST_F(DevBackendFlowsTest, ReleaseDescriptionMatchesItsInstaller) {
  const auto latest = backend_->request("GET", "/app/latest.json");
  ASSERT_EQ(latest.status, 200);
  const Json windows = latest.json()["windows"];
  ASSERT_TRUE(windows["build"].is_number_integer());
  const QUrl url(QString::fromStdString(windows["url"].get<std::string>()));
  ASSERT_TRUE(url.path().startsWith("/app/"));
  // Only the path of the published URL is used, so the installer comes from this backend whatever
  // host the description names.
  const auto installer = backend_->request("GET", url.path());
  ASSERT_EQ(installer.status, 200);
  EXPECT_EQ(static_cast<qint64>(installer.body.size()), windows["size"].get<qint64>());
  EXPECT_EQ(QCryptographicHash::hash(installer.body, QCryptographicHash::Sha256).toHex().toStdString(),
            windows["sha256"].get<std::string>());

  // Resumed downloads ask for 4 MiB pieces; the server answers each with just that piece.
  const qint64 size = windows["size"].get<qint64>();
  // 4194304 is 4 MiB. A smaller installer would have no second piece to ask for.
  ASSERT_GT(size, 4194304);
  // Both ends of a range are included, so this asks for exactly 4194304 bytes.
  const auto second = backend_->request("GET", url.path(), {}, {{"Range", "bytes=4194304-8388607"}});
  EXPECT_EQ(second.status, 206);
  EXPECT_EQ(second.body, installer.body.mid(4194304));
  // The end of the range is the last byte that exists, not the one asked for. An installer of
  // 5000000 bytes would give "bytes 4194304-4999999/5000000".
  EXPECT_EQ(second.contentRange, QByteArray("bytes 4194304-") + QByteArray::number(size - 1) + "/" + QByteArray::number(size));
  // A version that is not on offer must give 404, not the current installer under another name.
  EXPECT_EQ(backend_->request("GET", "/app/quarlo-setup-0.0.1.exe").status, 404);
}

}  // namespace
}  // namespace quarlo::app
