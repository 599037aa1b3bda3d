#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"

namespace platform::wfp {
namespace {

const GUID kProvider = {0x11111111, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kContext = {0x22222222, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
const GUID kSublayer = {0x33333333, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
const GUID kCallout = {0x44444444, 0x4, 0x4, {4, 4, 4, 4, 4, 4, 4, 4}};

class WfpEngineTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    if (engine_) FwpmEngineClose0(engine_);
    HostRootTest::TearDown();
  }

  HANDLE Open(bool dynamic = true) {
    FWPM_SESSION0 session;
    wchar_t name[] = L"Test session";
    session.displayData.name = name;
    session.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
    HANDLE engine = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine), 0u);
    return engine;
  }

  DWORD AddProvider(HANDLE engine) {
    FWPM_PROVIDER0 provider;
    provider.providerKey = kProvider;
    wchar_t name[] = L"Provider";
    wchar_t service[] = L"svc";
    provider.displayData.name = name;
    provider.serviceName = service;
    return FwpmProviderAdd0(engine, &provider, nullptr);
  }

  DWORD AddBase(HANDLE engine) {
    if (DWORD rc = AddProvider(engine)) return rc;
    GUID provider_key = kProvider;
    UINT8 bytes[4] = {1, 0, 0, 0};
    FWP_BYTE_BLOB blob{4, bytes};
    FWPM_PROVIDER_CONTEXT0 context;
    context.providerContextKey = kContext;
    wchar_t cname[] = L"Context";
    context.displayData.name = cname;
    context.providerKey = &provider_key;
    context.dataBuffer = &blob;
    if (DWORD rc = FwpmProviderContextAdd0(engine, &context, nullptr, nullptr)) return rc;
    FWPM_SUBLAYER0 sublayer;
    sublayer.subLayerKey = kSublayer;
    wchar_t sname[] = L"Sublayer";
    sublayer.displayData.name = sname;
    sublayer.providerKey = &provider_key;
    sublayer.weight = 0xFFFF;
    if (DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr)) return rc;
    FWPM_CALLOUT0 callout;
    callout.calloutKey = kCallout;
    wchar_t oname[] = L"Callout";
    callout.displayData.name = oname;
    callout.flags = FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT;
    callout.providerKey = &provider_key;
    callout.applicableLayer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    return FwpmCalloutAdd0(engine, &callout, nullptr, nullptr);
  }

  DWORD AddFilter(HANDLE engine, const GUID& layer, std::vector<FWPM_FILTER_CONDITION0> conditions,
                  bool callout = false) {
    FWPM_FILTER0 filter;
    wchar_t name[] = L"Filter";
    filter.displayData.name = name;
    GUID provider_key = kProvider;
    filter.providerKey = &provider_key;
    filter.layerKey = layer;
    filter.subLayerKey = kSublayer;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = 1;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.data();
    if (callout) {
      filter.flags = FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT;
      filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
      filter.action.calloutKey = kCallout;
      filter.providerContextKey = kContext;
      filter.weight.type = FWP_EMPTY;
    }
    return FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  }

  static FWPM_FILTER_CONDITION0 Port(const GUID& field, UINT16 port) {
    FWPM_FILTER_CONDITION0 c;
    c.fieldKey = field;
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = port;
    return c;
  }

  HANDLE engine_ = nullptr;
};

TEST_F(WfpEngineTest, CommittedObjectsAreKeptUntilTheDynamicSessionCloses) {
  engine_ = Open();
  ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), 0u);
  ASSERT_EQ(AddBase(engine_), 0u);
  ASSERT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, {}, true), 0u);
  // Nothing is seen before the commit.
  EXPECT_TRUE(test::DumpTable().empty());
  ASSERT_EQ(FwpmTransactionCommit0(engine_), 0u);
  const std::vector<std::string> expected = {
      "provider|Provider||0x0|-|-|-|empty|0x0|-|-|||svc",
      "context|Context||0x0|{11111111-0001-0001-0101-010101010101}|-|-|empty|0x0|-|-||01000000|",
      "sublayer|Sublayer||0x0|{11111111-0001-0001-0101-010101010101}|-|-|u16:65535|0x0|-|-|||",
      "callout|Callout||0x20000|{11111111-0001-0001-0101-010101010101}|"
      "{AF80470A-5596-4C13-9992-539E6FE57967}|-|empty|0x0|-|-|||",
      "filter|Filter||0x4|{11111111-0001-0001-0101-010101010101}|"
      "{AF80470A-5596-4C13-9992-539E6FE57967}|{33333333-0003-0003-0303-030303030303}|empty|"
      "0x6004|{44444444-0004-0004-0404-040404040404}|{22222222-0002-0002-0202-020202020202}|||",
  };
  EXPECT_EQ(test::DumpTable(), expected);
  EXPECT_EQ(platform::testing::ModeOf(host_root() / "wfp"), 0700u);
  EXPECT_EQ(platform::testing::ModeOf(host_root() / "wfp" / "wfp.db"), 0600u);
  EXPECT_EQ(FwpmEngineClose0(engine_), 0u);
  engine_ = nullptr;
  EXPECT_TRUE(test::DumpTable().empty());
}

TEST_F(WfpEngineTest, ANonDynamicSessionLeavesItsObjects) {
  engine_ = Open(false);
  ASSERT_EQ(AddProvider(engine_), 0u);
  EXPECT_EQ(FwpmEngineClose0(engine_), 0u);
  engine_ = nullptr;
  EXPECT_EQ(test::DumpTable().size(), 1u);
}

TEST_F(WfpEngineTest, TransactionsNestNeitherAbortKeepsNothing) {
  engine_ = Open();
  EXPECT_EQ(FwpmTransactionCommit0(engine_), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), 0u);
  EXPECT_EQ(FwpmTransactionBegin0(engine_, 0), FWP_E_TXN_IN_PROGRESS);
  ASSERT_EQ(AddBase(engine_), 0u);
  EXPECT_EQ(FwpmTransactionAbort0(engine_), 0u);
  EXPECT_EQ(FwpmTransactionAbort0(engine_), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_TRUE(test::DumpTable().empty());
  // The aborted objects can be added again.
  EXPECT_EQ(AddBase(engine_), 0u);
  EXPECT_EQ(test::DumpTable().size(), 4u);
}

TEST_F(WfpEngineTest, RefusesWhatTheEngineRefuses) {
  engine_ = Open();
  ASSERT_EQ(AddBase(engine_), 0u);
  EXPECT_EQ(AddProvider(engine_), FWP_E_ALREADY_EXISTS);
  FWPM_FILTER_CONDITION0 range;
  range.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  range.matchType = FWP_MATCH_RANGE;
  FWP_RANGE0 ports;
  ports.valueLow.type = FWP_UINT16;
  ports.valueLow.uint16 = 1000;
  ports.valueHigh.type = FWP_UINT16;
  ports.valueHigh.uint16 = 2000;
  range.conditionValue.type = FWP_RANGE_TYPE;
  range.conditionValue.rangeValue = &ports;
  FWPM_FILTER_CONDITION0 range_as_equal = range;
  range_as_equal.matchType = FWP_MATCH_EQUAL;
  FWP_RANGE0 reversed = ports;
  reversed.valueLow.uint16 = 3000;
  FWPM_FILTER_CONDITION0 reversed_range = range;
  reversed_range.conditionValue.rangeValue = &reversed;
  FWPM_FILTER_CONDITION0 wrong_type = Port(FWPM_CONDITION_IP_LOCAL_PORT, 0);
  wrong_type.conditionValue.type = FWP_UINT32;
  FWPM_FILTER_CONDITION0 direction;
  direction.fieldKey = FWPM_CONDITION_DIRECTION;
  direction.conditionValue.type = FWP_UINT32;
  direction.conditionValue.uint32 = 0;
  const GUID unknown_layer = {0x99, 0x9, 0x9, {9}};
  struct Case {
    const char* what;
    GUID layer;
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    DWORD expected;
  };
  const Case cases[] = {
      {"a port range", FWPM_LAYER_ALE_AUTH_CONNECT_V4, {range}, 0},
      {"a range with the equal match",
       FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       {range_as_equal},
       FWP_E_MATCH_TYPE_MISMATCH},
      {"a reversed range", FWPM_LAYER_ALE_AUTH_CONNECT_V4, {reversed_range}, FWP_E_INVALID_RANGE},
      {"a port as a 32-bit value",
       FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       {wrong_type},
       FWP_E_TYPE_MISMATCH},
      {"a remote port at a listen layer",
       FWPM_LAYER_ALE_AUTH_LISTEN_V4,
       {Port(FWPM_CONDITION_IP_REMOTE_PORT, 80)},
       FWP_E_CONDITION_NOT_FOUND},
      {"the direction at a connect layer",
       FWPM_LAYER_ALE_AUTH_CONNECT_V6,
       {direction},
       FWP_E_CONDITION_NOT_FOUND},
      {"the direction at a flow layer", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, {direction}, 0},
      {"two ports of one field",
       FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       {Port(FWPM_CONDITION_IP_REMOTE_PORT, 80), Port(FWPM_CONDITION_IP_REMOTE_PORT, 443)},
       0},
      {"the same condition twice",
       FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       {Port(FWPM_CONDITION_IP_REMOTE_PORT, 80), Port(FWPM_CONDITION_IP_REMOTE_PORT, 80)},
       FWP_E_DUPLICATE_CONDITION},
      {"an unknown layer", unknown_layer, {}, FWP_E_LAYER_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddFilter(engine_, c.layer, c.conditions), c.expected) << c.what;
  }
  // A callout filter at another layer than its callout's, and a callout the
  // engine does not know.
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_STREAM_V4, {}, true), FWP_E_INCOMPATIBLE_LAYER);
  FWPM_FILTER0 filter;
  wchar_t name[] = L"F";
  filter.displayData.name = name;
  filter.layerKey = FWPM_LAYER_STREAM_V4;
  filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
  filter.action.calloutKey = unknown_layer;
  EXPECT_EQ(FwpmFilterAdd0(engine_, &filter, nullptr, nullptr), FWP_E_CALLOUT_NOT_FOUND);
  FWPM_CALLOUT0 callout;
  callout.displayData.name = name;
  callout.applicableLayer = unknown_layer;
  EXPECT_EQ(FwpmCalloutAdd0(engine_, &callout, nullptr, nullptr), FWP_E_LAYER_NOT_FOUND);
}

TEST_F(WfpEngineTest, BeforeWindows7RepeatedFieldsAreRefused) {
  platform::OsIdentity vista = platform::GetOsIdentity();
  vista.major_version = 6;
  vista.minor_version = 0;
  platform::SetOsIdentity(vista);
  engine_ = Open();
  ASSERT_EQ(AddBase(engine_), 0u);
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                      {Port(FWPM_CONDITION_IP_REMOTE_PORT, 80),
                       Port(FWPM_CONDITION_IP_REMOTE_PORT, 443)}),
            FWP_E_DUPLICATE_CONDITION);
}

TEST_F(WfpEngineTest, TestControlFailsTheNextCallOnce) {
  test::FailNextCall("FwpmEngineOpen0", 5);
  HANDLE engine = nullptr;
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 5u);
  engine_ = Open();
  test::FailNextCall("FwpmProviderAdd0", FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(AddProvider(engine_), FWP_E_ALREADY_EXISTS);
  EXPECT_TRUE(test::DumpTable().empty());
  EXPECT_EQ(AddProvider(engine_), 0u);
  EXPECT_EQ(FwpmEngineClose0(reinterpret_cast<HANDLE>(0x1)), ERROR_INVALID_HANDLE);
}

// A failure kept under the host root is taken by the next call of whichever
// process makes it, once; one of this process's own comes first.
TEST_F(WfpEngineTest, AFailureForAnyProcessIsTakenOnceFromTheHostRoot) {
  engine_ = Open();
  ASSERT_TRUE(test::FailNextCallInAnyProcess("FwpmProviderAdd0", 5));
  test::FailNextCall("FwpmProviderAdd0", FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(AddProvider(engine_), FWP_E_ALREADY_EXISTS);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE engine = Open();
    const char result = AddProvider(engine) == 5 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &result, 1);
    ::_exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(result, 'y');
  EXPECT_EQ(AddProvider(engine_), 0u);
}

TEST_F(WfpEngineTest, ADynamicSessionOfAKilledProcessLeavesNothing) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    HANDLE engine = Open();
    const char result = AddBase(engine) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &result, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(result, 'y');
  EXPECT_EQ(test::DumpTable().size(), 4u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(test::DumpTable().empty());
}

// The isolation layers take address masks of their family and the flags field;
// the other layer family's mask and a flags field matched for equality are refused.
TEST_F(WfpEngineTest, AcceptLayersTakeAddressMasksAndFlagsConditions) {
  engine_ = Open();
  ASSERT_EQ(AddBase(engine_), 0u);
  FWP_V4_ADDR_AND_MASK v4{0x0A000000, 0xFF000000};
  FWP_V6_ADDR_AND_MASK v6{{0xfe, 0x80}, 64};
  FWPM_FILTER_CONDITION0 remote4;
  remote4.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
  remote4.conditionValue.type = FWP_V4_ADDR_MASK;
  remote4.conditionValue.v4AddrMask = &v4;
  FWPM_FILTER_CONDITION0 remote6 = remote4;
  remote6.conditionValue.type = FWP_V6_ADDR_MASK;
  remote6.conditionValue.v6AddrMask = &v6;
  FWPM_FILTER_CONDITION0 loopback;
  loopback.fieldKey = FWPM_CONDITION_FLAGS;
  loopback.matchType = FWP_MATCH_FLAGS_NONE_SET;
  loopback.conditionValue.type = FWP_UINT32;
  loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  FWPM_FILTER_CONDITION0 flags_equal = loopback;
  flags_equal.matchType = FWP_MATCH_EQUAL;
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {remote4, loopback}), 0u);
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_CONNECT_V6, {remote6}), 0u);
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, {remote4}), FWP_E_TYPE_MISMATCH);
  EXPECT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_CONNECT_V4, {flags_equal}),
            FWP_E_MATCH_TYPE_MISMATCH);
  std::vector<WfpCondition> accept, connect;
  for (const WfpObject& o : ReadCommittedObjects()) {
    if (o.layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) accept = o.conditions;
    if (o.layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6) connect = o.conditions;
  }
  ASSERT_EQ(accept.size(), 2u);
  EXPECT_EQ(accept[0].type, static_cast<UINT32>(FWP_V4_ADDR_MASK));
  EXPECT_EQ(accept[0].value, 0x0A000000u);
  EXPECT_EQ(accept[0].high, 0xFF000000u);
  EXPECT_EQ(accept[1].match, static_cast<UINT32>(FWP_MATCH_FLAGS_NONE_SET));
  EXPECT_EQ(accept[1].value, 1u);
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].value, 64u);
  ASSERT_EQ(connect[0].blob.size(), 16u);
  EXPECT_EQ(connect[0].blob[0], 0xfe);
}

// An enumeration inside a transaction sees the engine's own pending filters;
// deletions wait for the commit and an abort leaves the committed set alone.
TEST_F(WfpEngineTest, EnumerationAndDeletionFollowTheTransaction) {
  engine_ = Open();
  ASSERT_EQ(AddBase(engine_), 0u);
  ASSERT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_CONNECT_V4, {}), 0u);
  ASSERT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_LISTEN_V4, {}), 0u);
  GUID provider = kProvider;
  FWPM_FILTER_ENUM_TEMPLATE0 selection;
  selection.providerKey = &provider;
  selection.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  selection.actionMask = 0xFFFFFFFF;
  auto keys = [&] {
    std::vector<GUID> out;
    HANDLE enumeration = nullptr;
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(engine_, &selection, &enumeration), 0u);
    FWPM_FILTER0** entries = nullptr;
    UINT32 count = 0;
    EXPECT_EQ(FwpmFilterEnum0(engine_, enumeration, 0xFFFFFFFF, &entries, &count), 0u);
    for (UINT32 i = 0; i < count; ++i) out.push_back(entries[i]->filterKey);
    FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine_, enumeration), 0u);
    return out;
  };
  const std::vector<GUID> committed = keys();
  ASSERT_EQ(committed.size(), 1u);

  ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), 0u);
  ASSERT_EQ(FwpmFilterDeleteByKey0(engine_, &committed[0]), 0u);
  ASSERT_EQ(AddFilter(engine_, FWPM_LAYER_ALE_AUTH_CONNECT_V4, {}), 0u);
  const std::vector<GUID> pending = keys();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_NE(pending[0], committed[0]);
  EXPECT_EQ(test::DumpTable().size(), 6u);  // four base objects, two filters
  ASSERT_EQ(FwpmTransactionAbort0(engine_), 0u);
  EXPECT_EQ(keys(), committed);

  ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), 0u);
  ASSERT_EQ(FwpmFilterDeleteByKey0(engine_, &committed[0]), 0u);
  EXPECT_EQ(FwpmFilterDeleteByKey0(engine_, &committed[0]), FWP_E_FILTER_NOT_FOUND);
  ASSERT_EQ(FwpmTransactionCommit0(engine_), 0u);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(test::DumpTable().size(), 5u);
}

}  // namespace
}  // namespace platform::wfp
