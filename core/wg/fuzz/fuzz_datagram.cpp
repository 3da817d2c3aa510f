// Any bytes from the network into the receive path, with plain and obfuscated settings and a
// live session, so transport messages with a known receiver index reach the decryption.
#include "fuzz_harness.h"

namespace {

struct World {
  std::shared_ptr<wgfuzz::FixedClock> clock = std::make_shared<wgfuzz::FixedClock>();
  wgfuzz::Engine a{clock}, b{clock};
  wg::Endpoint from = *wg::Endpoint::parse("192.0.2.1:51820");
  uint32_t h4 = 4;
  uint32_t sessionIndex = 0;  // B's index of the live session (what A's transport names)

  World(bool obfuscated) {
    wg::crypto::init();
    auto ka = wg::crypto::generatePrivate(), kb = wg::crypto::generatePrivate();
    auto pa = wg::crypto::publicFromPrivate(ka), pb = wg::crypto::publicFromPrivate(kb);
    std::string obf = obfuscated ? "jc=2\njmin=10\njmax=20\ns1=9\ns2=13\nh1=101\nh2=202\nh3=303\nh4=404\n" : "";
    if (obfuscated) h4 = 404;
    a.core->set("private_key=" + wg::toHex(ka.data(), 32) + "\n" + obf + "public_key=" + wg::toHex(pb.data(), 32) +
                "\nendpoint=192.0.2.2:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
    b.core->set("private_key=" + wg::toHex(kb.data(), 32) + "\n" + obf + "public_key=" + wg::toHex(pa.data(), 32) +
                "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
    a.core->up();
    b.core->up();
    // A session: A's initiation to B, B's response back, A's keepalive confirms it at B.
    a.core->set("public_key=" + wg::toHex(pb.data(), 32) + "\npersistent_keepalive_interval=25\n");
    for (int i = 0; i < 3; ++i) {
      auto& src = i % 2 ? *b.bind : *a.bind;
      auto& dst = i % 2 ? *a.core : *b.core;
      auto msg = src.last;
      if (i == 1 && msg.size() >= (obfuscated ? 13u : 0u) + 8) sessionIndex = wg::readLE32(msg.data() + (obfuscated ? 13 : 0) + 4);
      if (!msg.empty()) dst.onDatagram(msg.data(), msg.size(), i % 2 ? *wg::Endpoint::parse("192.0.2.2:51820") : from);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World plain(false), obfuscated(true);
  if (size < 1) return 0;
  World& w = data[0] & 1 ? obfuscated : plain;
  std::vector<uint8_t> msg(data + 1, data + size);
  // Half the inputs become transport messages for the live session's index, so the fuzzer
  // need not guess a random 32-bit number to reach the decryption and the inner-packet checks.
  if ((data[0] & 2) && msg.size() >= 8) {
    wg::writeLE32(msg.data(), w.h4);
    wg::writeLE32(msg.data() + 4, w.sessionIndex);
  }
  if (data[0] & 4) {
    // The input is an IP packet for A to seal; B opens it, so the inner-packet checks behind
    // the authentication see arbitrary bytes too.
    w.a.bind->last.clear();
    w.a.core->onTunPacket(msg.data(), msg.size());
    msg = w.a.bind->last;
    if (msg.empty()) return 0;
  }
  w.b.core->onDatagram(msg.data(), msg.size(), w.from);
  w.b.core->tick();
  return 0;
}
