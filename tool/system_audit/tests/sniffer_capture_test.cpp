// The sniffer with the capture driver's stand-in running as its service: a
// replayed recording reaches a real-time consumer as the network capture
// provider's events for exactly the flows the registration leaves to the
// driver, and nothing is replayed once the sniffer has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tdh.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/wfp/capture/capture_events.h"
#include "platform/wfp/capture/capture_rules.h"
#include "platform/wfp/capture/capture_test_control.h"
#include "platform/wfp/test_control.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/sniffer.h"

namespace system_audit {
namespace {

using namespace platform::wfp;
namespace capture = platform::wfp::capture;

// The session, its consumer and the clean-up all find each other by this one name.
const std::wstring kSession = L"Capture Replay Test";
const std::filesystem::path kRecording =
    std::filesystem::path(CAPTURE_TEST_DATA) / "sniffer.pcapng";

// Fills the union member that matches the type. FWP_UINT8 (protocol) and FWP_UINT16 (port) are
// handled; for another type the value would be left unset, so a new type needs its own line here.
filter_condition Condition(const GUID& field, FWP_DATA_TYPE type, UINT32 value) {
  FWPM_FILTER_CONDITION0 c;
  c.fieldKey = field;
  c.conditionValue.type = type;
  if (type == FWP_UINT8) c.conditionValue.uint8 = static_cast<UINT8>(value);
  if (type == FWP_UINT16) c.conditionValue.uint16 = static_cast<UINT16>(value);
  return filter_condition(c);
}

capture::SideEntry Side(bool listen, std::uint8_t protocol, std::uint16_t port, std::uint64_t pid,
                        const std::wstring& image) {
  capture::SideEntry side;
  side.listen = listen;
  side.endpoint = {protocol, {10, 0, 0, 1}, port};
  side.owner = {pid, 0x100 + pid, image};
  return side;
}

// Builds the whole path an event takes: the capture service, the installed manifest, a trace
// session with the provider enabled, and a consumer reading that session. The session must exist
// before the provider can be enabled on it and before the consumer can attach.
class SnifferCaptureTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    logger();
    ASSERT_EQ(capture::RegisterCaptureService(), 0u);
    const std::filesystem::path manifest =
        std::filesystem::path(ETW_MANIFEST_DIR) / "network-capture.man";
    ASSERT_EQ(platform::etw::InstallManifest(manifest), 0u);
    TRACEHANDLE session = 0;
    ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session), 0u);
    // The workstation profile's keywords: connections, data chunks, listens.
    ASSERT_EQ(EnableTraceEx2(session, &capture::kNetworkCaptureProvider,
                             EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0xCF, 0, 0, nullptr),
              0u);
    consumer_.emplace(kSession);
    ASSERT_TRUE(consumer_->Start());
  }
  void TearDown() override {
    // The consumer goes first because it reads from the session that is stopped two lines later.
    consumer_.reset();
    platform::scm::testing::StopAllServices();
    platform::etw::testing::StopSession(kSession);
    HostRootTest::TearDown();
  }
  // Returns what the consumer has received since SetUp, not just the latest events, so a caller
  // that replays more than once has to skip those already seen. Events of other providers are left
  // out.
  std::vector<platform::etw::testing::ReceivedEvent> CaptureEvents() {
    std::vector<platform::etw::testing::ReceivedEvent> events;
    for (auto& e : consumer_->Events()) {
      if (e.provider == capture::kNetworkCaptureProvider) events.push_back(std::move(e));
    }
    return events;
  }
  static std::vector<USHORT> Ids(const std::vector<platform::etw::testing::ReceivedEvent>& all) {
    std::vector<USHORT> ids;
    for (const auto& e : all) ids.push_back(e.id);
    return ids;
  }
  std::optional<platform::etw::testing::RealTimeConsumer> consumer_;
};

TEST_F(SnifferCaptureTest, AReplayReachesTheConsumerForExactlyTheFlowsNotExcluded) {
  // The owners in the side table carry native device paths, while the exclusion below is given as
  // a drive path. The excluded flow is recognised only if the sniffer converts its path to the
  // same form.
  const std::wstring skipped = to_native_path(L"C:\\Tools\\Skip.exe");
  const std::wstring web = to_native_path(L"C:\\Tools\\Web.exe");
  const std::wstring server = to_native_path(L"C:\\Tools\\Server.exe");
  // Pid 7 is the reported program, 8 the excluded one and 9 the server with its listening socket.
  // The flow left out for its port is therefore not left out because of its program.
  const std::vector<capture::SideEntry> side = {
      Side(false, capture::kProtocolTcp, 40000, 7, web),
      Side(false, capture::kProtocolTcp, 40002, 8, skipped),
      Side(false, capture::kProtocolTcp, 40003, 7, web),
      Side(false, capture::kProtocolUdp, 50000, 7, web),
      Side(true, capture::kProtocolTcp, 8080, 9, server),
  };
  // The two expected lists differ by the datagram flow alone: its 1000 and 1010 after the first
  // connection and its 1001 at the very end. That makes 11 events with datagrams and 8 without.
  struct Case {
    const char* what;
    std::uint32_t context;
    std::vector<USHORT> expected;
  };
  // The program's web flow with its request and answer; the flow of the
  // excluded program and the one to the excluded port 53 are left out; the
  // datagram flow (ended with the recording) only with bit 0; the server's
  // listening socket and its accepted connection.
  const Case cases[] = {
      {"datagrams reported",
       capture::kReportDatagrams,
       {1020, 1000, 1010, 1011, 1001, 1000, 1010, 1000, 1011, 1001, 1001}},
      {"no datagrams", 0, {1020, 1000, 1010, 1011, 1001, 1000, 1011, 1001}},
  };
  // The consumer lives through both cases, so this counts the events of earlier rounds, which are
  // cut off before comparing.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sniffer audit;
    // All conditions, exclusions and the context are set before start(). The protocol numbers are
    // 6 for TCP and 17 for UDP.
    audit.add_filter_condition(Condition(FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, 6));
    audit.add_filter_condition(Condition(FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, 17));
    audit.add_port_exclusion(Condition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, 53));
    audit.add_exclusion(L"C:\\Tools\\Skip.exe");
    audit.set_provider_context(c.context);
    audit.start();
    // The recording is queued only once the service runs, so the replay happens under this case's
    // registration.
    ASSERT_TRUE(platform::scm::testing::WaitForServiceState(capture::kCaptureServiceName,
                                                            platform::scm::SERVICE_RUNNING));

    const std::optional<capture::ReplayResult> replayed =
        capture::test::WaitForReplay(capture::test::QueueCapture(kRecording, side));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->rc, 0u);
    EXPECT_EQ(replayed->events, c.expected.size());
    // The replay being finished does not mean the consumer has the events; draining first keeps
    // the comparison from running on a partial list.
    ASSERT_TRUE(platform::etw::test::Drain());
    std::vector<platform::etw::testing::ReceivedEvent> events = CaptureEvents();
    // Guards the erase below, which would run past the end if fewer events were there than before.
    ASSERT_GE(events.size(), seen);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += events.size();
    EXPECT_EQ(Ids(events), c.expected);
    // The checks below take the first event and the last 1000 without testing that they exist, so
    // they are skipped when the list is not as expected.
    if (events.size() != c.expected.size()) continue;

    // The accepted connection as the manifest lays it out, decoded by TDH.
    const auto& accepted =
        *std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.id == 1000; });
    // An IPv4 address fills the first four of the sixteen bytes, and the rest stay zero.
    const std::array<std::uint8_t, 16> host{10, 0, 0, 1};
    const std::array<std::uint8_t, 16> peer{10, 0, 0, 9};
    const capture::Payload inbound = capture::ConnectionStartPayload(
        9, 0x109, 5,  // the recording's fifth flow
        capture::SocketAddress(4, host, 8080), capture::SocketAddress(4, peer, 51000),
        capture::kProtocolTcp, true);
    // The search runs from the end, and in both cases the last 1000 is the accepted connection.
    // Its payload is compared byte for byte, so a changed field order or width shows up here.
    EXPECT_EQ(accepted.data, inbound);
    EXPECT_EQ(accepted.level, 4);
    EXPECT_EQ(accepted.keyword, capture::kConnectionKeyword);
    // Rebuilds just enough of a record for TDH: the provider and event id select the layout in the
    // installed manifest, and the data is what the consumer received.
    EVENT_RECORD record;
    record.EventHeader.ProviderId = capture::kNetworkCaptureProvider;
    record.EventHeader.EventDescriptor.Id = accepted.id;
    record.UserData = const_cast<std::uint8_t*>(accepted.data.data());
    record.UserDataLength = static_cast<USHORT>(accepted.data.size());
    PROPERTY_DATA_DESCRIPTOR property;
    // TDH takes the property name as the address of a UTF-16 string stored in an integer, hence
    // the cast and the u prefix.
    property.PropertyName = reinterpret_cast<std::uintptr_t>(u"InboundConnection");
    ULONG size = 0;
    EXPECT_EQ(TdhGetPropertySize(&record, 0, nullptr, 1, &property, &size), 0u);
    EXPECT_EQ(size, 1u);
    // The listening socket is reported before the flows, so it is the first event in both cases.
    EXPECT_EQ(events.front().data,
              capture::ListenPortPayload(9, 0x109, capture::SocketAddress(4, host, 8080), GUID{}));

    // Stopping stops the service and removes the filters: nothing queued
    // afterwards is replayed.
    audit.stop();
    EXPECT_TRUE(test::DumpTable().empty());
    EXPECT_TRUE(platform::scm::testing::WaitForServiceState(capture::kCaptureServiceName,
                                                            platform::scm::SERVICE_STOPPED));
    // Queued after the stop, this entry must stay where it is. Draining before the count makes
    // sure a stray event would have arrived by then.
    const std::string late = capture::test::QueueCapture(kRecording, side);
    ASSERT_TRUE(platform::etw::test::Drain());
    EXPECT_EQ(CaptureEvents().size(), seen);
    EXPECT_TRUE(capture::test::Queued(late));
    // Otherwise the service started for the next case would find the entry and replay it as well.
    std::filesystem::remove(capture::CaptureQueueDir() / (late + ".entry"));
  }
}

// A service whose filters are gone (the sniffer's owner died) reports nothing.
TEST_F(SnifferCaptureTest, WithoutTheRegistrationTheServiceWritesNothing) {
  platform::scm::ScManager manager;
  ASSERT_EQ(platform::scm::OpenSCManager(nullptr, nullptr, platform::scm::SC_MANAGER_ALL_ACCESS,
                                         &manager),
            0u);
  platform::scm::ScService service;
  ASSERT_EQ(platform::scm::OpenService(manager, capture::kCaptureServiceName,
                                       platform::scm::SERVICE_ALL_ACCESS, &service),
            0u);
  // Started through the service manager and not by a sniffer, so the service runs without any
  // filters having been registered.
  ASSERT_EQ(platform::scm::StartService(service), 0u);
  const std::optional<capture::ReplayResult> replayed =
      capture::test::WaitForReplay(capture::test::QueueCapture(
          kRecording, {Side(false, capture::kProtocolTcp, 40000, 7, L"\\Device\\X\\Web.exe")}));
  ASSERT_TRUE(replayed);
  // The 16 packets show that the recording was read in full view of the service; the zero events
  // below then come from the absent filters and not from a replay that never ran.
  EXPECT_EQ(replayed->counters.packets, 16u);
  EXPECT_EQ(replayed->events, 0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  EXPECT_TRUE(CaptureEvents().empty());
}

}  // namespace
}  // namespace system_audit
