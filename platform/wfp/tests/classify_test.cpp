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
#include "platform/base/text.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"
#include "platform/wfp/testing/filter_set.h"

namespace platform::wfp {
namespace classify_test {
namespace {

using testing::FilterSet;
using testing::FilterSpec;
using testing::V4;

FilterSpec Spec(FWP_ACTION_TYPE action) {
  FilterSpec spec;
  spec.action = action;
  return spec;
}

class AleClassifyTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    filters_ = std::make_unique<FilterSet>();
  }
  void TearDown() override {
    filters_.reset();
    HostRootTest::TearDown();
  }

  GUID Add(const FilterSpec& spec) {
    const GUID key = filters_->Add(spec);
    EXPECT_NE(key, GUID_NULL);
    return key;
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

  std::unique_ptr<FilterSet> filters_;
};

// The isolation set: block all but loopback, permit one remote-standing host
// on one port range. Loopback proper passes, the permitted host passes, every
// other remote-standing address is blocked, and nothing is remote-standing
// until test control says so.
TEST_F(AleClassifyTest, IsolationFiltersBlockRemoteStandingHostsButThePermittedOne) {
  filters_->BlockAllButLoopback(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  FilterSpec permit = Spec(FWP_ACTION_PERMIT);
  permit.remote = {V4("127.0.10.5"), 0xFFFFFFFF};
  permit.remote_ports = {443, 444};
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

// An application rule permits the flows of its program only.
TEST_F(AleClassifyTest, AnApplicationConditionMatchesThisProgramOnly) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  filters_->BlockAllButLoopback(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  FilterSpec other = Spec(FWP_ACTION_PERMIT);
  other.app_id = Utf16LeEncode(L"\\device\\harddiskvolume1\\other.exe", true);
  Add(other);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_BLOCK);
  FilterSpec self = Spec(FWP_ACTION_PERMIT);
  self.app_id = CurrentAppId();
  Add(self);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_PERMIT);
}

// Within a sublayer the heavier filter decides; a block of any sublayer wins.
TEST_F(AleClassifyTest, WeightsDecideWithinASublayerAndABlockWinsAcrossThem) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec heavy_block = Spec(FWP_ACTION_BLOCK);
  heavy_block.weight = 15;
  heavy_block.not_loopback = true;
  Add(heavy_block);
  FilterSpec permit = Spec(FWP_ACTION_PERMIT);
  permit.remote = {V4("127.0.10.5"), 0xFFFFFFFF};
  Add(permit);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_BLOCK);
}

TEST_F(AleClassifyTest, ABlockInAnotherSublayerOutranksAPermit) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec permit = Spec(FWP_ACTION_PERMIT);
  permit.remote = {V4("127.0.10.5"), 0xFFFFFFFF};
  Add(permit);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_PERMIT);
  FilterSpec other = Spec(FWP_ACTION_BLOCK);
  other.other_sublayer = true;
  other.remote_ports = {443, 443};
  Add(other);
  EXPECT_EQ(Connect("127.0.10.5", 443), FWP_ACTION_BLOCK);
  EXPECT_EQ(Connect("127.0.10.5", 80), FWP_ACTION_PERMIT);
}

// A row whose conditions are cut short is left out and counted; read as far
// as it decodes it would block the whole network instead of one port.
TEST_F(AleClassifyTest, ADamagedFilterRowIsSkippedAndCounted) {
  ASSERT_TRUE(test::DeclareRemoteStanding({"127.0.10.0/24"}));
  FilterSpec block = Spec(FWP_ACTION_BLOCK);
  block.remote = {V4("127.0.10.0"), 0xFFFFFF00};
  block.remote_ports = {80, 80};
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
