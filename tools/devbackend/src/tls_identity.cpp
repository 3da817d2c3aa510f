/*
 * Supplies the server's certificate and private key, either read from two PEM files or made as a
 * fresh P-256 pair that signs itself. Both ways end in a TlsIdentity whose shared pointers free
 * the OpenSSL objects with their last holder, or in an Error. The certificate can be written back
 * out as PEM text.
 */
#include "tls_identity.h"

#include <cstdio>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypto.h"

namespace devbackend {
namespace {

// The deleter has to be named: these objects must be released by OpenSSL's own functions, not by
// delete.
std::shared_ptr<X509> ownCert(X509* c) { return std::shared_ptr<X509>(c, X509_free); }
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

bool isIpAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address; an IPv4 one fills four. The result is not used, only
  // whether parsing succeeded.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string TlsIdentity::certPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // data points into the BIO's own memory and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

quarlo::Result<TlsIdentity> loadIdentity(const std::string& certPath, const std::string& keyPath) {
  FILE* cf = std::fopen(certPath.c_str(), "r");
  if (!cf) return quarlo::Error("cannot open certificate " + certPath);
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  if (!cert) return quarlo::Error("not a PEM certificate: " + certPath);
  FILE* kf = std::fopen(keyPath.c_str(), "r");
  if (!kf) {
    // The certificate is still a raw pointer until the final return, so each error exit from here
    // on must free it.
    X509_free(cert);
    return quarlo::Error("cannot open key " + keyPath);
  }
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  if (!key) {
    X509_free(cert);
    return quarlo::Error("not a PEM private key: " + keyPath);
  }
  return TlsIdentity{ownCert(cert), ownKey(key)};
}

quarlo::Result<TlsIdentity> makeSelfSigned(const std::string& listenHost) {
  auto key = ownKey(EVP_EC_gen("P-256"));
  if (!key) return quarlo::Error("cannot make a P-256 key");
  auto cert = ownCert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // A random serial, so a client that remembers an earlier run's certificate sees a new one.
  const std::string serialHex = randomHex(12);
  BIGNUM* serial = nullptr;
  // Starting from a null pointer makes OpenSSL allocate the number, which is why it is freed after
  // the copy.
  BN_hex2bn(&serial, serialHex.c_str());
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Starting an hour in the past tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A name of its own per certificate: trust stores find issuers by name, so two servers of
  // one test with the same name would shadow each other.
  const std::string commonName = "devbackend " + serialHex;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes it self-issued, so this must follow the adding of the
  // common name.
  X509_set_issuer_name(cert.get(), name);

  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // Skips hosts already listed and the wildcard addresses, which are not names a client checks. A
  // host "dev.test" adds ",DNS:dev.test", while a numeric address is added with IP, since clients
  // match the two kinds separately.
  if (!listenHost.empty() && listenHost != "localhost" && listenHost != "127.0.0.1" && listenHost != "::1" &&
      listenHost != "0.0.0.0" && listenHost != "::") {
    san += (isIpAddress(listenHost) ? ",IP:" : ",DNS:") + listenHost;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign lets a client install this certificate itself as a trust root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return quarlo::Error("cannot build certificate extension " + value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Must come last: the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return quarlo::Error("cannot sign the certificate");
  return TlsIdentity{cert, key};
}

}  // namespace devbackend
