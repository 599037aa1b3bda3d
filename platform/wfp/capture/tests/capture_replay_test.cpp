/*
 * Replays a recording through CaptureReplay and checks which driver events come out. Rules are
 * built from WFP objects, packets go in through OnPacket, and the callback gathers each event's id
 * and payload in order. The cases vary one input at a time: the keywords, the datagram flag, the
 * blocking filters and, for Listen, the program and IP version. The same recording is used for the
 * flow tests, so differences in the result come from those inputs.
 */
#include "platform/wfp/capture/capture_replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/wfp/capture/capture_file.h"
#include "platform/wfp/capture/tests/rule_objects.h"
#include "platform/wfp/testing/filter_set.h"

namespace platform::wfp::capture {
namespace {

// TCP and UDP go to the driver, remote port 443 is left out.
CaptureRules ReplayRules(std::uint32_t flags) {
  std::vector<WfpObject> objects = {testing::DriverContext(flags)};
  for (const GUID* layer :
       {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6}) {
    // Two conditions on the same field are alternatives, so this one filter takes TCP as well as
    // UDP.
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
  // The callback stores a copy of each payload, so the list stays valid after the replay is gone.
  CaptureReplay replay(rules, keywords, [&](std::uint16_t id, const Payload& p) {
    written.push_back({id, p});
  });
  // Given before the first packet, because the start event already carries the owner: process 7
  // and unique id 0x1007 are expected in its payload.
  replay.SetOwner({kProtocolTcp, {10, 0, 0, 1}, 40000}, {7, 0x1007, L"\\Device\\X\\Web.exe"});
  ParseCounters counters;
  EXPECT_EQ(ReadCaptureFile(
                std::filesystem::path(CAPTURE_TEST_DATA) / "ethernet.pcap",
                [&](const Packet& p, std::uint64_t t) { replay.OnPacket(p, t); }, &counters),
            0u);
  // Ends the flows still open. The DNS flow has no end in the recording itself, so its 1001 event
  // depends on this call.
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
  // Two of the three recorded flows appear, web and then DNS, each as start, data and end. The
  // permit filter for remote port 443 is the one exclusion in these rules, and it accounts for the
  // third.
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
  // The callout filters still accept UDP here; the missing context flag alone takes the DNS flow
  // away.
  EXPECT_EQ(Ids(Replay(ReplayRules(0), 0xCF)), (std::vector<std::uint16_t>{1000, 1010, 1001}));
  // Even with every keyword bit of 0xFF set, no events are written when nothing is registered.
  EXPECT_TRUE(Replay(CaptureRules::From({}), 0xFF).empty());
}

// On an isolated machine the recorded flows to hosts the ALE layers block
// never happen, so the driver reports nothing of them.
class CaptureReplayIsolatedTest : public platform::testing::HostRootTest {};

TEST_F(CaptureReplayIsolatedTest, FlowsTheAleLayersBlockAreNotReported) {
  const CaptureRules rules = ReplayRules(0);
  wfp::testing::FilterSet filters;
  for (const GUID* layer :
       {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
        &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6})
    ASSERT_NE(filters.BlockAllButLoopback(*layer), GUID_NULL);
  // The rules still capture the web flow, so the empty result comes from the block filters alone.
  EXPECT_TRUE(Replay(rules, 0xCF).empty());

  wfp::testing::FilterSpec permit;
  permit.action = FWP_ACTION_PERMIT;
  // The full mask limits the permit to this single host, the web flow's remote end. Its three
  // events come back while the blocks stay in place.
  permit.remote = {wfp::testing::V4("93.184.216.34"), 0xFFFFFFFF};
  ASSERT_NE(filters.Add(permit), GUID_NULL);
  const std::vector<Written> written = Replay(rules, 0xCF);
  EXPECT_EQ(Ids(written), (std::vector<std::uint16_t>{1000, 1010, 1001}));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0].payload,
            ConnectionStartPayload(7, 0x1007, 1, SocketAddress(4, {10, 0, 0, 1}, 40000),
                                   SocketAddress(4, {93, 184, 216, 34}, 80), kProtocolTcp, false));
}

}  // namespace
}  // namespace platform::wfp::capture

namespace platform::wfp::capture {
namespace {

// A socket listening before the recording: reported at the listen callout of
// its IP version unless a permit filter of the listen layer names its program.
TEST(CaptureReplay, ListeningSocketsAsTheListenLayerAndTheKeywordAsk) {
  const std::wstring excluded = L"\\Device\\X\\Excluded.exe";
  WfpCondition app;
  app.field = FWPM_CONDITION_ALE_APP_ID;
  app.type = FWP_BYTE_BLOB_TYPE;
  // The blob holds the path in lower case, while the excluded case below passes it in mixed case.
  // The exclusion therefore works only if the replay disregards case.
  app.blob = Utf16LeEncode(platform::ToLower(excluded), true);
  // There are no flow callouts among these objects, so listen events must not depend on them. The
  // callout filter has no conditions and takes every program; the permit filter carves one out.
  const CaptureRules rules = CaptureRules::From({
      testing::DriverContext(0),
      testing::DriverFilter(FWPM_LAYER_ALE_AUTH_LISTEN_V4, FWP_ACTION_CALLOUT_INSPECTION, {}),
      testing::DriverFilter(FWPM_LAYER_ALE_AUTH_LISTEN_V4, FWP_ACTION_PERMIT, {app}),
  });
  struct Case {
    const char* what;
    int ip_version;
    std::wstring image;
    std::uint64_t keywords;
    bool reported;
  };
  // 0xBF is 0xFF without 0x40, so the first and fourth rows together tie reporting to that one
  // bit. An empty image is reported because it cannot equal the excluded path.
  const Case cases[] = {
      {"a program", 4, L"\\Device\\X\\Server.exe", 0x40, true},
      {"no program", 4, L"", 0xFF, true},
      {"the excluded program", 4, excluded, 0xFF, false},
      {"without the Listen keyword", 4, L"\\Device\\X\\Server.exe", 0xBF, false},
      {"no IPv6 listen callout", 6, L"\\Device\\X\\Server.exe", 0xFF, false},
  };
  for (const Case& c : cases) {
    std::vector<Written> written;
    CaptureReplay replay(rules, c.keywords, [&](std::uint16_t id, const Payload& p) {
      written.push_back({id, p});
    });
    // The IPv6 row reuses this IPv4 address, which does no harm as it expects no event.
    const LocalEndpoint endpoint{kProtocolTcp, {10, 0, 0, 1}, 8080};
    replay.Listen(c.ip_version, endpoint, {9, 0x909, c.image});
    if (!c.reported) {
      EXPECT_TRUE(written.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(written.size(), 1u) << c.what;
    EXPECT_EQ(written[0].id, kListenPortEvent);
    // The expected address is built as IPv4, so a new row that reports an IPv6 socket needs its
    // own expectation here.
    EXPECT_EQ(written[0].payload,
              ListenPortPayload(9, 0x909, SocketAddress(4, endpoint.address, 8080), GUID{}));
  }
}

}  // namespace
}  // namespace platform::wfp::capture
