// The Windows firewall against a recording double of the filtering engine (Wine has no engine):
// one dynamic session, one transaction, our sublayer, and exactly the policy's filters with
// the engine's own layer and condition keys, values and weights.
#include <winsock2.h>
#include <windows.h>

#include <fwpmu.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/packet_filter.h"
#include "test_support.h"
#include "wfp_engine.h"
#include "win_text.h"

namespace {

using platform::FilterPolicy;
using platform::WfpCondition;
using platform::WfpFilter;
namespace wfp = platform::win::wfp;

// A condition copied out of the engine's structure, which belongs to the caller and may be gone
// after the call. Numbers go to value and leave bytes empty; the kinds passed by pointer do the
// reverse and leave value 0.
struct Condition {
  GUID key;
  UINT32 match;
  UINT32 type;
  UINT64 value;        // numbers
  std::string bytes;   // an IPv6 address or the program's ID
};
struct Recorded {
  GUID layer, sublayer;
  UINT8 weight;
  UINT32 action;
  std::vector<Condition> conditions;
};

struct Engine {
  UINT32 sessionFlags = 0;
  int opened = 0, closed = 0, begun = 0, committed = 0, aborted = 0;
  bool sublayer = false;
  std::vector<Recorded> filters;
  // With 5, filters 0 to 4 are recorded and the sixth is refused. The default of -1 equals no
  // size, so nothing fails.
  int failAtFilter = -1;  // this many filters go in, the next fails
  std::string appPath;
};
// Global because the engine's functions are plain functions without a context argument. SetUp
// replaces it before each test of the PacketFilter fixture.
Engine engine;
HANDLE const kEngine = reinterpret_cast<HANDLE>(0x1234);
// Not const and never changed by a test: the blob handed out by appId points straight into this
// string.
std::string fakeAppId = "app-id-of-the-service";

DWORD WINAPI open(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* s, HANDLE* h) {
  engine.sessionFlags = s ? s->flags : 0;
  ++engine.opened;
  *h = kEngine;
  return 0;
}
DWORD WINAPI close(HANDLE h) {
  if (h == kEngine) ++engine.closed;
  return 0;
}
DWORD WINAPI begin(HANDLE, UINT32) { return ++engine.begun, 0u; }
DWORD WINAPI commit(HANDLE) { return ++engine.committed, 0u; }
DWORD WINAPI abortTx(HANDLE) { return ++engine.aborted, 0u; }
DWORD WINAPI addSublayer(HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  // True only when the key is our sublayer's, so adding a different one leaves the test's check
  // failing.
  engine.sublayer = std::memcmp(&s->subLayerKey, &wfp::kSubLayer, sizeof(GUID)) == 0;
  return 0;
}
DWORD WINAPI addFilter(HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  // Checked before anything is recorded, so the current size is the index of the filter being
  // added.
  if (engine.failAtFilter == static_cast<int>(engine.filters.size())) return FWP_E_INVALID_ACTION_TYPE;
  Recorded r{f->layerKey, f->subLayerKey, f->weight.uint8, f->action.type, {}};
  // The weight is a tagged union, and the uint8 read above means something only under this type. A
  // failure here counts against the test that is running.
  EXPECT_EQ(f->weight.type, FWP_UINT8);
  for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
    const auto& c = f->filterCondition[i];
    Condition out{c.fieldKey, c.matchType, c.conditionValue.type, 0, {}};
    // The type tells which member of the union is valid. The last two kinds hold pointers, so
    // their bytes are copied now.
    switch (c.conditionValue.type) {
      case FWP_UINT8: out.value = c.conditionValue.uint8; break;
      case FWP_UINT16: out.value = c.conditionValue.uint16; break;
      case FWP_UINT32: out.value = c.conditionValue.uint32; break;
      case FWP_BYTE_ARRAY16_TYPE:
        out.bytes.assign(reinterpret_cast<const char*>(c.conditionValue.byteArray16->byteArray16), 16);
        break;
      case FWP_BYTE_BLOB_TYPE:
        out.bytes.assign(reinterpret_cast<const char*>(c.conditionValue.byteBlob->data), c.conditionValue.byteBlob->size);
        break;
      default: ADD_FAILURE() << "condition value type " << c.conditionValue.type;
    }
    r.conditions.push_back(out);
  }
  engine.filters.push_back(r);
  *id = engine.filters.size();
  return 0;
}
DWORD WINAPI appId(const wchar_t* path, FWP_BYTE_BLOB** out) {
  engine.appPath = platform::win::narrow(path);
  // Only the small header is allocated, and its data stays in fakeAppId. That is why freeMemory
  // deletes the header alone.
  auto* blob = new FWP_BYTE_BLOB{static_cast<UINT32>(fakeAppId.size()), reinterpret_cast<UINT8*>(fakeAppId.data())};
  *out = blob;
  return 0;
}
void WINAPI freeMemory(void** p) {
  delete static_cast<FWP_BYTE_BLOB*>(*p);
  *p = nullptr;
}

// The order must follow WfpEngine's members. close, commit and abortTx have the same signature, so
// swapping them would still compile and only upset the counts.
const platform::win::WfpEngine kRecording{open, close, begin, commit, abortTx, addSublayer, addFilter, appId, freeMemory};

platform::IpAddress addr(const char* text) { return platform::parseAddress(text).value; }
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PacketFilter : public ::testing::Test {
 protected:
  void SetUp() override { engine = Engine{}; }
  // Adapter index 7, mark 0x51 and one DNS server of each family, so the policy yields DNS filters
  // for both IPv4 and IPv6.
  FilterPolicy policy_{"quarlo", 7, 0x51, {addr("10.8.0.1"), addr("fd00::1")}};
};

TEST_F(PacketFilter, ThePolicysFiltersGoInOneTransactionOfADynamicSession) {
  auto filter = platform::win::packetFilterOn(kRecording);
  ASSERT_FALSE(filter->enable(policy_));
  EXPECT_EQ(engine.sessionFlags & platform::win::kSessionFlagDynamic, platform::win::kSessionFlagDynamic);
  EXPECT_EQ(engine.begun, 1);
  EXPECT_EQ(engine.committed, 1);
  EXPECT_EQ(engine.aborted, 0);
  EXPECT_TRUE(engine.sublayer);
  // The application ID is asked for the running program, which here is the test program. Renaming
  // that program means changing this text.
  EXPECT_NE(engine.appPath.find("platform_windows_net_test"), std::string::npos) << engine.appPath;

  // The expected list comes from the same function that describes the policy apart from any
  // engine, and is compared index by index, so the filters must also go in in its order.
  const auto want = platform::wfpFilters(policy_).value;
  ASSERT_EQ(engine.filters.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].rule);
    const Recorded& got = engine.filters[i];
    EXPECT_TRUE(same(got.layer, platform::win::layerKey(want[i].layer)));
    EXPECT_TRUE(same(got.sublayer, wfp::kSubLayer));
    EXPECT_EQ(got.weight, want[i].weight);
    EXPECT_EQ(got.action, want[i].permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK);
    ASSERT_EQ(got.conditions.size(), want[i].conditions.size());
    for (size_t j = 0; j < got.conditions.size(); ++j)
      EXPECT_TRUE(same(got.conditions[j].key, platform::win::conditionKey(want[i].conditions[j].field)));
  }

  // The engine's value forms, by what each condition is.
  auto find = [&](const std::string& rule, const GUID& layer) -> const Recorded& {
    // A recorded filter does not keep its rule's text, so the text is looked up in want and the
    // shared index leads to the recording. The sizes were asserted equal above. The layer is
    // needed as well, since one rule can stand in several layers.
    for (size_t i = 0; i < want.size(); ++i)
      if (want[i].rule == rule && same(engine.filters[i].layer, layer)) return engine.filters[i];
    ADD_FAILURE() << "no filter for " << rule;
    return engine.filters.front();
  };
  const auto& lo = find("oifname \"lo\" accept", wfp::kLayerConnectV4);
  ASSERT_EQ(lo.conditions.size(), 1u);
  EXPECT_TRUE(same(lo.conditions[0].key, wfp::kFlags));
  EXPECT_EQ(lo.conditions[0].match, static_cast<UINT32>(FWP_MATCH_FLAGS_ALL_SET));
  EXPECT_EQ(lo.conditions[0].value, static_cast<UINT64>(FWP_CONDITION_FLAG_IS_LOOPBACK));
  const auto& own = find("meta mark 0x51 accept", wfp::kLayerConnectV6);
  EXPECT_EQ(own.conditions[0].type, static_cast<UINT32>(FWP_BYTE_BLOB_TYPE));
  EXPECT_EQ(own.conditions[0].bytes, fakeAppId);
  const auto& dns4 =
      find("oifname \"quarlo\" meta l4proto { tcp, udp } th dport 53 ip daddr { 10.8.0.1 } accept", wfp::kLayerConnectV4);
  // Five conditions: the adapter, the two protocols tcp and udp, the port and the address. The
  // engine treats conditions on the same field as alternatives, so the two protocols fit in one
  // filter.
  ASSERT_EQ(dns4.conditions.size(), 5u);
  EXPECT_EQ(dns4.conditions[0].type, static_cast<UINT32>(FWP_UINT32));
  EXPECT_EQ(dns4.conditions[0].value, 7u) << "the adapter's index";
  EXPECT_EQ(dns4.conditions[1].type, static_cast<UINT32>(FWP_UINT8));
  EXPECT_EQ(dns4.conditions[3].type, static_cast<UINT32>(FWP_UINT16));
  EXPECT_EQ(dns4.conditions[3].value, 53u);
  EXPECT_EQ(dns4.conditions[4].value, 0x0a080001u) << "an IPv4 address in host order";
  const auto& dns6 =
      find("oifname \"quarlo\" meta l4proto { tcp, udp } th dport 53 ip6 daddr { fd00::1 } accept", wfp::kLayerConnectV6);
  EXPECT_EQ(dns6.conditions[4].type, static_cast<UINT32>(FWP_BYTE_ARRAY16_TYPE));
  // The length is given because the address holds zero bytes: a string built from the pointer
  // alone would stop after the first byte, fd.
  EXPECT_EQ(dns6.conditions[4].bytes, std::string(reinterpret_cast<const char*>(addr("fd00::1").bytes.data()), 16));

  // Off: the session closes, and its filters with it.
  ASSERT_FALSE(filter->disable());
  EXPECT_EQ(engine.closed, 1);
  EXPECT_FALSE(filter->disable()) << "twice is harmless";
  EXPECT_EQ(engine.closed, 1);
}

TEST_F(PacketFilter, AFailedFilterAbortsTheTransactionAndLeavesNothing) {
  // The failure comes in the middle, with five filters already accepted, so the backend has
  // something to roll back.
  engine.failAtFilter = 5;
  auto filter = platform::win::packetFilterOn(kRecording);
  auto e = filter->enable(policy_);
  EXPECT_EQ(e.code, static_cast<int>(FWP_E_INVALID_ACTION_TYPE)) << e.text;
  EXPECT_NE(e.text.find("брандмауэр: фильтр"), std::string::npos) << e.text;
  EXPECT_EQ(engine.aborted, 1);
  EXPECT_EQ(engine.committed, 0);
  EXPECT_EQ(engine.closed, 1) << "the session closed with the failure";
  EXPECT_FALSE(filter->disable());
  // The failed enable has already closed the session, so disable must succeed without closing it a
  // second time.
  EXPECT_EQ(engine.closed, 1);
}

TEST_F(PacketFilter, EnablingAgainReplacesTheWholePolicy) {
  auto filter = platform::win::packetFilterOn(kRecording);
  ASSERT_FALSE(filter->enable(policy_));
  // Another adapter index and no DNS servers: an empty server list is a valid policy.
  ASSERT_FALSE(filter->enable(FilterPolicy{"quarlo", 9, 0x51, {}}));
  EXPECT_EQ(engine.opened, 2);
  EXPECT_EQ(engine.closed, 1) << "the first session went before the second came";
  filter.reset();
  EXPECT_EQ(engine.closed, 2) << "and the last one with the filter object";
}

// Wine has no filtering engine: the real one says so, and nothing aborts.
TEST(PacketFilterSystem, TheRealEngineOpensOrSaysItCannot) {
  auto filter = platform::openPacketFilter();
  auto e = filter->enable(FilterPolicy{"quarlo", 1, 0x51, {}});
  if (platform::testing::underWine()) {
    EXPECT_EQ(e.code, RPC_S_CANNOT_SUPPORT) << e.text;
  }
  // Outside Wine the result of enable is left open, but disable has to succeed whether or not a
  // session was opened.
  EXPECT_FALSE(filter->disable());
}

}  // namespace
