#pragma once
// The IP helper calls the Windows network backend makes, as one small table: the system's
// (looked up in iphlpapi.dll at run time) or a test's in-memory double. Wine lacks most of them
// or only pretends (no routes added, no change notices), and a static import of one it lacks
// would end the process at its first call.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

namespace platform::win {

// The adapter's DNS settings as SetInterfaceDnsSettings takes them (Windows 10 2004 and
// later), declared here from its documentation: mingw-w64 declares neither.
struct DnsInterfaceSettings {
  ULONG Version;  // 1
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;  // addresses separated by commas; empty clears them
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x1;
inline constexpr ULONG64 kDnsSettingNameServer = 0x2;
inline constexpr ULONG64 kDnsSettingSearchList = 0x4;

struct IpHelper {
  decltype(&::GetIpForwardTable2) getIpForwardTable2;
  decltype(&::FreeMibTable) freeMibTable;
  decltype(&::CreateIpForwardEntry2) createIpForwardEntry2;
  decltype(&::DeleteIpForwardEntry2) deleteIpForwardEntry2;
  decltype(&::GetIpInterfaceEntry) getIpInterfaceEntry;
  decltype(&::SetIpInterfaceEntry) setIpInterfaceEntry;
  decltype(&::GetUnicastIpAddressTable) getUnicastIpAddressTable;
  decltype(&::CreateUnicastIpAddressEntry) createUnicastIpAddressEntry;
  decltype(&::DeleteUnicastIpAddressEntry) deleteUnicastIpAddressEntry;
  decltype(&::ConvertInterfaceIndexToLuid) convertInterfaceIndexToLuid;
  decltype(&::ConvertInterfaceLuidToIndex) convertInterfaceLuidToIndex;
  decltype(&::ConvertInterfaceGuidToLuid) convertInterfaceGuidToLuid;
  decltype(&::ConvertInterfaceLuidToGuid) convertInterfaceLuidToGuid;
  decltype(&::NotifyRouteChange2) notifyRouteChange2;
  decltype(&::CancelMibChangeNotify2) cancelMibChangeNotify2;
  DWORD(WINAPI* setInterfaceDnsSettings)(GUID, const DnsInterfaceSettings*);
};

// The system's table. A function this system lacks is null; the backend answers
// ERROR_CALL_NOT_IMPLEMENTED for it.
const IpHelper& systemIpHelper();

// Rows as the documented Initialize*Entry functions leave them (Wine lacks those too): zero,
// lifetimes infinite, origins manual.
void initRouteRow(MIB_IPFORWARD_ROW2& row);
void initAddressRow(MIB_UNICASTIPADDRESS_ROW& row);

}  // namespace platform::win
