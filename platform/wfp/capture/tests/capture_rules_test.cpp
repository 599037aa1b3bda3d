/*
 * Checks which flows CaptureRules lets through, without any packets. Registered builds the WFP
 * objects, CaptureRules::From reads them, and Captures answers for flows made by Classified. A
 * flow counts as captured when a callout filter accepts it and no permit filter matches it. The
 * second test takes away one requirement at a time, such as the datagram flag, a callout or the
 * provider, to show that each is needed.
 */
#include "platform/wfp/capture/capture_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/wfp/capture/packet.h"
#include "platform/wfp/capture/tests/rule_objects.h"

namespace platform::wfp::capture {
namespace {

using testing::DriverContext;
using testing::DriverFilter;
using testing::FieldEquals;

// Both ends belong to the range: with 135 to 139, port 139 matches and 140 does not.
WfpCondition Range(const GUID& field, std::uint32_t low, std::uint32_t high) {
  WfpCondition c;
  c.field = field;
  c.match = FWP_MATCH_RANGE;
  c.type = FWP_RANGE_TYPE;
  c.value = low;
  c.high = high;
  return c;
}

// Filter conditions and test flows both get their program bytes from here, so they can be compared
// as equal blobs.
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

// The defaults give an outbound IPv4 flow with no program, so a case spells out only what it is
// about.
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

// What the service registers: the flow callouts for TCP and UDP, an
// application, two ports, and remote ports 49152-65535 of outbound flows.
std::vector<WfpObject> Registered(std::uint32_t flags) {
  std::vector<WfpObject> objects = {DriverContext(flags)};
  for (const GUID* layer :
       {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6}) {
    // Both conditions name the protocol field and act as alternatives, since a flow has just one
    // protocol. Other protocols match no callout and are not captured.
    objects.push_back(DriverFilter(*layer, FWP_ACTION_CALLOUT_INSPECTION,
                                   {FieldEquals(FWPM_CONDITION_IP_PROTOCOL, kProtocolTcp),
                                    FieldEquals(FWPM_CONDITION_IP_PROTOCOL, kProtocolUdp)}));
    objects.push_back(DriverFilter(*layer, FWP_ACTION_PERMIT, {App(L"system")}));
    objects.push_back(
        DriverFilter(*layer, FWP_ACTION_PERMIT, {FieldEquals(FWPM_CONDITION_IP_LOCAL_PORT, 53)}));
    objects.push_back(
        DriverFilter(*layer, FWP_ACTION_PERMIT, {Range(FWPM_CONDITION_IP_REMOTE_PORT, 135, 139)}));
    // Conditions on different fields must all hold. Remote port 50000 is left out when the flow is
    // outbound, but captured when it is inbound.
    objects.push_back(DriverFilter(*layer, FWP_ACTION_PERMIT,
                                   {Range(FWPM_CONDITION_IP_REMOTE_PORT, 49152, 65535),
                                    FieldEquals(FWPM_CONDITION_DIRECTION, kDirectionOutbound)}));
  }
  return objects;
}

TEST(CaptureRules, LeavesOutWhatThePermitFiltersAndConditionsExclude) {
  const CaptureRules rules = CaptureRules::From(Registered(kReportDatagrams));
  // Stops here if the rules are inactive, because every case that expects no capture would then
  // pass without proving anything.
  ASSERT_TRUE(rules.active());
  struct Case {
    const char* what;
    ClassifiedFlow flow;
    bool captured;
  };
  // Most rows differ from the plain web flow in a single property, so a failure points to one
  // filter. Rows on both sides of a boundary, such as 139 and 140, belong together.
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
  // Neither port matches a permit filter, so the context flag alone decides the next two results.
  const ClassifiedFlow udp = Classified(kProtocolUdp, 5000, 5001);
  EXPECT_TRUE(CaptureRules::From(Registered(kReportDatagrams)).Captures(udp));
  EXPECT_FALSE(CaptureRules::From(Registered(0)).Captures(udp));
  EXPECT_TRUE(CaptureRules::From(Registered(0)).Captures(Classified(kProtocolTcp, 1, 2)));
  // Only the IPv4 callout filter: not registered as the driver needs.
  std::vector<WfpObject> half = Registered(0);
  // Removes just the IPv6 callout filter; the permit filters of that layer stay. The IPv4 filters
  // are complete, yet an IPv4 TCP flow is no longer captured either, so both callouts are needed
  // before any flow counts.
  std::erase_if(half, [](const WfpObject& o) {
    return o.layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 && o.action != FWP_ACTION_PERMIT;
  });
  EXPECT_FALSE(CaptureRules::From(half).active());
  EXPECT_FALSE(CaptureRules::From(half).Captures(Classified(kProtocolTcp, 1, 2)));
  // Objects of another provider count for nothing.
  std::vector<WfpObject> other = Registered(0);
  // Layers, actions and conditions stay as they were, so the provider is the only reason for the
  // rules to be inactive.
  for (WfpObject& o : other) o.provider = GUID{1};
  EXPECT_FALSE(CaptureRules::From(other).active());
  EXPECT_FALSE(CaptureRules::From({}).active());
}

}  // namespace
}  // namespace platform::wfp::capture
