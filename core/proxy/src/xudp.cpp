/*
 * Packs UDP datagrams into Mux frames and unpacks the server's frames. A frame is a 2-byte
 * metadata length, the metadata, and, when the data option is set, a 2-byte payload length with
 * the payload. appendNew and appendKeep differ in the status and in the eight extra bytes of the
 * first frame; a flow calls appendNew once and appendKeep after it. Reader buffers what arrives
 * until a frame is whole and ignores all input once the session has ended.
 */
#include "xudp.h"

#include "wire.h"

namespace proxy::xudp {
namespace {

constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkUdp = 2;

// Port, then the address as VLESS writes it.
bool appendAddress(std::vector<uint8_t>& m, const Destination& d) {
  m.push_back(uint8_t(d.port >> 8));
  m.push_back(uint8_t(d.port));
  if (d.addr.v4()) {
    m.push_back(1);
    m.insert(m.end(), d.addr.bytes.begin(), d.addr.bytes.begin() + 4);
  } else if (d.addr.v6()) {
    m.push_back(3);
    m.insert(m.end(), d.addr.bytes.begin(), d.addr.bytes.end());
  } else {
    // A destination known by host name alone cannot be framed.
    return false;
  }
  return true;
}

bool appendFrame(std::vector<uint8_t>& out, uint8_t status, const Destination& dest, const uint8_t* p, size_t len,
                 bool global_id) {
  if (len == 0 || len > kMaxPayload) return false;
  // Two zero bytes come before the status, which is why the reader finds status and option at f[4]
  // and f[5], behind the metadata length.
  std::vector<uint8_t> meta = {0, 0, status, kOptionData, kNetworkUdp};
  if (!appendAddress(meta, dest)) return false;
  if (global_id) meta.insert(meta.end(), 8, 0);
  // out grows only after the checks above, so a refused datagram leaves it as it was. A Keep to an
  // IPv4 address has 12 bytes of metadata, so 100 bytes of payload make a frame of 2 + 12 + 2 +
  // 100 = 116.
  const size_t at = out.size();
  out.resize(at + 2 + meta.size() + 2 + len);
  uint8_t* o = out.data() + at;
  wire::put16(o, uint16_t(meta.size()));
  std::copy(meta.begin(), meta.end(), o + 2);
  wire::put16(o + 2 + meta.size(), uint16_t(len));
  std::copy(p, p + len, o + 4 + meta.size());
  return true;
}

// Reads port and address at m[at..]; false when they do not fit.
bool readAddress(const uint8_t* m, size_t len, Destination& d) {
  if (len < 3) return false;
  d.port = wire::get16(m);
  d.udp = true;
  if (m[2] == 1 && len >= 7) {
    d.addr.family = 4;
    std::copy(m + 3, m + 7, d.addr.bytes.begin());
    return true;
  }
  if (m[2] == 3 && len >= 19) {
    d.addr.family = 6;
    std::copy(m + 3, m + 19, d.addr.bytes.begin());
    return true;
  }
  // The length byte at m[3] is read only once len is known to reach it. A name of 11 bytes needs
  // 15 in all.
  if (m[2] == 2 && len >= 4 && len >= 4 + size_t(m[3])) {
    d.host.assign(reinterpret_cast<const char*>(m + 4), m[3]);
    return true;
  }
  return false;
}

}  // namespace

bool appendNew(std::vector<uint8_t>& out, const Destination& dest, const uint8_t* p, size_t len) {
  return appendFrame(out, kStatusNew, dest, p, len, true);
}

bool appendKeep(std::vector<uint8_t>& out, const Destination& dest, const uint8_t* p, size_t len) {
  return appendFrame(out, kStatusKeep, dest, p, len, false);
}

void Reader::feed(const uint8_t* data, size_t len, const Sink& sink) {
  if (ended_) return;
  partial_.insert(partial_.end(), data, data + len);
  // at counts the bytes of finished frames; they are erased once after the loop, which keeps f and
  // the payload pointers valid while it runs.
  size_t at = 0;
  while (!ended_) {
    const uint8_t* f = partial_.data() + at;
    const size_t left = partial_.size() - at;
    if (left < 2) break;
    const size_t meta = wire::get16(f);
    // Metadata under 4 bytes cannot hold the status and option read below.
    if (meta < 4) {
      ended_ = true;
      break;
    }
    if (left < 2 + meta) break;
    const uint8_t status = f[4], option = f[5];
    size_t frame = 2 + meta, data_len = 0;
    if (option & kOptionData) {
      // Nothing is consumed until the payload is complete, so the next feed parses this frame
      // again from its start.
      if (left < frame + 2) break;
      data_len = wire::get16(f + frame);
      if (left < frame + 2 + data_len) break;
      frame += 2;
    }
    const uint8_t* payload = f + frame;
    if (status == kStatusKeep) {
      Destination source;
      // The network byte is the fifth of the metadata and the address follows it, hence meta - 5
      // bytes to read. With no address, or one that does not parse, the payload is still
      // delivered, with a null source.
      const bool named = meta > 4 && f[6] == kNetworkUdp && readAddress(f + 7, meta - 5, source);
      // source and payload last only for the duration of the call.
      if (data_len) sink(named ? &source : nullptr, payload, data_len);
    } else if (status != kStatusKeepAlive) {
      // Any other status ends the session, New included, and the payload of that frame is not
      // delivered.
      ended_ = true;
    }
    at += frame + data_len;
  }
  partial_.erase(partial_.begin(), partial_.begin() + long(at));
}

}  // namespace proxy::xudp
