// The adapter's own DNS servers, through SetInterfaceDnsSettings (looked up at run time: it
// came with Windows 10 2004, and Wine lacks it). They go with the adapter: a tunnel whose
// service was killed leaves nothing behind once its adapter is gone.
#include <string>

#include "net_windows.h"
#include "win_text.h"

namespace platform {
namespace win {
namespace {

class WinDnsConfig final : public DnsConfig {
 public:
  explicit WinDnsConfig(const IpHelper& ip) : ip_(ip) {}

  quarlo::Error set(int ifindex, const std::vector<IpAddress>& servers) override {
    auto guid = guidOf(ifindex);
    if (!guid.ok()) return guid.error;
    std::wstring list;
    for (const IpAddress& a : servers) {
      if (!a.v4()) continue;  // the adapter's IPv4 servers only
      if (!list.empty()) list += L",";
      list += widen(a.text());
    }
    if (quarlo::Error e = apply(guid.value, list)) return e;
    set_ = true;
    guid_ = guid.value;
    return {};
  }

  void restore() override {
    if (!set_) return;
    set_ = false;
    (void)apply(guid_, L"");
  }

 private:
  quarlo::Result<GUID> guidOf(int ifindex) const {
    if (!ip_.convertInterfaceIndexToLuid || !ip_.convertInterfaceLuidToGuid)
      return sysError("адаптер", ERROR_CALL_NOT_IMPLEMENTED);
    NET_LUID luid{};
    GUID guid{};
    if (DWORD e = ip_.convertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(ifindex), &luid))
      return sysError("адаптер " + std::to_string(ifindex), e);
    if (DWORD e = ip_.convertInterfaceLuidToGuid(&luid, &guid)) return sysError("адаптер " + std::to_string(ifindex), e);
    return guid;
  }

  // The name servers, and no search domains.
  quarlo::Error apply(const GUID& guid, std::wstring servers) const {
    if (!ip_.setInterfaceDnsSettings) return sysError("серверы DNS", ERROR_CALL_NOT_IMPLEMENTED);
    std::wstring none;
    DnsInterfaceSettings s{};
    s.Version = kDnsSettingsVersion1;
    s.Flags = kDnsSettingNameServer | kDnsSettingSearchList;
    s.NameServer = servers.data();
    s.SearchList = none.data();
    if (DWORD e = ip_.setInterfaceDnsSettings(guid, &s)) return sysError("серверы DNS", e);
    return {};
  }

  const IpHelper& ip_;
  bool set_ = false;
  GUID guid_{};
};

}  // namespace

std::unique_ptr<DnsConfig> dnsConfigOn(const IpHelper& ip) { return std::make_unique<WinDnsConfig>(ip); }

}  // namespace win

std::unique_ptr<DnsConfig> openDnsConfig() { return win::dnsConfigOn(win::systemIpHelper()); }

// The adapter's servers went with the adapter; nothing of the machine's own was replaced.
void restoreLeftoverDns() {}

}  // namespace platform
