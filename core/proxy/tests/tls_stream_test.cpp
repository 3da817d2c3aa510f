// The TLS test mode's stream (OpenSSL) at the end of a server's data: a server that closes TCP
// after its last record without close_notify ends the stream with every byte delivered, as
// close_notify does; loopback only, openssl s_server as the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "stream.h"
#include "tls_server.h"

namespace {

using namespace proxy;

Io wait(Stream& s, Io io) {
  pollfd p{s.fd(), short(io == Io::wantWrite ? POLLOUT : POLLIN), 0};
  poll(&p, 1, 2000);
  return io;
}

TEST(TlsStream, EndWithoutCloseNotifyDeliversEverything) {
  char tmpl[] = "/tmp/quarlo-tlsstream-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto certs = tlstest::makeCerts(dir, "ec", "tls.test");
  for (const char* end : {"Q", "-www"}) {
    SCOPED_TRACE(end);
    const bool www = std::string(end) == "-www";
    tlstest::SServer server(certs, "TLS_AES_128_GCM_SHA256", www ? std::vector<std::string>{"-www"} : std::vector<std::string>{});
    platform::IpAddress lo;
    lo.family = 4;
    lo.bytes = {127, 0, 0, 1};
    auto raw = openTcp(lo, server.port(), 0);
    ASSERT_TRUE(raw.ok()) << raw.error.text;
    auto security = tlsSecurity(TlsSecurity{"tls.test", certs.ca_pem});
    ASSERT_TRUE(security.ok());
    auto secured = security.value->secure(std::move(raw.value));
    ASSERT_TRUE(secured.ok());
    Stream& s = *secured.value;
    Io io;
    for (int i = 0; i < 200 && (io = s.handshake()) != Io::ok && io != Io::failed;) {
      wait(s, io);
      ++i;
    }
    ASSERT_EQ(io, Io::ok) << s.error();
    if (www) {
      const std::string get = "GET / HTTP/1.0\r\n\r\n";
      ASSERT_EQ(s.write(reinterpret_cast<const uint8_t*>(get.data()), get.size()).status, Io::ok);
    } else {
      server.type("last-line");
    }
    std::string got;
    IoResult r;
    bool typed_end = www;
    for (int i = 0; i < 500; ++i) {
      uint8_t buf[4096];
      r = s.read(buf, sizeof buf);
      if (r.status == Io::ok) got.append(buf, buf + r.n);
      if (r.status == Io::closed || r.status == Io::failed) break;
      if (!typed_end && got.find("last-line\n") != std::string::npos) {
        server.type("Q");  // s_server ends TCP without close_notify
        typed_end = true;
      }
      if (r.status != Io::ok) wait(s, r.status);
    }
    EXPECT_EQ(r.status, Io::closed) << s.error();
    EXPECT_NE(got.find(www ? "</HTML>" : "last-line\n"), std::string::npos) << got;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
