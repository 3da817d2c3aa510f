// The tunnel firewall on the Windows Filtering Platform: the policy's filters (wfpFilters,
// the same rules as the Linux nftables table) added in one transaction of a dynamic session,
// in a sublayer of our own. The session is held while the firewall is on; its filters go when
// it closes, also when the process dies, so nothing is left behind after a crash.
#include <cstring>
#include <vector>

#include "platform/packet_filter.h"
#include "wfp_engine.h"
#include "win_text.h"

namespace platform::win {

const WfpEngine& systemWfpEngine() {
  static const WfpEngine table = [] {
    WfpEngine t{};
    HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return t;
    auto bind = [dll](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(dll, name)));
    };
    bind(t.engineOpen, "FwpmEngineOpen0");
    bind(t.engineClose, "FwpmEngineClose0");
    bind(t.transactionBegin, "FwpmTransactionBegin0");
    bind(t.transactionCommit, "FwpmTransactionCommit0");
    bind(t.transactionAbort, "FwpmTransactionAbort0");
    bind(t.subLayerAdd, "FwpmSubLayerAdd0");
    bind(t.filterAdd, "FwpmFilterAdd0");
    bind(t.getAppIdFromFileName, "FwpmGetAppIdFromFileName0");
    bind(t.freeMemory, "FwpmFreeMemory0");
    return t;
  }();
  return table;
}

const GUID& layerKey(WfpFilter::Layer layer) {
  switch (layer) {
    case WfpFilter::Layer::connectV4: return wfp::kLayerConnectV4;
    case WfpFilter::Layer::connectV6: return wfp::kLayerConnectV6;
    case WfpFilter::Layer::forwardV4: return wfp::kLayerForwardV4;
    case WfpFilter::Layer::forwardV6: break;
  }
  return wfp::kLayerForwardV6;
}

const GUID& conditionKey(WfpCondition::Field field) {
  using F = WfpCondition::Field;
  switch (field) {
    case F::loopback: return wfp::kFlags;
    case F::ownProgram: return wfp::kAppId;
    case F::protocol: return wfp::kProtocol;
    case F::localPort: return wfp::kLocalPort;
    case F::remotePort: return wfp::kRemotePort;
    case F::remoteAddress: return wfp::kRemoteAddress;
    case F::interfaceIndex: return wfp::kInterfaceIndex;
    case F::destinationInterfaceIndex: return wfp::kDestinationInterfaceIndex;
    case F::sourceInterfaceIndex: break;
  }
  return wfp::kSourceInterfaceIndex;
}

namespace {

using quarlo::Error;

Error engineError(const std::string& what, DWORD code) { return sysError("брандмауэр: " + what, code); }

// One filter's conditions in the engine's form; the values they point at live here too.
struct EngineConditions {
  std::vector<FWPM_FILTER_CONDITION0> list;
  std::vector<std::unique_ptr<FWP_BYTE_ARRAY16>> addresses;

  EngineConditions(const WfpFilter& f, FWP_BYTE_BLOB* appId) {
    using F = WfpCondition::Field;
    for (const WfpCondition& c : f.conditions) {
      FWPM_FILTER_CONDITION0 e{};
      e.fieldKey = conditionKey(c.field);
      e.matchType = FWP_MATCH_EQUAL;
      switch (c.field) {
        case F::loopback:
          e.matchType = FWP_MATCH_FLAGS_ALL_SET;
          e.conditionValue.type = FWP_UINT32;
          e.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
          break;
        case F::ownProgram:
          e.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          e.conditionValue.byteBlob = appId;
          break;
        case F::protocol:
          e.conditionValue.type = FWP_UINT8;
          e.conditionValue.uint8 = static_cast<UINT8>(c.value);
          break;
        case F::localPort:
        case F::remotePort:
          e.conditionValue.type = FWP_UINT16;
          e.conditionValue.uint16 = static_cast<UINT16>(c.value);
          break;
        case F::remoteAddress:
          if (c.address.v4()) {
            e.conditionValue.type = FWP_UINT32;  // the engine wants it in host order
            e.conditionValue.uint32 = uint32_t(c.address.bytes[0]) << 24 | uint32_t(c.address.bytes[1]) << 16 |
                                      uint32_t(c.address.bytes[2]) << 8 | c.address.bytes[3];
          } else {
            addresses.push_back(std::make_unique<FWP_BYTE_ARRAY16>());
            std::memcpy(addresses.back()->byteArray16, c.address.bytes.data(), 16);
            e.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
            e.conditionValue.byteArray16 = addresses.back().get();
          }
          break;
        case F::interfaceIndex:
        case F::destinationInterfaceIndex:
        case F::sourceInterfaceIndex:
          e.conditionValue.type = FWP_UINT32;
          e.conditionValue.uint32 = c.value;
          break;
      }
      list.push_back(e);
    }
  }
};

class WfpFilterEngine final : public PacketFilter {
 public:
  explicit WfpFilterEngine(const WfpEngine& e) : e_(e) {}
  ~WfpFilterEngine() override { (void)disable(); }

  Error enable(const FilterPolicy& policy) override {
    auto filters = wfpFilters(policy);
    if (!filters.ok()) return filters.error;
    (void)disable();  // a new policy replaces the old one whole
    if (!e_.engineOpen || !e_.engineClose || !e_.transactionBegin || !e_.transactionCommit || !e_.transactionAbort ||
        !e_.subLayerAdd || !e_.filterAdd || !e_.getAppIdFromFileName || !e_.freeMemory)
      return engineError("нет фильтрации пакетов", ERROR_CALL_NOT_IMPLEMENTED);

    FWPM_SESSION0 session{};
    session.flags = kSessionFlagDynamic;
    wchar_t name[] = L"quarlo";
    session.displayData.name = name;
    HANDLE engine = nullptr;
    if (DWORD e = e_.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine))
      return engineError("сеанс фильтрации", e);
    if (Error e = addAll(engine, filters.value)) {
      e_.engineClose(engine);
      return e;
    }
    engine_ = engine;
    return {};
  }

  Error disable() override {
    if (!engine_) return {};
    // The dynamic session's filters go with it.
    const DWORD e = e_.engineClose(engine_);
    engine_ = nullptr;
    return e ? engineError("закрытие сеанса", e) : Error();
  }

 private:
  Error addAll(HANDLE engine, const std::vector<WfpFilter>& filters) {
    // The service's own program, whose datagrams to the peer leave by the physical adapter.
    wchar_t self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    if (n == 0 || n >= sizeof self / sizeof self[0]) return engineError("путь программы", GetLastError());
    FWP_BYTE_BLOB* appId = nullptr;
    if (DWORD e = e_.getAppIdFromFileName(self, &appId)) return engineError("программа службы", e);

    Error result;
    if (DWORD e = e_.transactionBegin(engine, 0)) {
      result = engineError("начало изменений", e);
    } else {
      result = addInTransaction(engine, filters, appId);
      if (result) {
        e_.transactionAbort(engine);
      } else if (DWORD c = e_.transactionCommit(engine)) {
        result = engineError("применение фильтров", c);
      }
    }
    e_.freeMemory(reinterpret_cast<void**>(&appId));
    return result;
  }

  Error addInTransaction(HANDLE engine, const std::vector<WfpFilter>& filters, FWP_BYTE_BLOB* appId) {
    FWPM_SUBLAYER0 sub{};
    sub.subLayerKey = wfp::kSubLayer;
    wchar_t name[] = L"quarlo";
    sub.displayData.name = name;
    sub.weight = 0xffff;  // asked before the other sublayers
    if (DWORD e = e_.subLayerAdd(engine, &sub, nullptr)) return engineError("подуровень", e);
    for (const WfpFilter& f : filters) {
      EngineConditions conditions(f, appId);
      std::wstring title = L"quarlo: " + widen(f.rule);
      FWPM_FILTER0 filter{};
      filter.displayData.name = title.data();
      filter.layerKey = layerKey(f.layer);
      filter.subLayerKey = wfp::kSubLayer;
      filter.weight.type = FWP_UINT8;
      filter.weight.uint8 = f.weight;
      filter.numFilterConditions = static_cast<UINT32>(conditions.list.size());
      filter.filterCondition = conditions.list.empty() ? nullptr : conditions.list.data();
      filter.action.type = f.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
      UINT64 id = 0;
      if (DWORD e = e_.filterAdd(engine, &filter, nullptr, &id)) return engineError("фильтр \"" + f.rule + "\"", e);
    }
    return {};
  }

  const WfpEngine& e_;
  HANDLE engine_ = nullptr;
};

}  // namespace

std::unique_ptr<PacketFilter> packetFilterOn(const WfpEngine& engine) {
  return std::make_unique<WfpFilterEngine>(engine);
}

}  // namespace platform::win

namespace platform {

std::unique_ptr<PacketFilter> openPacketFilter() { return win::packetFilterOn(win::systemWfpEngine()); }

}  // namespace platform
