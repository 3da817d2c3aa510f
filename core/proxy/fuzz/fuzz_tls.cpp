// What a TLS server (or anyone in its place) sends our client: records cut at places the input
// chooses into a client that has sent its ClientHello, the handshake message parsers on their
// own, the record protection's inner-plaintext rules under a known key, and the reading of a
// compressed certificate (brotli, bounded by its declared length).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tls13/certificate_compression.h"
#include "tls13/client.h"
#include "tls13/messages.h"
#include "tls13/record.h"

namespace t = proxy::tls13;
using proxy::crypto::Bytes;
using proxy::crypto::View;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 5;
  const View in(data + 1, size - 1);
  switch (mode) {
    case 0: {
      // Records into a client in the middle of its handshake, in pieces of a chosen length.
      static const Bytes random(32, 1), priv(32, 2);
      t::ClientOptions o;
      o.hello.server_name = "fuzz.test";
      o.hello.fixed_random = random;
      o.hello.fixed_x25519_priv = priv;
      t::Client c(o);
      c.start();
      const size_t piece = size_t(data[1] % 64) + 1;
      for (size_t off = 1; off < in.size(); off += piece) {
        if (!c.receive(in.subspan(off, std::min(piece, in.size() - off)))) break;
      }
      if (c.state() == t::Client::State::open) __builtin_trap();  // no keys, no open session
      break;
    }
    case 1: {
      t::ServerHello sh;
      t::parseServerHello(in, sh);
      std::vector<Bytes> chain;
      if (!t::parseCertificate(in, chain)) {
        for (const auto& cert : chain)
          if (cert.empty() || cert.size() > in.size()) __builtin_trap();
      }
      t::CertificateVerify cv;
      t::parseCertificateVerify(in, cv);
      break;
    }
    case 2: {
      t::Reassembler r;
      r.add(in);
      bool bad = false;
      size_t total = 0;
      while (auto m = r.next(bad)) {
        total += m->whole.size();
        if (m->whole.size() != m->body.size() + 4 || total > in.size()) __builtin_trap();
      }
      Bytes buf(in.begin(), in.end());
      const char* error = nullptr;
      while (auto rec = t::takeRecord(buf, error))
        if (rec->body.size() > t::kMaxCiphertext) __builtin_trap();
      break;
    }
    case 3: {
      // Any inner plaintext sealed and opened again: the type is the last non-zero byte.
      t::Suite suite;
      t::suiteFor(0x1301, suite);
      const Bytes secret(32, 3);
      t::Protection w, r;
      w.install(suite, secret);
      r.install(suite, secret);
      const Bytes rec = w.seal(in[0], in.subspan(1, std::min<size_t>(in.size() - 1, t::kMaxPlaintext)));
      uint8_t type = 0;
      Bytes content;
      const bool ok = r.open(View(rec).subspan(t::kRecordHeader), type, content);
      if (in[0] != 0 && (!ok || type != in[0])) __builtin_trap();
      break;
    }
    case 4: {
      // A CompressedCertificate body: never more out than declared, nothing out on a failure.
      Bytes out;
      const char* error = t::decompressCertificate(in, out);
      const size_t declared = in.size() >= 5 ? size_t(in[2]) << 16 | size_t(in[3]) << 8 | in[4] : 0;
      if (error ? !out.empty() : (out.size() != declared || out.size() > t::kMaxCertificateMessage)) __builtin_trap();
      if (!error) {
        std::vector<Bytes> chain;
        t::parseCertificate(out, chain);
      }
      break;
    }
  }
  return 0;
}
