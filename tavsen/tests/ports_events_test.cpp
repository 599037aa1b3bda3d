// What the ports and the verdict path tell a diagnostic session: client
// connects and disconnects, endpoint registration and removal, an answer that
// is no verdict and a request nobody answered in time.
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/etw_fixture.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/providers.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/ports_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using testing::ServiceThread;

const std::wstring kSession = L"Tavsen Ports Diagnostics";

class PortEventsTest : public testing::PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session_), ERROR_SUCCESS);
    ASSERT_TRUE(consumer_.Start());
    TavsenProviderRecord* diagnostic = TavsenDiagnosticProvider();
    ASSERT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, diagnostic,
                                        &diagnostic->registrationSlot),
              STATUS_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0x1, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    threads_.clear();
    TavsenUnregisterEtwProvider(TavsenDiagnosticProvider());
    consumer_.Stop();
    platform::etw::testing::StopSession(kSession);
    PortsTest::TearDown();
  }
  // The levels of the events of a class, in the order written.
  std::vector<int> Levels(const GUID& eventClass) {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<int> levels;
    for (const auto& e : consumer_.From(eventClass)) levels.push_back(e.descriptor.Level);
    return levels;
  }

  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kSession};
};

TEST_F(PortEventsTest, ClientsEndpointsAndUnansweredRequestsAreReported) {
  const ULONG pid = StartService();
  ServiceThread& slow = Thread(pid);
  ASSERT_EQ(slow.Register(u"slow", 0, 4, 50), S_OK);
  slow.StartReceiver([](const auto&) { return 0u; });
  ServiceThread& odd = Thread(pid);
  ASSERT_EQ(odd.Register(u"odd", 0, 4, 5000), S_OK);
  odd.StartReceiver([](const auto&) { return 0x01000004u; });
  // Its connection is claimed already: refused.
  EXPECT_EQ(odd.Register(u"odd", 0, 4, 5000), testing::HresultOf(RPC_NT_NO_ENDPOINT_FOUND));

  k::UNICODE_STRING image;
  k::RtlInitUnicodeString(&image, u"\\Device\\HarddiskVolume1\\a.exe");
  TavsenFileOpenFacts facts{};
  facts.imageName = &image;
  TavsenVerdictState state{};
  EXPECT_TRUE(TavsenBuildFileOpenRequest(facts, &state));
  threads_.clear();

  const auto clients = Levels(diagnostic_class::kCommandPortClients);
  EXPECT_EQ(clients, (std::vector<int>{4, 4, 4, 4})) << "two connects, two disconnects";
  // Registered, registered, refused, not answered, no verdict, removed twice.
  const auto endpoints = Levels(diagnostic_class::kServiceEndpoints);
  EXPECT_EQ(endpoints, (std::vector<int>{4, 4, 2, 3, 2, 4, 4}));
}

}  // namespace
}  // namespace tavsen
