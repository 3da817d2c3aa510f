/*
 * Plays the server in a TLS 1.3 handshake, with switches for malformed compressed certificates.
 * parseClientHello turns the client's first message into fields, flight answers it with everything
 * up to the server's Finished, and finish checks the client's Finished. flight leaves the suite,
 * the transcript hash and the traffic secrets in members that finish relies on, so the order is
 * fixed. sendAll and readRecord move the bytes over a blocking socket.
 */
#include "tls13_server.h"

#include <brotli/encode.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/mlkem.h"
#include "crypto/x509.h"
#include "tls13/certificate_compression.h"
#include "tls13/messages.h"
#include "tls13/reader.h"

namespace proxy::testing {
namespace c = proxy::crypto;
namespace t = proxy::tls13;

namespace {

void append(Bytes& to, View from) {
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (from.empty()) return;
  const size_t at = to.size();
  to.resize(at + from.size());
  std::memcpy(to.data() + at, from.data(), from.size());
}
void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put24(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 16));
  put16(b, v);
}
// Frames a handshake message: the type, a 24-bit length, the body. Five bytes of body give the
// type followed by 00 00 05.
Bytes message(uint8_t type, View body) {
  Bytes m{type};
  put24(m, body.size());
  append(m, body);
  return m;
}

}  // namespace

// Returns nothing when the message is not a ClientHello or its nested lengths do not add up.
// Unknown extensions are stepped over, since each body is cut out by its own length first.
std::optional<ClientHello> parseClientHello(View message) {
  ClientHello h;
  t::Reader m(message);
  if (m.n(1) != t::kClientHello) return std::nullopt;
  t::Reader r(m.vec(3));
  if (!m.done()) return std::nullopt;
  // The whole message is kept, type and length included, because flight hashes it into the
  // transcript.
  h.message.assign(message.begin(), message.end());
  // The legacy version is skipped here and the compression methods below; the version that counts
  // comes from the supported_versions extension, 0x002b.
  r.n(2);
  const View random = r.take(32), sid = r.vec(1);
  t::Reader ciphers(r.vec(2));
  r.vec(1);
  t::Reader ext(r.vec(2));
  if (!r.done()) return std::nullopt;
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.begin(), sid.end());
  while (ciphers.ok() && !ciphers.done()) h.ciphers.push_back(uint16_t(ciphers.n(2)));
  while (ext.ok() && !ext.done()) {
    const uint32_t type = ext.n(2);
    t::Reader d(ext.vec(2));
    if (type == 0x0000) {
      t::Reader list(d.vec(2));
      // Just the first entry of the server name list is looked at, and it is taken if its type is
      // 0, a host name.
      if (list.n(1) == 0) {
        const View name = list.vec(2);
        h.sni.assign(name.begin(), name.end());
      }
    } else if (type == 0x002b) {
      t::Reader list(d.vec(1));
      while (list.ok() && !list.done())
        if (list.n(2) == 0x0304) h.tls13 = true;
    } else if (type == 0x001b) {
      t::Reader list(d.vec(1));
      while (list.ok() && !list.done())
        if (list.n(2) == t::kCertCompressionBrotli) h.brotli = true;
    } else if (type == 0x0033) {
      t::Reader list(d.vec(2));
      while (list.ok() && !list.done()) {
        const uint32_t group = list.n(2);
        const View key = list.vec(2);
        if (group == 0x001d && key.size() == 32 && h.x25519_share.empty()) h.x25519_share.assign(key.begin(), key.end());
        // 1216 bytes are the 1184-byte ML-KEM-768 key followed by a 32-byte X25519 key.
        if (group == 0x11ec && key.size() == 1216) h.hybrid_share.assign(key.begin(), key.end());
      }
    }
  }
  if (!ext.done()) return std::nullopt;
  // A client that sent just the hybrid share can still be answered with plain X25519, using the
  // last 32 bytes of that share.
  if (h.x25519_share.empty() && !h.hybrid_share.empty())
    h.x25519_share.assign(h.hybrid_share.end() - 32, h.hybrid_share.end());
  return h;
}

// Reads the first certificate of one PEM file and the private key of another. If either cannot be
// read, the result has an empty chain and no sign function, so callers should check for that
// before use.
ServerCertificate certificateFromFiles(const std::string& cert_pem, const std::string& key_pem) {
  ServerCertificate out;
  FILE* f = std::fopen(cert_pem.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  f = std::fopen(key_pem.c_str(), "r");
  EVP_PKEY* raw = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!x || !raw) {
    // Both free functions accept null, so whichever of the two was read is released.
    X509_free(x);
    EVP_PKEY_free(raw);
    return out;
  }
  // The first call only measures. The second writes and moves its pointer to the end, which is why
  // p is a separate variable.
  const int n = i2d_X509(x, nullptr);
  Bytes der;
  der.resize(size_t(n));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  out.chain.push_back(der);
  // The signing closure shares ownership of the key, so the key lives as long as any copy of sign.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  const bool ed = EVP_PKEY_get_id(raw) == EVP_PKEY_ED25519;
  // A key that is not Ed25519 is declared as ECDSA on P-256, so the key file has to hold one of
  // these two kinds.
  out.scheme = ed ? c::kEd25519 : c::kEcdsaP256Sha256;
  out.sign = [key, ed](View msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    // Ed25519 hashes internally and needs a null digest here; ECDSA gets SHA-256.
    if (EVP_DigestSignInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
      // The first signing call gives an upper bound and the second the real length. A DER-coded
      // ECDSA signature may be shorter than the bound, hence the second resize. An empty result
      // means signing failed.
      sig.resize(len);
      if (EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1) sig.resize(len);
      else sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  };
  return out;
}

Bytes brotliCompress(View data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()));
  // len goes in as the capacity and comes back as the compressed size.
  size_t len = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                             &len, out.data()))
    return {};
  out.resize(len);
  return out;
}

// Writes the Certificate message, or its compressed form. The compressed body is the same body
// without the handshake header, preceded by the algorithm and the uncompressed length. The other
// modes each spoil one of these parts so that a client's checks can be exercised.
Bytes certificateMessage(const std::vector<Bytes>& chain, Compression compression) {
  Bytes list;
  for (const Bytes& cert : chain) {
    put24(list, cert.size());
    append(list, cert);
    put16(list, 0);  // no per-entry extensions
  }
  Bytes body{0};  // empty request context
  put24(body, list.size());
  append(body, list);
  if (compression == Compression::none) return message(t::kCertificate, body);

  Bytes packed = brotliCompress(body);
  size_t declared = body.size();
  uint16_t algorithm = t::kCertCompressionBrotli;
  switch (compression) {
    case Compression::corrupt:
      // Flips bits in every seventh byte from a third of the way in: of 300 bytes, those at 100,
      // 107, 114 and so on. The lengths stay right, so the damage lies in the compressed data
      // alone.
      for (size_t i = packed.size() / 3; i < packed.size(); i += 7) packed[i] ^= 0x5a;
      break;
    // The largest value a 24-bit length can hold; the packed data itself is unchanged.
    case Compression::oversized: declared = 0xFFFFFF; break;
    case Compression::shortLength: declared -= 1; break;
    case Compression::longLength: declared += 1; break;
    case Compression::otherAlgorithm: algorithm = 0x0001; break;  // zlib, never offered
    default: break;
  }
  Bytes cc;
  put16(cc, algorithm);
  put24(cc, declared);
  put24(cc, packed.size());
  append(cc, packed);
  return message(t::kCompressedCertificate, cc);
}

// Picks the suite and key share, derives the secrets and returns the records to send. On failure
// it returns nothing and leaves the reason in why_. The transcript is updated message by message,
// and each secret, signature and MAC depends on exactly what was hashed before it, so these steps
// cannot be reordered.
std::optional<Bytes> ServerHandshake::flight(const ClientHello& ch, const ServerCertificate& cert,
                                             const ServerOptions& o) {
  // A suite set in the options is used even if the client did not offer it; otherwise the client's
  // first TLS 1.3 suite wins.
  uint16_t suite_id = o.suite;
  if (!suite_id)
    for (uint16_t s : ch.ciphers)
      if (s >= t::kAes128Sha256 && s <= t::kChachaSha256) {
        suite_id = s;
        break;
      }
  if (!t::suiteFor(suite_id, suite_)) return why_ = "no TLS 1.3 suite", std::nullopt;
  Bytes shared, share;
  const c::X25519Pair mine = c::x25519Generate();
  // The hybrid group needs both the option and a client share of full size; in other cases plain
  // X25519 is used.
  if (o.hybrid && ch.hybrid_share.size() == 1216) {
    group_ = 0x11ec;
    const View hs(ch.hybrid_share);
    const auto e = c::mlkem768::encapsulate(hs.first(1184));
    Bytes classic;
    if (e.ciphertext.empty() || !c::x25519(mine.priv, hs.subspan(1184), classic))
      return why_ = "bad hybrid share", std::nullopt;
    // The server's share is the ML-KEM ciphertext followed by its X25519 public key, 1088 + 32 =
    // 1120 bytes.
    share = e.ciphertext;
    append(share, mine.pub);
    shared = e.secret;  // ML-KEM's secret first, then X25519's
    append(shared, classic);
  } else {
    group_ = 0x001d;
    if (!c::x25519(mine.priv, ch.x25519_share, shared)) return why_ = "bad x25519 share", std::nullopt;
    share = mine.pub;
  }

  // 0x0303 is the legacy version that TLS 1.3 keeps in this field; the real one, 0x0304, goes in
  // the extension below.
  Bytes sh_body{0x03, 0x03};
  Bytes random(32);
  c::randomBytes(random);
  append(sh_body, random);
  sh_body.push_back(uint8_t(ch.session_id.size()));
  // TLS 1.3 requires the client's session id to be echoed unchanged.
  append(sh_body, ch.session_id);
  put16(sh_body, suite_id);
  sh_body.push_back(0);
  Bytes ext;
  put16(ext, 0x002b);
  put16(ext, 2);
  put16(ext, 0x0304);
  put16(ext, 0x0033);
  // The extension's length covers the group and the share's own length, 2 bytes each: 36 for an
  // X25519 share of 32.
  put16(ext, share.size() + 4);
  put16(ext, group_);
  put16(ext, share.size());
  append(ext, share);
  put16(sh_body, ext.size());
  append(sh_body, ext);
  const Bytes sh = message(t::kServerHello, sh_body);

  c::Hasher transcript(suite_.hash);
  transcript.update(ch.message);
  transcript.update(sh);
  t::KeySchedule ks(suite_.hash, shared);
  c::wipe(shared);
  // The handshake secrets are bound to ClientHello and ServerHello, so the hash is taken before
  // anything else is added.
  const Bytes hh = transcript.current();
  client_handshake_ = ks.clientHandshake(hh);
  const Bytes shs = ks.serverHandshake(hh);

  Bytes out = t::plainRecord(t::kHandshake, 0x0303, sh);
  // ChangeCipherSpec is sent for middlebox compatibility; it is not a handshake message and stays
  // out of the transcript.
  append(out, t::plainRecord(t::kChangeCipherSpec, 0x0303, Bytes{1}));
  // ServerHello is already out in plain form; what is sealed from here on uses the server's
  // handshake keys.
  write.install(suite_, shs);
  const Bytes ee = message(t::kEncryptedExtensions, Bytes{0, 0});
  transcript.update(ee);
  const Bytes cm = certificateMessage(cert.chain, ch.brotli ? o.compression : Compression::none);
  transcript.update(cm);
  // The signature covers the transcript up to and including the certificate message, in the form
  // in which it is sent.
  const Bytes sig = cert.sign(t::serverSignedContent(transcript.current()));
  Bytes cvb;
  put16(cvb, cert.scheme);
  put16(cvb, sig.size());
  append(cvb, sig);
  const Bytes cv = message(t::kCertificateVerify, cvb);
  transcript.update(cv);
  const Bytes fin = message(t::kFinished, t::finishedMac(suite_.hash, shs, transcript.current()));
  transcript.update(fin);
  // Each message starts a record of its own, and one longer than kMaxPlaintext is spread over
  // several.
  for (const Bytes* m : {&ee, &cm, &cv, &fin})
    for (size_t off = 0; off < m->size(); off += t::kMaxPlaintext)
      append(out, write.seal(t::kHandshake, View(*m).subspan(off, std::min(t::kMaxPlaintext, m->size() - off))));
  // The hash up to the server's Finished feeds both application secrets and is what the client's
  // Finished must authenticate.
  server_done_ = transcript.current();
  client_app_ = ks.clientApplication(server_done_);
  server_app_ = ks.serverApplication(server_done_);
  // The client's Finished still arrives under its handshake keys; finish moves on to the
  // application keys.
  read.install(suite_, client_handshake_);
  return out;
}

// content is the decrypted message with its 4-byte handshake header, since it is compared with a
// complete one.
bool ServerHandshake::finish(View content) {
  const Bytes want = message(t::kFinished, t::finishedMac(suite_.hash, client_handshake_, server_done_));
  if (!c::equalConstantTime(content, want)) return why_ = "client Finished wrong", false;
  // Both directions change keys only after the check. The flight must have been sealed by now, as
  // it uses the previous write keys.
  read.install(suite_, client_app_);
  write.install(suite_, server_app_);
  c::wipe(client_handshake_);
  return true;
}

bool sendAll(int fd, View data) {
  for (size_t off = 0; off < data.size();) {
    // send may take part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE.
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Bytes beyond one record stay in buf, so the same buffer has to be passed on each call; a record
// already waiting there is returned without touching the socket.
bool readRecord(int fd, Bytes& buf, t::RawRecord& out) {
  for (;;) {
    const char* bad = nullptr;
    if (auto r = t::takeRecord(buf, bad)) {
      out = std::move(*r);
      return true;
    }
    // No record and no reason in bad means more bytes are needed. A closed or failing socket ends
    // the wait with false.
    if (bad) return false;
    uint8_t tmp[16384];
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    append(buf, View(tmp, size_t(n)));
  }
}

}  // namespace proxy::testing
