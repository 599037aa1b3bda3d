// The terminate command's diagnostic event as a trace session receives it:
// written for every request that names a target, refusals included, with the
// caller, the target and the command's values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavsen/events/diagnostic_events.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

const std::wstring kSession = L"Tavsen Terminate Session";

// The event's payload laid out from its field list: [status,] caller id and
// counted name, target id and counted name, mode, exit status, critical.
class EventBytes {
 public:
  EventBytes& U32(ULONG value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + 4);
    return *this;
  }
  EventBytes& Name(const std::u16string& text) {
    const auto count = static_cast<USHORT>(text.size());
    bytes_.push_back(static_cast<std::uint8_t>(count));
    bytes_.push_back(static_cast<std::uint8_t>(count >> 8));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), p, p + text.size() * 2);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class TerminateEventTest : public testing::ProcessTableTest {
 protected:
  void SetUp() override {
    ProcessTableTest::SetUp();
    ASSERT_TRUE(testing::StartDiagnosticCapture(kSession, &session_, consumer_));
    // Levels 4 and 3: the enable bits 0x1 and 0x2.
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0x3, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    testing::StopDiagnosticCapture(kSession, consumer_);
    ProcessTableTest::TearDown();
  }

  // Runs command 21 from the first thread of the calling process.
  NTSTATUS Terminate(ULONG callerThreadId, ULONG target, ULONG mode, ULONG exitStatus) {
    k::PETHREAD thread = nullptr;
    EXPECT_EQ(k::PsLookupThreadByThreadId(
                  reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(callerThreadId)), &thread),
              STATUS_SUCCESS);
    NTSTATUS status;
    {
      k::KsimScopedContext context(thread, k::UserMode);
      auto in = testing::Payload(target, mode, exitStatus);
      status = TavsenCmdTerminateProcess(in.data(), 12, nullptr, 0, nullptr);
    }
    k::ObDereferenceObject(thread);
    return status;
  }
  std::vector<testing::ConsumedEvent> Events() {
    EXPECT_TRUE(platform::etw::test::Drain());
    return consumer_.From(diagnostic_class::kTerminateCommand);
  }

  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kSession};
};

TEST_F(TerminateEventTest, EveryRequestIsReportedWithCallerTargetAndValues) {
  auto service = Track(4, u"service.exe");
  auto critical = Track(4, u"critical.exe", true);
  // Tracked processes are named by their entries' image names.
  const std::u16string serviceName = u"service.exe";
  const std::u16string criticalName = u"critical.exe";

  EXPECT_EQ(Terminate(service.threadId, critical.processId, 1, 0x1234),
            STATUS_PROCESS_IS_PROTECTED);
  EXPECT_EQ(Terminate(service.threadId, 0, 0, 7), k::STATUS_INVALID_CID);
  EXPECT_EQ(Terminate(service.threadId, critical.processId, 2, 0x1234), STATUS_SUCCESS);

  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const struct {
    UCHAR level;
    std::vector<std::uint8_t> data;
  } expected[] = {
      {3, EventBytes()
              .U32(0xC0000712)
              .U32(service.processId)
              .Name(serviceName)
              .U32(critical.processId)
              .Name(criticalName)
              .U32(1)
              .U32(0x1234)
              .U32(1)
              .bytes()},
      // Refused before any lookup: the target has no name.
      {3, EventBytes()
              .U32(0xC000000B)
              .U32(service.processId)
              .Name(serviceName)
              .U32(0)
              .Name(u"n/a")
              .U32(0)
              .U32(7)
              .U32(0)
              .bytes()},
      {4, EventBytes()
              .U32(service.processId)
              .Name(serviceName)
              .U32(critical.processId)
              .Name(criticalName)
              .U32(2)
              .U32(0x1234)
              .U32(1)
              .bytes()},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].descriptor.Level, expected[i].level);
    EXPECT_EQ(events[i].data, expected[i].data);
  }
}

}  // namespace
}  // namespace tavsen
