#include "ip_helper.h"

#include <cstring>
#include <type_traits>

namespace platform::win {

const IpHelper& systemIpHelper() {
  static const IpHelper table = [] {
    IpHelper t{};
    HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return t;
    auto bind = [dll](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(dll, name)));
    };
    bind(t.getIpForwardTable2, "GetIpForwardTable2");
    bind(t.freeMibTable, "FreeMibTable");
    bind(t.createIpForwardEntry2, "CreateIpForwardEntry2");
    bind(t.deleteIpForwardEntry2, "DeleteIpForwardEntry2");
    bind(t.getIpInterfaceEntry, "GetIpInterfaceEntry");
    bind(t.setIpInterfaceEntry, "SetIpInterfaceEntry");
    bind(t.getUnicastIpAddressTable, "GetUnicastIpAddressTable");
    bind(t.createUnicastIpAddressEntry, "CreateUnicastIpAddressEntry");
    bind(t.deleteUnicastIpAddressEntry, "DeleteUnicastIpAddressEntry");
    bind(t.convertInterfaceIndexToLuid, "ConvertInterfaceIndexToLuid");
    bind(t.convertInterfaceLuidToIndex, "ConvertInterfaceLuidToIndex");
    bind(t.convertInterfaceGuidToLuid, "ConvertInterfaceGuidToLuid");
    bind(t.convertInterfaceLuidToGuid, "ConvertInterfaceLuidToGuid");
    bind(t.notifyRouteChange2, "NotifyRouteChange2");
    bind(t.cancelMibChangeNotify2, "CancelMibChangeNotify2");
    bind(t.setInterfaceDnsSettings, "SetInterfaceDnsSettings");
    return t;  // the DLL stays loaded for the process
  }();
  return table;
}

void initRouteRow(MIB_IPFORWARD_ROW2& row) {
  std::memset(&row, 0, sizeof row);
  row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  row.Origin = NlroManual;
  row.Loopback = TRUE;
  row.AutoconfigureAddress = TRUE;
}

void initAddressRow(MIB_UNICASTIPADDRESS_ROW& row) {
  std::memset(&row, 0, sizeof row);
  row.ValidLifetime = row.PreferredLifetime = 0xffffffff;
  row.PrefixOrigin = IpPrefixOriginManual;
  row.SuffixOrigin = IpSuffixOriginManual;
  row.DadState = IpDadStatePreferred;
}

}  // namespace platform::win
