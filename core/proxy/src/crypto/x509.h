#pragma once
// Certificates for the TLS client: the signature of CertificateVerify under a certificate's
// key, and path validation with a host name. Part of the crypto seam (x509_openssl.cpp).
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "quarlo/error.h"

namespace proxy::crypto {

// TLS 1.3 signature schemes this client accepts in CertificateVerify.
constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
constexpr uint16_t kEcdsaP521Sha512 = 0x0603;
constexpr uint16_t kRsaPssSha256 = 0x0804;
constexpr uint16_t kRsaPssSha384 = 0x0805;
constexpr uint16_t kRsaPssSha512 = 0x0806;
constexpr uint16_t kEd25519 = 0x0807;

// true when signature is valid for message under the public key of the DER certificate and the
// key's type fits the scheme (an ECDSA scheme names its curve too).
bool verifyWithCertificate(View cert_der, uint16_t scheme, View message, View signature);
bool verifyEd25519(View raw_public, View message, View signature);

// Validates chain[0] (the leaf) up to a root with the other entries as intermediates. Roots are
// the system's when roots_pem is empty. host is matched against the leaf's DNS names, or its IP
// names when it is an address; an empty host skips that match.
quarlo::Error verifyChain(const std::vector<Bytes>& chain, const std::string& roots_pem, const std::string& host);

}  // namespace proxy::crypto
