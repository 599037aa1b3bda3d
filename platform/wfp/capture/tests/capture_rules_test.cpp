#include "platform/wfp/capture/capture_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {
namespace {

WfpCondition Equal(const GUID& field, std::uint32_t value) {
  WfpCondition c;
  c.field = field;
  c.type = field == FWPM_CONDITION_IP_PROTOCOL ? FWP_UINT8
           : field == FWPM_CONDITION_DIRECTION ? FWP_UINT32
                                               : FWP_UINT16;
  c.value = value;
  return c;
}

WfpCondition Range(const GUID& field, std::uint32_t low, std::uint32_t high) {
  WfpCondition c;
  c.field = field;
  c.match = FWP_MATCH_RANGE;
  c.type = FWP_RANGE_TYPE;
  c.value = low;
  c.high = high;
  return c;
}

std::vector<std::uint8_t> AppId(const std::wstring& path) {
  return platform::Utf16LeEncode(path, true);
}

WfpCondition App(const std::wstring& path) {
  WfpCondition c;
  c.field = FWPM_CONDITION_ALE_APP_ID;
  c.type = FWP_BYTE_BLOB_TYPE;
  c.blob = AppId(path);
  return c;
}

ClassifiedFlow Classified(std::uint8_t protocol, std::uint16_t local, std::uint16_t remote,
                          std::uint32_t direction = kDirectionOutbound, bool ipv6 = false,
                          std::vector<std::uint8_t> app_id = {}) {
  ClassifiedFlow flow;
  flow.protocol = protocol;
  flow.local_port = local;
  flow.remote_port = remote;
  flow.direction = direction;
  flow.ipv6 = ipv6;
  flow.app_id = std::move(app_id);
  return flow;
}

WfpObject Filter(const GUID& layer, UINT32 action, std::vector<WfpCondition> conditions) {
  WfpObject o;
  o.kind = "filter";
  o.provider = kCaptureProviderKey;
  o.layer = layer;
  o.sublayer = kCaptureSublayerKey;
  o.action = action;
  o.conditions = std::move(conditions);
  return o;
}

WfpObject Context(std::uint32_t flags) {
  WfpObject o;
  o.kind = "context";
  o.key = kCaptureProviderContextKey;
  o.provider = kCaptureProviderKey;
  o.data = {std::uint8_t(flags), 0, 0, 0};
  return o;
}

// What the service registers: the flow callouts for TCP and UDP, an
// application, two ports, and remote ports 49152-65535 of outbound flows.
std::vector<WfpObject> Registered(std::uint32_t flags) {
  std::vector<WfpObject> objects = {Context(flags)};
  for (const GUID* layer :
       {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6}) {
    objects.push_back(Filter(*layer, FWP_ACTION_CALLOUT_INSPECTION,
                             {Equal(FWPM_CONDITION_IP_PROTOCOL, kProtocolTcp),
                              Equal(FWPM_CONDITION_IP_PROTOCOL, kProtocolUdp)}));
    objects.push_back(Filter(*layer, FWP_ACTION_PERMIT, {App(L"system")}));
    objects.push_back(Filter(*layer, FWP_ACTION_PERMIT, {Equal(FWPM_CONDITION_IP_LOCAL_PORT, 53)}));
    objects.push_back(
        Filter(*layer, FWP_ACTION_PERMIT, {Range(FWPM_CONDITION_IP_REMOTE_PORT, 135, 139)}));
    objects.push_back(Filter(*layer, FWP_ACTION_PERMIT,
                             {Range(FWPM_CONDITION_IP_REMOTE_PORT, 49152, 65535),
                              Equal(FWPM_CONDITION_DIRECTION, kDirectionOutbound)}));
  }
  return objects;
}

TEST(CaptureRules, LeavesOutWhatThePermitFiltersAndConditionsExclude) {
  const CaptureRules rules = CaptureRules::From(Registered(kReportDatagrams));
  ASSERT_TRUE(rules.active());
  struct Case {
    const char* what;
    ClassifiedFlow flow;
    bool captured;
  };
  const Case cases[] = {
      {"an outbound web flow", Classified(kProtocolTcp, 40000, 443, kDirectionOutbound), true},
      {"over IPv6", Classified(kProtocolTcp, 40000, 443, kDirectionOutbound, true), true},
      {"ICMP, which the conditions refuse", Classified(1, 0, 0, kDirectionOutbound), false},
      {"an excluded program",
       Classified(kProtocolTcp, 40000, 443, kDirectionOutbound, false, AppId(L"system")), false},
      {"another program",
       Classified(kProtocolTcp, 40000, 443, kDirectionOutbound, false, AppId(L"other")), true},
      {"an excluded local port", Classified(kProtocolUdp, 53, 5000, kDirectionInbound), false},
      {"inside an excluded range", Classified(kProtocolTcp, 40000, 137, kDirectionOutbound), false},
      {"at a range's end", Classified(kProtocolTcp, 40000, 139, kDirectionOutbound), false},
      {"past a range", Classified(kProtocolTcp, 40000, 140, kDirectionOutbound), true},
      {"a high port outbound: both conditions hold",
       Classified(kProtocolTcp, 40000, 50000, kDirectionOutbound), false},
      {"a high port inbound: one holds", Classified(kProtocolTcp, 40000, 50000, kDirectionInbound),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.Captures(c.flow), c.captured) << c.what;
}

TEST(CaptureRules, DatagramsOnlyWithTheContextFlagAndNothingWithoutCallouts) {
  const ClassifiedFlow udp = Classified(kProtocolUdp, 5000, 5001);
  EXPECT_TRUE(CaptureRules::From(Registered(kReportDatagrams)).Captures(udp));
  EXPECT_FALSE(CaptureRules::From(Registered(0)).Captures(udp));
  EXPECT_TRUE(CaptureRules::From(Registered(0)).Captures(Classified(kProtocolTcp, 1, 2)));
  // Only the IPv4 callout filter: not registered as the driver needs.
  std::vector<WfpObject> half = Registered(0);
  std::erase_if(half, [](const WfpObject& o) {
    return o.layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 && o.action != FWP_ACTION_PERMIT;
  });
  EXPECT_FALSE(CaptureRules::From(half).active());
  EXPECT_FALSE(CaptureRules::From(half).Captures(Classified(kProtocolTcp, 1, 2)));
  // Objects of another provider count for nothing.
  std::vector<WfpObject> other = Registered(0);
  for (WfpObject& o : other) o.provider = GUID{1};
  EXPECT_FALSE(CaptureRules::From(other).active());
  EXPECT_FALSE(CaptureRules::From({}).active());
}

}  // namespace
}  // namespace platform::wfp::capture
