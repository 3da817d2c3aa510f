/*
 * Finds the peer for an address by walking a binary trie bit by bit, top bit first, with one tree
 * per address family. Prefix::parse produces the masked form that insert() stores, lookup()
 * remembers the deepest peer it passes, and prefixesOf() rebuilds prefixes from the path walked.
 * The trees have no lock of their own, so callers must keep changes apart from reads.
 */
#include "allowedips.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "endpoint.h"

namespace wg {

// A node's depth is its prefix length and the path to it is the prefix, so neither is stored.
struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  std::shared_ptr<Peer> peer;  // set where a prefix ends
};

namespace {
int bitAt(const uint8_t* addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

void walk(const AllowedIps::Node* n, uint8_t* addr, int depth, int family,
          const std::function<void(const uint8_t*, int, const std::shared_ptr<Peer>&)>& fn);
}  // namespace

std::string Prefix::toString() const {
  return formatAddress(family, addr) + "/" + std::to_string(bits);
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  Prefix p;
  std::string_view host = text;
  int bits = -1;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view b = text.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
    // Refuses "/", "/+8" and "/24x": from_chars takes no plus sign and stops at the x.
    if (b.empty() || ec != std::errc() || end != b.data() + b.size() || n > 128) return std::nullopt;
    bits = int(n);
  }
  int fam = parseAddress(host, p.addr);
  if (fam == 0) return std::nullopt;
  int max = fam == 4 ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return std::nullopt;
  p.family = uint8_t(fam);
  p.bits = uint8_t(bits);
  for (int i = bits; i < max; ++i) p.addr[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  return p;
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const Prefix& p, const std::shared_ptr<Peer>& peer) {
  Node* n = p.family == 4 ? v4_.get() : v6_.get();
  // A /0 prefix skips the loop and lands on the root, where it matches every address of its
  // family.
  for (int i = 0; i < p.bits; ++i) {
    auto& c = n->child[bitAt(p.addr, i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  n->peer = peer;
}

std::shared_ptr<Peer> AllowedIps::lookup(int family, const uint8_t* addr) const {
  const Node* n = family == 4 ? v4_.get() : v6_.get();
  int max = family == 4 ? 32 : 128;
  const std::shared_ptr<Peer>* best = nullptr;
  for (int i = 0; n; ++i) {
    if (n->peer) best = &n->peer;
    // The full-length node has been looked at by now; going on would read past the address.
    if (i == max) break;
    n = n->child[bitAt(addr, i)].get();
  }
  return best ? *best : nullptr;
}

namespace {
// Drops the peer's entries and prunes branches that no longer lead anywhere.
bool prune(std::unique_ptr<AllowedIps::Node>& n, const Peer* peer, bool isRoot) {
  if (!n) return true;
  if (n->peer.get() == peer) n->peer.reset();
  bool e0 = prune(n->child[0], peer, false);
  bool e1 = prune(n->child[1], peer, false);
  if (e0) n->child[0].reset();
  if (e1) n->child[1].reset();
  // True tells the parent to free this node. The root is exempt, since insert() dereferences it
  // unchecked.
  return !isRoot && e0 && e1 && !n->peer;
}

void walk(const AllowedIps::Node* n, uint8_t* addr, int depth, int family,
          const std::function<void(const uint8_t*, int, const std::shared_ptr<Peer>&)>& fn) {
  if (!n) return;
  if (n->peer) fn(addr, depth, n->peer);
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    if (b) addr[depth / 8] |= uint8_t(0x80 >> (depth % 8));
    walk(n->child[b].get(), addr, depth + 1, family, fn);
    // The buffer is shared by the whole walk, so the bit is cleared again before returning to the
    // parent.
    if (b) addr[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
  }
}
}  // namespace

void AllowedIps::removePeer(const Peer* peer) {
  prune(v4_, peer, true);
  prune(v6_, peer, true);
}

std::vector<Prefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<Prefix> out;
  for (int fam : {4, 6}) {
    uint8_t addr[16] = {};
    walk(fam == 4 ? v4_.get() : v6_.get(), addr, 0, fam,
         [&](const uint8_t* a, int bits, const std::shared_ptr<Peer>& p) {
           if (p.get() != peer) return;
           Prefix pr;
           pr.family = uint8_t(fam);
           std::memcpy(pr.addr, a, 16);
           pr.bits = uint8_t(bits);
           out.push_back(pr);
         });
  }
  return out;
}

void AllowedIps::clear() {
  v4_ = std::make_unique<Node>();
  v6_ = std::make_unique<Node>();
}

}  // namespace wg
