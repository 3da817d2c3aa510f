// Certificates on OpenSSL's X509 and EVP verification.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "crypto/x509.h"

namespace proxy::crypto {
namespace {

X509* parse(View der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

bool verifyKey(EVP_PKEY* key, uint16_t scheme, View message, View signature) {
  const EVP_MD* md = nullptr;
  const int type = EVP_PKEY_get_base_id(key);
  bool pss = false;
  switch (scheme) {
    case kEcdsaP256Sha256:
    case kEcdsaP384Sha384:
    case kEcdsaP521Sha512: {
      if (type != EVP_PKEY_EC) return false;
      char curve[64] = {};
      size_t n = 0;
      if (!EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &n)) return false;
      const std::string want = scheme == kEcdsaP256Sha256 ? "prime256v1" : scheme == kEcdsaP384Sha384 ? "secp384r1" : "secp521r1";
      if (want != curve) return false;
      md = scheme == kEcdsaP256Sha256 ? EVP_sha256() : scheme == kEcdsaP384Sha384 ? EVP_sha384() : EVP_sha512();
      break;
    }
    case kRsaPssSha256:
    case kRsaPssSha384:
    case kRsaPssSha512:
      if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return false;
      md = scheme == kRsaPssSha256 ? EVP_sha256() : scheme == kRsaPssSha384 ? EVP_sha384() : EVP_sha512();
      pss = true;
      break;
    case kEd25519:
      if (type != EVP_PKEY_ED25519) return false;
      break;
    default:
      return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

bool verifyWithCertificate(View cert_der, uint16_t scheme, View message, View signature) {
  X509* x = parse(cert_der);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  const bool ok = key && verifyKey(key, scheme, message, signature);
  X509_free(x);
  return ok;
}

bool verifyEd25519(View raw_public, View message, View signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_public.data(), raw_public.size());
  if (!key) return false;
  const bool ok = verifyKey(key, kEd25519, message, signature);
  EVP_PKEY_free(key);
  return ok;
}

quarlo::Error verifyChain(const std::vector<Bytes>& chain, const std::string& roots_pem, const std::string& host) {
  if (chain.empty()) return quarlo::Error("сервер не прислал сертификат");
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* rest = sk_X509_new_null();
  X509* leaf = parse(chain[0]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  quarlo::Error err;
  auto done = [&](quarlo::Error e) {
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    sk_X509_pop_free(rest, X509_free);
    X509_STORE_free(store);
    return e;
  };
  if (!store || !rest || !ctx) return done(quarlo::Error("проверка сертификата: нет памяти"));
  if (!leaf) return done(quarlo::Error("сертификат сервера не читается"));
  for (size_t i = 1; i < chain.size(); ++i) {
    X509* x = parse(chain[i]);
    if (!x) return done(quarlo::Error("промежуточный сертификат не читается"));
    sk_X509_push(rest, x);
  }
  if (roots_pem.empty()) {
    X509_STORE_set_default_paths(store);
  } else {
    BIO* bio = BIO_new_mem_buf(roots_pem.data(), int(roots_pem.size()));
    int added = 0;
    while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, root) == 1;
      X509_free(root);
    }
    BIO_free(bio);
    if (!added) return done(quarlo::Error("в настройках нет читаемого корневого сертификата"));
  }
  if (X509_STORE_CTX_init(ctx, store, leaf, rest) != 1) return done(quarlo::Error("проверка сертификата не началась"));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) {
    unsigned char ip[16];
    if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (X509_verify_cert(ctx) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx);
    return done(quarlo::Error(std::string("сертификат сервера не прошёл проверку: ") +
                              X509_verify_cert_error_string(code)));
  }
  return done(quarlo::Error());
}

}  // namespace proxy::crypto
