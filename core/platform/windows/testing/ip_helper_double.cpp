/*
 * Stands in for the Windows IP helper with routes, addresses, adapter settings and DNS settings
 * kept in memory. The constructor fills a function table with the free functions below, which all
 * work on one global State under its mutex. Code under test calls through that table, while a test
 * seeds adapters and routes and reads the outcome through the class's own methods. A route added
 * or deleted, from either side, is announced to the registered listeners after the lock is
 * released. Adapters must be added first, as routes and addresses are refused for an unknown LUID.
 */
#include "ip_helper_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "net_windows.h"

namespace platform::testing {

// Everything the double remembers, guarded by mu. The mutex is not recursive, so a function
// holding it must not call one of the table functions, which lock it themselves.
struct IpHelperDouble::State {
  std::mutex mu;
  std::vector<Adapter> adapters;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  std::map<uint64_t, std::pair<std::wstring, std::wstring>> dns;  // by LUID: servers, search list
  struct Listener {
    PIPFORWARD_CHANGE_CALLBACK callback;
    void* context;
    ADDRESS_FAMILY family;
  };
  // Keyed by the number handed out as the handle; the map's order makes listeners hear a change in
  // the order they registered.
  std::map<uintptr_t, Listener> listeners;
  // Starts at 1 so that no registration gets a null handle, which a caller may take to mean none.
  uintptr_t nextHandle = 1;
  int announced = 0;
};

namespace {

// Global because the table holds plain function pointers, which have no parameter through which
// the double could be passed.
IpHelperDouble::State* state = nullptr;

using Adapter = IpHelperDouble::Adapter;

// The caller holds mu and uses the result only while holding it: the pointer goes into the
// adapters vector, which addAdapter may reallocate.
Adapter* byLuid(uint64_t luid) {
  for (Adapter& a : state->adapters)
    if (a.luid == luid) return &a;
  return nullptr;
}
Adapter* byIndex(NET_IFINDEX index) {
  for (Adapter& a : state->adapters)
    if (a.index == static_cast<int>(index)) return &a;
  return nullptr;
}

// What makes two routes the same entry: interface, masked destination and next hop. The metric is
// left out, so adding a route again with another metric is refused as a duplicate, and a delete
// needs no matching metric.
bool sameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
  return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
         win::fromPrefix(a.DestinationPrefix).masked() == win::fromPrefix(b.DestinationPrefix).masked() &&
         win::fromSockaddr(a.NextHop) == win::fromSockaddr(b.NextHop);
}

// Called without the lock, as the system calls from a thread of its own.
void announce(MIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  // A copy, so that a callback may register or cancel a listener, or change routes, without
  // deadlocking on mu or disturbing this loop.
  std::vector<IpHelperDouble::State::Listener> listeners;
  {
    std::lock_guard lock(state->mu);
    // Counts changes, not calls: one added route adds 1 whether nobody or three listeners hear of
    // it.
    ++state->announced;
    for (auto& [h, l] : state->listeners) listeners.push_back(l);
  }
  for (auto& l : listeners)
    if (l.family == AF_UNSPEC || l.family == row.DestinationPrefix.Prefix.si_family) l.callback(l.context, &row, type);
}

// The Windows table types already contain one row, so this allocates room for one more than
// needed: three rows get space for four. No rows still gives a valid table with NumEntries 0. The
// memory comes from calloc because freeTable releases it with free.
template <class Table, class Row>
Table* tableOf(const std::vector<Row>& rows) {
  auto* t = static_cast<Table*>(std::calloc(1, sizeof(Table) + rows.size() * sizeof(Row)));
  t->NumEntries = static_cast<ULONG>(rows.size());
  std::copy(rows.begin(), rows.end(), t->Table);
  return t;
}

// Hands out a snapshot the caller must release through freeMibTable; later route changes do not
// show in it.
DWORD WINAPI getRoutes(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* out) {
  std::lock_guard lock(state->mu);
  std::vector<MIB_IPFORWARD_ROW2> rows;
  for (const auto& r : state->routes)
    if (family == AF_UNSPEC || r.DestinationPrefix.Prefix.si_family == family) rows.push_back(r);
  *out = tableOf<MIB_IPFORWARD_TABLE2>(rows);
  return 0;
}

VOID WINAPI freeTable(PVOID t) { std::free(t); }

// The LUID alone decides the interface: the index in the caller's row is overwritten with the
// adapter's. A refused row is neither stored nor announced.
DWORD WINAPI createRoute(const MIB_IPFORWARD_ROW2* row) {
  MIB_IPFORWARD_ROW2 r = *row;
  {
    std::lock_guard lock(state->mu);
    Adapter* a = byLuid(r.InterfaceLuid.Value);
    if (!a) return ERROR_NOT_FOUND;
    for (const auto& have : state->routes)
      if (sameRoute(have, r)) return ERROR_OBJECT_ALREADY_EXISTS;
    r.InterfaceIndex = static_cast<NET_IFINDEX>(a->index);
    state->routes.push_back(r);
  }
  // Outside the block above, since announce takes the same lock.
  announce(r, MibAddInstance);
  return 0;
}

DWORD WINAPI deleteRoute(const MIB_IPFORWARD_ROW2* row) {
  MIB_IPFORWARD_ROW2 gone{};
  {
    std::lock_guard lock(state->mu);
    auto it = std::find_if(state->routes.begin(), state->routes.end(),
                           [&](const MIB_IPFORWARD_ROW2& have) { return sameRoute(have, *row); });
    if (it == state->routes.end()) return ERROR_NOT_FOUND;
    // Copied before the erase so listeners get the stored row, with its metric and index, rather
    // than the caller's row, which only had to match as a key.
    gone = *it;
    state->routes.erase(it);
  }
  announce(gone, MibDeleteInstance);
  return 0;
}

DWORD WINAPI getInterface(PMIB_IPINTERFACE_ROW row) {
  std::lock_guard lock(state->mu);
  Adapter* a = byLuid(row->InterfaceLuid.Value);
  // Adapters have settings for IPv4 only; a row asking for IPv6 is answered as not found.
  if (!a || row->Family != AF_INET) return ERROR_NOT_FOUND;
  row->InterfaceIndex = static_cast<NET_IFINDEX>(a->index);
  row->Connected = a->connected;
  row->Metric = a->metric;
  row->NlMtu = static_cast<ULONG>(a->mtu);
  row->UseAutomaticMetric = a->automaticMetric;
  row->SitePrefixLength = 64;  // as Windows hands IPv4 rows out: it must go back as 0
  return 0;
}

DWORD WINAPI setInterface(PMIB_IPINTERFACE_ROW row) {
  std::lock_guard lock(state->mu);
  Adapter* a = byLuid(row->InterfaceLuid.Value);
  if (!a || row->Family != AF_INET) return ERROR_NOT_FOUND;
  // A row from getInterface passed straight back fails here, as it carries 64; the caller has to
  // zero the field first.
  if (row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  // Metric, MTU and the automatic flag are the fields taken over; a changed Connected in the row
  // has no effect.
  a->metric = row->Metric;
  a->mtu = static_cast<int>(row->NlMtu);
  a->automaticMetric = row->UseAutomaticMetric;
  return 0;
}

DWORD WINAPI getAddresses(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* out) {
  std::lock_guard lock(state->mu);
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (const auto& r : state->addresses)
    if (family == AF_UNSPEC || r.Address.si_family == family) rows.push_back(r);
  *out = tableOf<MIB_UNICASTIPADDRESS_TABLE>(rows);
  return 0;
}

bool sameAddress(const MIB_UNICASTIPADDRESS_ROW& a, const MIB_UNICASTIPADDRESS_ROW& b) {
  return a.InterfaceLuid.Value == b.InterfaceLuid.Value && win::fromSockaddr(a.Address) == win::fromSockaddr(b.Address);
}

// Stores the address and nothing else: no on-link route appears and no listener is called.
DWORD WINAPI createAddress(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lock(state->mu);
  Adapter* a = byLuid(row->InterfaceLuid.Value);
  if (!a) return ERROR_NOT_FOUND;
  for (const auto& have : state->addresses)
    if (sameAddress(have, *row)) return ERROR_OBJECT_ALREADY_EXISTS;
  MIB_UNICASTIPADDRESS_ROW r = *row;
  r.InterfaceIndex = static_cast<NET_IFINDEX>(a->index);
  state->addresses.push_back(r);
  return 0;
}

DWORD WINAPI deleteAddress(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lock(state->mu);
  auto it = std::find_if(state->addresses.begin(), state->addresses.end(),
                         [&](const MIB_UNICASTIPADDRESS_ROW& have) { return sameAddress(have, *row); });
  if (it == state->addresses.end()) return ERROR_NOT_FOUND;
  state->addresses.erase(it);
  return 0;
}

// Both index and LUID conversions answer ERROR_FILE_NOT_FOUND for an unknown adapter, unlike the
// entry functions above with their ERROR_NOT_FOUND.
DWORD WINAPI indexToLuid(NET_IFINDEX index, PNET_LUID luid) {
  std::lock_guard lock(state->mu);
  Adapter* a = byIndex(index);
  if (!a) return ERROR_FILE_NOT_FOUND;
  luid->Value = a->luid;
  return 0;
}

DWORD WINAPI luidToIndex(const NET_LUID* luid, PNET_IFINDEX index) {
  std::lock_guard lock(state->mu);
  Adapter* a = byLuid(luid->Value);
  if (!a) return ERROR_FILE_NOT_FOUND;
  *index = static_cast<NET_IFINDEX>(a->index);
  return 0;
}

DWORD WINAPI guidToLuid(const GUID* guid, PNET_LUID luid) {
  std::lock_guard lock(state->mu);
  for (const Adapter& a : state->adapters)
    if (std::memcmp(&a.guid, guid, sizeof *guid) == 0) {
      luid->Value = a.luid;
      return 0;
    }
  return ERROR_INVALID_PARAMETER;  // what Windows (and Wine) answer for a GUID no adapter has
}

DWORD WINAPI luidToGuid(const NET_LUID* luid, GUID* guid) {
  std::lock_guard lock(state->mu);
  Adapter* a = byLuid(luid->Value);
  if (!a) return ERROR_INVALID_PARAMETER;
  *guid = a->guid;
  return 0;
}

DWORD WINAPI notifyRoutes(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, PVOID context, BOOLEAN initial,
                          HANDLE* handle) {
  {
    std::lock_guard lock(state->mu);
    const uintptr_t h = state->nextHandle++;
    state->listeners[h] = {callback, context, family};
    *handle = reinterpret_cast<HANDLE>(h);
  }
  // Called with the lock released and the handle already written, on the registering thread. There
  // is no row for the initial notification, so a callback must accept null.
  if (initial) callback(context, nullptr, MibInitialNotification);
  return 0;
}

DWORD WINAPI cancelNotify(HANDLE handle) {
  std::lock_guard lock(state->mu);
  // Cancelling the same handle twice gives ERROR_INVALID_HANDLE the second time, as the first call
  // erased it.
  return state->listeners.erase(reinterpret_cast<uintptr_t>(handle)) ? 0 : ERROR_INVALID_HANDLE;
}

DWORD WINAPI setDns(GUID guid, const win::DnsInterfaceSettings* s) {
  std::lock_guard lock(state->mu);
  if (!s || s->Version != win::kDnsSettingsVersion1) return ERROR_INVALID_PARAMETER;
  for (const Adapter& a : state->adapters) {
    if (std::memcmp(&a.guid, &guid, sizeof guid) != 0) continue;
    // Creates the adapter's entry on the first call, whatever the flags, so both readers stop
    // answering <unset> from then on.
    auto& [servers, search] = state->dns[a.luid];
    // A flag with a null text clears that setting; without its flag a setting keeps its value, so
    // servers and search list can be set in separate calls.
    if (s->Flags & win::kDnsSettingNameServer) servers = s->NameServer ? s->NameServer : L"";
    if (s->Flags & win::kDnsSettingSearchList) search = s->SearchList ? s->SearchList : L"";
    return 0;
  }
  return ERROR_NOT_FOUND;
}

// Builds the system's row for a Route. The caller holds mu, because the adapter lookup reads
// shared state.
MIB_IPFORWARD_ROW2 rowOf(const Route& r) {
  MIB_IPFORWARD_ROW2 row;
  win::initRouteRow(row);
  Adapter* a = byIndex(static_cast<NET_IFINDEX>(r.ifindex));
  if (a) row.InterfaceLuid.Value = a->luid;
  row.InterfaceIndex = static_cast<NET_IFINDEX>(r.ifindex);
  row.DestinationPrefix = win::toPrefix(r.dest);
  // An unset next hop means on-link, which the row expresses as the zero address of the
  // destination's family.
  row.NextHop = win::toSockaddr(r.nextHop.unset() ? IpAddress::zero(r.dest.addr.family) : r.nextHop);
  row.Metric = r.metric;
  return row;
}

}  // namespace

IpHelperDouble::IpHelperDouble() {
  // Checked before anything is assigned, so a refused second double leaves the first one's state
  // untouched.
  if (state) throw std::logic_error("one IpHelperDouble at a time");
  state = new State;
  table_.getIpForwardTable2 = getRoutes;
  table_.freeMibTable = freeTable;
  table_.createIpForwardEntry2 = createRoute;
  table_.deleteIpForwardEntry2 = deleteRoute;
  table_.getIpInterfaceEntry = getInterface;
  table_.setIpInterfaceEntry = setInterface;
  table_.getUnicastIpAddressTable = getAddresses;
  table_.createUnicastIpAddressEntry = createAddress;
  table_.deleteUnicastIpAddressEntry = deleteAddress;
  table_.convertInterfaceIndexToLuid = indexToLuid;
  table_.convertInterfaceLuidToIndex = luidToIndex;
  table_.convertInterfaceGuidToLuid = guidToLuid;
  table_.convertInterfaceLuidToGuid = luidToGuid;
  table_.notifyRouteChange2 = notifyRoutes;
  table_.cancelMibChangeNotify2 = cancelNotify;
  table_.setInterfaceDnsSettings = setDns;
}

// Callers of the table must be finished by now, since its functions go through the global pointer.
// Resetting it to null lets the next test construct a new double.
IpHelperDouble::~IpHelperDouble() {
  delete state;
  state = nullptr;
}

void IpHelperDouble::addAdapter(const Adapter& a) {
  std::lock_guard lock(state->mu);
  state->adapters.push_back(a);
}

// Returns a copy, so a test can compare it later; an unknown index gives a default Adapter, not an
// error.
IpHelperDouble::Adapter IpHelperDouble::adapter(int index) const {
  std::lock_guard lock(state->mu);
  Adapter* a = byIndex(static_cast<NET_IFINDEX>(index));
  return a ? *a : Adapter{};
}

// Goes through createRoute, so listeners hear it like a change made by the system. The result is
// dropped: a duplicate or an unknown adapter changes nothing and announces nothing.
void IpHelperDouble::putRoute(const Route& r) {
  MIB_IPFORWARD_ROW2 row;
  {
    std::lock_guard lock(state->mu);
    // Built under the lock, which is then released because createRoute takes it again.
    row = rowOf(r);
  }
  createRoute(&row);
}

// The metric in r plays no part in finding the route; if none matches, nothing happens.
void IpHelperDouble::dropRoute(const Route& r) {
  MIB_IPFORWARD_ROW2 row;
  {
    std::lock_guard lock(state->mu);
    row = rowOf(r);
  }
  deleteRoute(&row);
}

std::vector<Route> IpHelperDouble::routes() const {
  std::lock_guard lock(state->mu);
  std::vector<Route> out;
  for (const auto& row : state->routes)
    out.push_back(Route{win::fromPrefix(row.DestinationPrefix), static_cast<int>(row.InterfaceIndex),
                        win::fromSockaddr(row.NextHop), row.Metric});
  return out;
}

std::vector<IpPrefix> IpHelperDouble::addresses(int index) const {
  std::lock_guard lock(state->mu);
  std::vector<IpPrefix> out;
  for (const auto& row : state->addresses)
    if (static_cast<int>(row.InterfaceIndex) == index)
      out.push_back(IpPrefix{win::fromSockaddr(row.Address), row.OnLinkPrefixLength});
  return out;
}

// Tells never set from cleared: <unset> when no DNS call reached the adapter or the index is
// unknown, an empty text when the servers were set to nothing.
std::wstring IpHelperDouble::nameServers(int index) const {
  std::lock_guard lock(state->mu);
  Adapter* a = byIndex(static_cast<NET_IFINDEX>(index));
  auto it = a ? state->dns.find(a->luid) : state->dns.end();
  return it == state->dns.end() ? L"<unset>" : it->second.first;
}

// Shares its entry with the servers, so after a call that set only servers this is empty rather
// than <unset>.
std::wstring IpHelperDouble::searchList(int index) const {
  std::lock_guard lock(state->mu);
  Adapter* a = byIndex(static_cast<NET_IFINDEX>(index));
  auto it = a ? state->dns.find(a->luid) : state->dns.end();
  return it == state->dns.end() ? L"<unset>" : it->second.second;
}

int IpHelperDouble::announced() const {
  std::lock_guard lock(state->mu);
  return state->announced;
}

// Registrations not yet cancelled; back at 0 once each watcher has given up its handle.
int IpHelperDouble::listening() const {
  std::lock_guard lock(state->mu);
  return static_cast<int>(state->listeners.size());
}

}  // namespace platform::testing
