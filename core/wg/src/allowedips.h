#pragma once
// The allowed-IPs table: longest-prefix match from an address to a peer, one binary trie per
// address family. Outgoing packets pick their peer by destination; incoming packets must
// come from an address that maps back to the peer that sent them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wg {

struct Peer;

struct Prefix {
  uint8_t family = 4;
  uint8_t addr[16]{};
  uint8_t bits = 0;
  std::string toString() const;
  // "10.0.0.0/24", "fd00::/64" or a bare address (full length); host bits are cleared.
  static std::optional<Prefix> parse(std::string_view text);
};

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // A prefix belongs to one peer: inserting it again moves it.
  void insert(const Prefix& p, const std::shared_ptr<Peer>& peer);
  void removePeer(const Peer* peer);
  std::vector<Prefix> prefixesOf(const Peer* peer) const;
  // family 4 reads 4 bytes of addr, family 6 reads 16.
  std::shared_ptr<Peer> lookup(int family, const uint8_t* addr) const;
  void clear();

  struct Node;  // public only so the file's helpers can walk it

 private:
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace wg
