#pragma once
// The server's certificate and key: loaded from PEM files, or made on the spot as a
// self-signed certificate for localhost, 127.0.0.1, ::1 and the listen host.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <quarlo/error.h>

namespace devbackend {

struct TlsIdentity {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem() const;
};

quarlo::Result<TlsIdentity> loadIdentity(const std::string& certPath, const std::string& keyPath);
quarlo::Result<TlsIdentity> makeSelfSigned(const std::string& listenHost);

}  // namespace devbackend
