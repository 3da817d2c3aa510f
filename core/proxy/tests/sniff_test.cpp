// The names sniffing reads: HTTP requests, and ClientHellos as OpenSSL writes them.
#include "sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace proxy::sniff {
namespace {

Outcome httpOf(const std::string& s) { return http(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The first flight of a real TLS client with the given server name ("" for none).
std::vector<uint8_t> clientHello(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (*name) SSL_set_tlsext_host_name(ssl, name);
  SSL_connect(ssl);  // wants to read the answer; the hello is written by now
  std::vector<uint8_t> hello(size_t(BIO_ctrl_pending(out)));
  BIO_read(out, hello.data(), int(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(Sniff, HttpHost) {
  struct Case {
    std::string request;
    Status status;
    std::string name;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", Status::found, "example.com"},
      {"POST / HTTP/1.0\r\nUser-Agent: x\r\nhOsT:  cdn.example.net:8080 \r\n\r\n", Status::found, "cdn.example.net"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Status::none, ""},  // an address, no name
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Status::none, ""},
      {"GET / HTTP/1.1\r\nHost: exa", Status::needMore, ""},
      {"GE", Status::needMore, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", Status::none, ""},
      {"GET / SPDY/3\r\nHost: a.b\r\n\r\n", Status::none, ""},
      {"GET / HTTP/1.1\r\nHost: bad name\r\n\r\n", Status::none, ""},
  };
  for (const auto& c : cases) {
    Outcome o = httpOf(c.request);
    EXPECT_EQ(o.status, c.status) << c.request;
    EXPECT_EQ(o.name, c.name) << c.request;
  }
  EXPECT_EQ(httpOf("GET / HTTP/1.1\r\n" + std::string(kMaxSniff, 'x')).status, Status::none) << "gives up";
}

TEST(Sniff, TlsServerName) {
  auto hello = clientHello("fb.example.org");
  Outcome o = tls(hello.data(), hello.size());
  EXPECT_EQ(o.status, Status::found);
  EXPECT_EQ(o.name, "fb.example.org");
  EXPECT_EQ(o.protocol, "tls");
  for (size_t cut : {size_t(0), size_t(3), size_t(5), hello.size() / 2, hello.size() - 1})
    EXPECT_EQ(tls(hello.data(), cut).status, Status::needMore) << "cut at " << cut;

  auto anonymous = clientHello("");
  EXPECT_EQ(tls(anonymous.data(), anonymous.size()).status, Status::none);

  auto broken = hello;
  broken[5 + 4 + 2 + 32] = 0xFF;  // a session ID longer than the hello
  EXPECT_EQ(tls(broken.data(), broken.size()).status, Status::none);
  const uint8_t http[] = {'G', 'E', 'T', ' '};
  EXPECT_EQ(tls(http, sizeof http).status, Status::none);
}

}  // namespace
}  // namespace proxy::sniff
