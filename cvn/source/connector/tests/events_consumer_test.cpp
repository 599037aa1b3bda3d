#include "connector/events_consumer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connector/application_state_controller.h"
#include "connector/params_tool.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"

namespace VELTA::CVN::EventsConsummer {
namespace {

class CountingProcessor : public events::Processor {
 public:
  void Process(etw::event& event) override {
    if (event.id() == 99) throw std::runtime_error("missing property");
    if (event.id() == 98) throw 3;  // no standard exception
    ++processed;
  }
  std::atomic<int> processed{0};
};

EVENT_RECORD Record(USHORT id, USHORT task) {
  EVENT_RECORD record{};
  record.EventHeader.EventDescriptor.Id = id;
  record.EventHeader.EventDescriptor.Task = task;
  return record;
}

class NoEvents : public Facade::ApplicationEventNotifier {
 public:
  void SettingsChange(const std::wstring&) override {}
  void SendEvent(const std::wstring&, QVSTD::AutoPtr<QVPAR::Params>) override {}
  void TaskStateChange(const std::wstring&, long, QVPAR::Params*,
                       const QVSTD::precise_time_t&) override {}
  void TaskCompletionChange(const std::wstring&, long, const QVSTD::precise_time_t&) override {}
};

class Ignore : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
};

// The main service's session, as its event notifier keeps it, and a writer
// of the product's provider; both end with the object.
class ServiceSession {
 public:
  ServiceSession() : session_(Facade::kProductSessionName, etw::tracer_mode::both) {
    etw::subscription everything(Facade::kProductProviderGuid);
    everything.consumers.push_back(std::make_shared<Ignore>());
    session_.turn_on(everything);
    session_.start();
    registered_ = EventRegister(&Facade::kProductProviderGuid, nullptr, nullptr, &writer_) == 0;
  }
  ~ServiceSession() {
    EventUnregister(writer_);
    session_.turn_off();
  }
  bool registered() const { return registered_; }
  ULONG Write(USHORT id, USHORT task, ULONGLONG keyword) {
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = id;
    descriptor.Task = task;
    descriptor.Level = 4;
    descriptor.Keyword = keyword;
    return EventWrite(writer_, &descriptor, 0, nullptr);
  }

 private:
  etw::tracer session_;
  REGHANDLE writer_ = 0;
  bool registered_ = false;
};

class EventsConsumerTest : public platform::testing::HostRootTest {
 protected:
  testing::ScopedCapture capture_;
  NoEvents notifier_;
};

TEST_F(EventsConsumerTest, DispatchesByTaskValueAndFallsBackToTheDefault) {
  auto provider =
      std::make_unique<events::ProcessorProviderImpl>(TracerProvider(), notifier_, nullptr);
  auto processor = std::make_shared<CountingProcessor>();
  provider->SetProcessor(4, processor);
  ProductEventsConsummer consumer(TracerProvider(), std::move(provider));

  consumer.OnEvent(Record(4, 4));
  consumer.OnEvent(Record(99, 4));  // the processor throws: only this event is lost
  consumer.OnEvent(Record(98, 4));  // whatever it throws
  consumer.OnEvent(Record(4, 4));
  consumer.OnEvent(Record(7, 14));
  EXPECT_EQ(processor->processed.load(), 2);
  EXPECT_EQ(capture_.sink().count("200 ProductEventsConsummer: processing event failed: missing "
                                  "property"),
            1u);
  EXPECT_EQ(capture_.sink().count(
                "200 ProductEventsConsummer: processing event failed: unknown exception"),
            1u);
  EXPECT_EQ(capture_.sink().count("500 Event processor not found (use default), task id = 14"), 1u);
  EXPECT_EQ(capture_.sink().count("500 DefaultEventProcessor: Processing event: 0x7, name: "), 1u);
  EXPECT_EQ(capture_.sink().count("500 ProductEventsConsummer: event processed: 0x4"), 2u);
}

TEST_F(EventsConsumerTest, ReadsOnlyTheConnectorsKeywordsFromTheSession) {
  auto provider =
      std::make_unique<events::ProcessorProviderImpl>(TracerProvider(), notifier_, nullptr);
  auto processor = std::make_shared<CountingProcessor>();
  for (USHORT task : {1, 2, 6}) provider->SetProcessor(task, processor);

  ServiceSession session;
  ASSERT_TRUE(session.registered());

  EventsConsummer holder(TracerProvider(), std::move(provider));
  holder.Start();
  ASSERT_EQ(capture_.sink().count("400 EventsConsummer: set keywords:eff"), 1u);
  ASSERT_EQ(capture_.sink().count("400 EventsConsummer: Tracing started"), 1u);
  // The start returns before its consumer reads the session: events written
  // earlier would reach only the session's own reader.
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(Facade::kProductSessionName, 2));

  session.Write(7, 2, 0x1000);  // only a keyword no processor serves: not read
  session.Write(1, 6, 0x1);     // ProductStarted: product state, read
  session.Write(31, 2, 0);      // no keyword at all: read
  session.Write(9, 1, 0x2);     // quarantine: read
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return processor->processed.load() >= 3; }));
  holder.Stop();
  holder.Stop();

  EXPECT_EQ(processor->processed.load(), 3);
  EXPECT_EQ(capture_.sink().count("ProductEventsConsummer: event processing: 0x1,"), 1u);
  EXPECT_EQ(capture_.sink().count("ProductEventsConsummer: event processing: 0x7,"), 0u);
  EXPECT_EQ(capture_.sink().count("200 EventsConsummer: events tracer stopped."), 2u);
}

// The stop for a service seen stopping: ProductStopped, the service's last
// event, written just before the stop, still reaches its processor (the
// state monitoring hears the same event at the same time and asks for the
// stop); a service that ended without it leaves the consumer reading until
// the time-out, and a consumer that does not run stops at once.
TEST_F(EventsConsumerTest, AStopForAStoppingServiceReadsOnUntilItsProductStopped) {
  auto provider =
      std::make_unique<events::ProcessorProviderImpl>(TracerProvider(), notifier_, nullptr);
  auto processor = std::make_shared<CountingProcessor>();
  provider->SetProcessor(6, processor);
  ServiceSession session;
  ASSERT_TRUE(session.registered());

  EventsConsummer holder(TracerProvider(), std::move(provider));
  holder.Start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(Facade::kProductSessionName, 2));
  ASSERT_EQ(session.Write(2, 6, 0x1), 0u);  // ProductStopped
  holder.StopAfterProductStopped(std::chrono::seconds(20));
  EXPECT_EQ(processor->processed.load(), 1);
  EXPECT_EQ(capture_.sink().count("no ProductStopped event came before the stop"), 0u);

  // Started again, the earlier stop does not count.
  holder.Start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(Facade::kProductSessionName, 2));
  holder.StopAfterProductStopped(std::chrono::milliseconds(50));
  EXPECT_EQ(capture_.sink().count("400 EventsConsummer: no ProductStopped event came before the "
                                  "stop"),
            1u);
  holder.StopAfterProductStopped(std::chrono::seconds(60));  // not running: at once
  EXPECT_EQ(capture_.sink().count("no ProductStopped event came before the stop"), 1u);
  EXPECT_EQ(processor->processed.load(), 1);
}

class SentEvents : public NoEvents {
 public:
  void SendEvent(const std::wstring& type, QVSTD::AutoPtr<QVPAR::Params> params) override {
    sent.emplace_back(type, std::move(params));
  }
  std::vector<std::pair<std::wstring, QVSTD::AutoPtr<QVPAR::Params>>> sent;
};

TEST(SendCommonEvent, PublishesTheFourParametersUnderTheEventTypeName) {
  SentEvents notifier;
  events::SendCommonEvent(notifier, 33, events::kSeverityInformation, L"Restored",
                          L"C:\\a.txt restored", 1);
  ASSERT_EQ(notifier.sent.size(), 1u);
  EXPECT_EQ(notifier.sent[0].first, L"QuarantineObjectRestored");
  EXPECT_EQ(ParamsToString(notifier.sent[0].second.get()),
            L"\n+--- (Params)\n"
            L"    +---GNRL_EA_SEVERITY = (long)1\n"
            L"    +---event_type_display_name = (string)Restored\n"
            L"    +---GNRL_EA_DESCRIPTION = (string)C:\\a.txt restored\n"
            L"    +---task_display_name = (string)Quarantine\n");
}

}  // namespace
}  // namespace VELTA::CVN::EventsConsummer
