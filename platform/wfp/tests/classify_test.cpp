// Classification at the ALE layers over filters committed through the
// management API, as the isolation engine adds them.
#include "platform/wfp/classify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"

namespace platform::wfp {
namespace classify_test {
namespace {

const GUID kProvider = {0x51515151, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kSublayer = {0x52525252, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
const GUID kOtherSublayer = {0x53535353, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};

UINT32 V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// One filter to add, with the storage its conditions point to.
struct FilterSpec {
  GUID layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  GUID sublayer = kSublayer;
  FWP_ACTION_TYPE action = FWP_ACTION_BLOCK;
  int weight = -1;  // FWP_EMPTY
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> masks;
  std::vector<std::unique_ptr<FWP_RANGE0>> ranges;

  FilterSpec& NotLoopback() {
    FWPM_FILTER_CONDITION0 c;
    c.fieldKey = FWPM_CONDITION_FLAGS;
    c.matchType = FWP_MATCH_FLAGS_NONE_SET;
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    conditions.push_back(c);
    return *this;
  }
  FilterSpec& Remote(const char* address, UINT32 mask) {
    auto m = std::make_unique<FWP_V4_ADDR_AND_MASK>();
    m->addr = V4(address);
    m->mask = mask;
    FWPM_FILTER_CONDITION0 c;
    c.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = m.get();
    masks.push_back(std::move(m));
    conditions.push_back(c);
    return *this;
  }
  FilterSpec& RemotePorts(UINT16 low, UINT16 high) {
    auto r = std::make_unique<FWP_RANGE0>();
    r->valueLow.type = FWP_UINT16;
    r->valueLow.uint16 = low;
    r->valueHigh.type = FWP_UINT16;
    r->valueHigh.uint16 = high;
    FWPM_FILTER_CONDITION0 c;
    c.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    c.matchType = FWP_MATCH_RANGE;
    c.conditionValue.type = FWP_RANGE_TYPE;
    c.conditionValue.rangeValue = r.get();
    ranges.push_back(std::move(r));
    conditions.push_back(c);
    return *this;
  }
};

class AleClassifyTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    FWPM_SESSION0 session;
    wchar_t name[] = L"Classify test";
    session.displayData.name = name;
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine_), 0u);
    FWPM_PROVIDER0 provider;
    provider.providerKey = kProvider;
    wchar_t pname[] = L"Provider";
    provider.displayData.name = pname;
    ASSERT_EQ(FwpmProviderAdd0(engine_, &provider, nullptr), 0u);
    for (const GUID& key : {kSublayer, kOtherSublayer}) {
      GUID provider_key = kProvider;
      FWPM_SUBLAYER0 sublayer;
      sublayer.subLayerKey = key;
      wchar_t sname[] = L"Sublayer";
      sublayer.displayData.name = sname;
      sublayer.providerKey = &provider_key;
      ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sublayer, nullptr), 0u);
    }
  }
  void TearDown() override {
    if (engine_) FwpmEngineClose0(engine_);
    HostRootTest::TearDown();
  }

  GUID Add(const FilterSpec& spec) {
    GUID provider = kProvider;
    FWPM_FILTER0 filter;
    filter.filterKey = NewGuid();
    wchar_t name[] = L"Filter";
    filter.displayData.name = name;
    filter.providerKey = &provider;
    filter.layerKey = spec.layer;
    filter.subLayerKey = spec.sublayer;
    if (spec.weight >= 0) {
      filter.weight.type = FWP_UINT8;
      filter.weight.uint8 = static_cast<UINT8>(spec.weight);
    }
    filter.numFilterConditions = static_cast<UINT32>(spec.conditions.size());
    filter.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(spec.conditions.data());
    filter.action.type = spec.action;
    EXPECT_EQ(FwpmFilterAdd0(engine_, &filter, nullptr, nullptr), 0u);
    return filter.filterKey;
  }

  static FWP_ACTION_TYPE Connect(const char* remote, UINT16 port, bool inbound = false) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, remote, &to.sin_addr);
    AleFlow flow;
    EXPECT_TRUE(MakeAleFlow(nullptr, reinterpret_cast<const sockaddr*>(&to), 6, inbound, &flow));
    return ClassifyAle(flow);
  }

  HANDLE engine_ = nullptr;
};

// The isolation set: block all but loopback, permit one remote-standing host
// on one port range. Loopback proper passes, the permitted host passes, every
// other remote-standing address is blocked, and nothing is remote-standing
// until test control says so.
TEST_F(AleClassifyTest, IsolationFiltersBlockRemoteStandingHostsButThePermittedOne) {
  Add(FilterSpec().NotLoopback());
  FilterSpec permit;
  permit.action = FWP_ACTION_PERMIT;
  permit.Remote("127.0.10.5", 0xFFFFFFFF).RemotePorts(443, 444);
  Add(permit);
  EXPECT_EQ(Connect("127.0.10.9", 80), FWP_ACTION_PERMIT) << "undeclared: plain loopback";

  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  struct Case {
    const char* remote;
    UINT16 port;
    FWP_ACTION_TYPE expected;
  } const cases[] = {
      {"127.0.0.1", 80, FWP_ACTION_PERMIT},    // loopback proper
      {"127.0.11.1", 80, FWP_ACTION_PERMIT},   // outside the declared network
      {"127.0.10.5", 443, FWP_ACTION_PERMIT},  // the permitted host and port
      {"127.0.10.5", 444, FWP_ACTION_PERMIT},
      {"127.0.10.5", 80, FWP_ACTION_BLOCK},  // the permitted host, another port
      {"127.0.10.6", 443, FWP_ACTION_BLOCK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Connect(c.remote, c.port), c.expected) << c.remote << ":" << c.port;
  // The accept layer has no filter: inbound flows pass.
  EXPECT_EQ(Connect("127.0.10.6", 443, true), FWP_ACTION_PERMIT);
  ASSERT_TRUE(test::DeclareRemoteStanding({}));
  EXPECT_EQ(Connect("127.0.10.6", 443), FWP_ACTION_PERMIT);
}

// Within a sublayer the heavier filter decides; a block of any sublayer wins.
TEST_F(AleClassifyTest, WeightsDecideWithinASublayerAndABlockWinsAcrossThem) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec heavy_block;
  heavy_block.weight = 15;
  heavy_block.NotLoopback();
  Add(heavy_block);
  FilterSpec permit;
  permit.action = FWP_ACTION_PERMIT;
  permit.Remote("127.0.10.5", 0xFFFFFFFF);
  Add(permit);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_BLOCK);
}

TEST_F(AleClassifyTest, ABlockInAnotherSublayerOutranksAPermit) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec permit;
  permit.action = FWP_ACTION_PERMIT;
  permit.Remote("127.0.10.5", 0xFFFFFFFF);
  Add(permit);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_PERMIT);
  FilterSpec other;
  other.sublayer = kOtherSublayer;
  other.RemotePorts(443, 443);
  Add(other);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_BLOCK);
  EXPECT_EQ(Connect("127.0.10.5", 80), FWP_ACTION_PERMIT);
}

// A row whose conditions are cut short is left out and counted; read as far
// as it decodes it would block the whole network instead of one port.
TEST_F(AleClassifyTest, ADamagedFilterRowIsSkippedAndCounted) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec block;
  block.Remote("127.0.10.0", 0xFFFFFF00).RemotePorts(80, 80);
  const GUID key = Add(block);
  EXPECT_EQ(Connect("127.0.10.5", 80), FWP_ACTION_BLOCK);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_PERMIT);

  // The stored form: per condition the field, four words and the blob's
  // length; the second condition keeps only part of its field.
  std::vector<UINT8> bytes;
  const auto field = GuidToBytes(FWPM_CONDITION_IP_REMOTE_ADDRESS);
  bytes.insert(bytes.end(), field.begin(), field.end());
  auto word = [&](UINT32 v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UINT8>(v >> (8 * i)));
  };
  word(FWP_MATCH_EQUAL);
  word(FWP_V4_ADDR_MASK);
  word(V4("127.0.10.0"));
  word(0xFFFFFF00);
  word(0);
  const auto port_field = GuidToBytes(FWPM_CONDITION_IP_REMOTE_PORT);
  bytes.insert(bytes.end(), port_field.begin(), port_field.begin() + 7);
  ASSERT_TRUE(test::DamageFilterConditions(key, bytes));

  const std::size_t before = DamagedFilterRows();
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_PERMIT);
  EXPECT_EQ(Connect("127.0.10.5", 80), FWP_ACTION_PERMIT);
  EXPECT_GE(DamagedFilterRows(), before + 2);
  for (const WfpObject& o : ReadCommittedObjects()) EXPECT_NE(o.key, key);
}

TEST(AleFlow, LoopbackFlagAndFamilies) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  AleFlow flow;
  ASSERT_TRUE(MakeAleFlow(nullptr, reinterpret_cast<const sockaddr*>(&six), 17, false, &flow));
  EXPECT_TRUE(flow.v6);
  EXPECT_EQ(flow.flags, FWP_CONDITION_FLAG_IS_LOOPBACK);
  EXPECT_EQ(flow.protocol, 17);
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_FALSE(MakeAleFlow(nullptr, &unix_address, 6, false, &flow));
  EXPECT_FALSE(CurrentAppId().empty());
}

}  // namespace
}  // namespace classify_test
}  // namespace platform::wfp
