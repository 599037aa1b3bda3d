#include "platform/wfp/capture/capture_replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/wfp/capture/capture_file.h"
#include "platform/wfp/capture/tests/rule_objects.h"

namespace platform::wfp::capture {
namespace {

// TCP and UDP go to the driver, remote port 443 is left out.
CaptureRules ReplayRules(std::uint32_t flags) {
  std::vector<WfpObject> objects = {testing::DriverContext(flags)};
  for (const GUID* layer :
       {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6}) {
    objects.push_back(
        testing::DriverFilter(*layer, FWP_ACTION_CALLOUT_INSPECTION,
                              {testing::FieldEquals(FWPM_CONDITION_IP_PROTOCOL, kProtocolTcp),
                               testing::FieldEquals(FWPM_CONDITION_IP_PROTOCOL, kProtocolUdp)}));
    objects.push_back(testing::DriverFilter(
        *layer, FWP_ACTION_PERMIT, {testing::FieldEquals(FWPM_CONDITION_IP_REMOTE_PORT, 443)}));
  }
  return CaptureRules::From(objects);
}

struct Written {
  std::uint16_t id;
  Payload payload;
};

std::vector<Written> Replay(const CaptureRules& rules, std::uint64_t keywords) {
  std::vector<Written> written;
  CaptureReplay replay(rules, keywords, [&](std::uint16_t id, const Payload& p) {
    written.push_back({id, p});
  });
  replay.SetOwner({kProtocolTcp, {10, 0, 0, 1}, 40000}, {7, 0x1007, L"\\Device\\X\\Web.exe"});
  ParseCounters counters;
  EXPECT_EQ(ReadCaptureFile(
                std::filesystem::path(CAPTURE_TEST_DATA) / "ethernet.pcap",
                [&](const Packet& p, std::uint64_t t) { replay.OnPacket(p, t); }, &counters),
            0u);
  replay.Finish();
  return written;
}

std::vector<std::uint16_t> Ids(const std::vector<Written>& written) {
  std::vector<std::uint16_t> ids;
  for (const Written& w : written) ids.push_back(w.id);
  return ids;
}

TEST(CaptureReplay, ReportsTheFlowsNotExcludedAsTheKeywordsAsk) {
  const CaptureRules rules = ReplayRules(kReportDatagrams);
  const std::vector<Written> workstation = Replay(rules, 0xCF);
  EXPECT_EQ(Ids(workstation), (std::vector<std::uint16_t>{1000, 1010, 1001, 1000, 1010, 1001}));
  ASSERT_FALSE(workstation.empty());
  const Payload start =
      ConnectionStartPayload(7, 0x1007, 1, SocketAddress(4, {10, 0, 0, 1}, 40000),
                             SocketAddress(4, {93, 184, 216, 34}, 80), kProtocolTcp, false);
  EXPECT_EQ(workstation[0].payload, start);
  // The server profile takes lengths only.
  EXPECT_EQ(Ids(Replay(rules, 0xF3)),
            (std::vector<std::uint16_t>{1000, 1012, 1001, 1000, 1012, 1001}));
}

TEST(CaptureReplay, DatagramsNeedTheContextFlagAndNothingWithoutRegistration) {
  EXPECT_EQ(Ids(Replay(ReplayRules(0), 0xCF)), (std::vector<std::uint16_t>{1000, 1010, 1001}));
  EXPECT_TRUE(Replay(CaptureRules::From({}), 0xFF).empty());
}

}  // namespace
}  // namespace platform::wfp::capture
