// The tunnel firewall as the nftables table "inet quarlo". The policy is rendered to one rule
// text and handed to libnftables as one buffer, which the kernel applies as one transaction:
// the old table goes and the new one comes in the same step, so there is no moment without it.
#include <nftables/libnftables.h>

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/packet_filter.h"

namespace platform {
namespace {

// Declaring the table first makes the delete succeed when there was none.
constexpr const char* kDropTable = "table inet quarlo\ndelete table inet quarlo\n";

bool safeName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// One libnftables context for the network namespace the caller is in, kept open: closing its
// netlink socket costs the kernel about 28 ms, and that close sat on every "up". A context
// belongs to the namespace it was opened in, so a caller in another namespace (a test moving
// between its own) gets a new one, and the old one is closed on a thread of its own.
class Contexts {
 public:
  ~Contexts() {
    if (ctx_) nft_ctx_free(ctx_);
  }

  quarlo::Error run(const std::string& text) {
    std::lock_guard lock(mu_);
    const ino_t ns = currentNamespace();
    if (ctx_ && ns != ns_) {
      nft_ctx* old = ctx_;
      ctx_ = nullptr;
      try {
        std::thread([old] { nft_ctx_free(old); }).detach();
      } catch (...) {
        nft_ctx_free(old);
      }
    }
    if (!ctx_) {
      ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
      if (!ctx_) return quarlo::Error("nftables: нет контекста");
      ns_ = ns;
    }
    // Fresh buffers each time, so a message is this command's alone.
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
    int rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
    const char* buffered = nft_ctx_get_error_buffer(ctx_);
    std::string err = buffered ? buffered : "";
    nft_ctx_unbuffer_error(ctx_);
    nft_ctx_unbuffer_output(ctx_);
    if (rc != 0) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return quarlo::Error("nftables: " + (err.empty() ? std::string("отказ") : err));
    }
    return {};
  }

 private:
  static ino_t currentNamespace() {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
  }

  std::mutex mu_;
  nft_ctx* ctx_ = nullptr;
  ino_t ns_ = 0;
};

quarlo::Error run(const std::string& text) {
  static Contexts contexts;
  return contexts.run(text);
}

class NftablesFilter : public PacketFilter {
 public:
  quarlo::Error enable(const FilterPolicy& policy) override {
    auto text = nftablesRuleset(policy);
    if (!text.ok()) return text.error;
    auto err = run(text.value);
    if (!err) on_ = true;
    return err;
  }
  quarlo::Error disable() override {
    on_ = false;
    return run(kDropTable);
  }
  ~NftablesFilter() override {
    if (on_) disable();
  }

 private:
  bool on_ = false;
};

}  // namespace

quarlo::Result<std::string> nftablesRuleset(const FilterPolicy& p) {
  // The adapter name lands inside the rule text: only plain interface names go there.
  if (!safeName(p.adapter)) return quarlo::Error("брандмауэр: недопустимое имя адаптера");
  std::vector<std::string> dns4, dns6;
  for (const auto& a : p.dns) (a.v4() ? dns4 : dns6).push_back(a.text());
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", p.deviceMark);
  const std::string tun = "\"" + p.adapter + "\"";

  // Where DNS may go: only to the given servers, through the tunnel.
  std::string dnsRules;
  if (!p.dns.empty()) {
    if (!dns4.empty())
      dnsRules += "    oifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip daddr { " + join(dns4) + " } accept\n";
    if (!dns6.empty())
      dnsRules += "    oifname " + tun + " meta l4proto { tcp, udp } th dport 53 ip6 daddr { " + join(dns6) + " } accept\n";
    dnsRules += "    meta l4proto { tcp, udp } th dport 53 drop\n";
  }

  std::string t = kDropTable;
  t += "table inet quarlo {\n";
  t += "  chain output {\n";
  t += "    type filter hook output priority filter; policy drop;\n";
  t += "    oifname \"lo\" accept\n";
  if (p.deviceMark) t += std::string("    meta mark ") + mark + " accept\n";
  // What keeps the physical link itself working: address configuration and, for IPv6,
  // finding the neighbours (the gateway) the tunnel's own datagrams go through.
  t += "    udp sport 68 udp dport 67 accept\n";
  t += "    udp sport 546 udp dport 547 accept\n";
  t += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  t += dnsRules;
  t += "    oifname " + tun + " accept\n";
  t += "  }\n";
  // What the machine routes for others (containers, virtual machines) leaves by the same rule;
  // only the answers to it come back in from the tunnel.
  t += "  chain forward {\n";
  t += "    type filter hook forward priority filter; policy drop;\n";
  t += dnsRules;
  t += "    oifname " + tun + " accept\n";
  t += "    iifname " + tun + " ct state established,related accept\n";
  t += "  }\n";
  t += "}\n";
  return t;
}

std::unique_ptr<PacketFilter> openPacketFilter() { return std::make_unique<NftablesFilter>(); }

}  // namespace platform
