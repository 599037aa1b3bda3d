// The relogger: a real-time session relogged (with events injected from other
// threads while it runs) to a compressed recording, replayed in order.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/etw/recording.h"
#include "platform/etw/relogger.h"
#include "platform/etw/tests/etw_fixture.h"

namespace platform::etw {
namespace {

using testing::StartSession;
using testing::StopSession;

constexpr GUID kSource{
    0x5a0c7e21, 0x1f2e, 0x4b3c, {0x91, 0x2a, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// Marks the injected events, so the reading loop can tell them from the relogged ones.
constexpr GUID kCustom{
    0xdded73b5, 0x672a, 0x4186, {0xbf, 0xc7, 0xa4, 0xf2, 0xf7, 0x9e, 0x83, 0xee}};
const std::wstring kSession = L"Relog Session";

// Injects each relogged event unchanged, as the product's callback does.
class PassThrough : public ITraceEventCallback {
 public:
  HRESULT OnBeginProcessTrace(ITraceEvent*, ITraceRelogger*) override {
    began = true;
    return S_OK;
  }
  HRESULT OnFinalizeProcessTrace(ITraceRelogger*) override {
    finalized = true;
    return S_OK;
  }
  HRESULT OnEvent(ITraceEvent* event, ITraceRelogger* relogger) override {
    // Counts only events delivered from the session. Events made with CreateEventInstance go
    // straight to Inject and don't come through here, so the count ends at 500 and not 700.
    ++seen;
    return relogger->Inject(event);
  }
  // Atomic because the test thread reads them while ProcessTrace has a thread of its own.
  std::atomic<bool> began{false}, finalized{false};
  std::atomic<int> seen{0};
};

class ReloggerTest : public platform::testing::HostRootTest {};

TEST_F(ReloggerTest, RealTimeSessionRelogsToACompressedFileThatReplaysInOrder) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), 0u);
  ASSERT_EQ(
      EnableTraceEx2(session, &kSource, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr),
      0u);
  auto relogger = create_trace_relogger();
  auto callback = std::make_shared<PassThrough>();
  TRACEHANDLE stream = 0;
  ASSERT_EQ(relogger->RegisterCallback(callback), S_OK);
  ASSERT_EQ(relogger->AddRealtimeTraceStream(kSession.c_str(), nullptr, &stream), S_OK);
  // A Windows path, as on Windows: the file lands on the host root's drive C.
  const auto output = drive_c() / "relog.etl";
  ASSERT_EQ(relogger->SetOutputFilename(L"C:\\relog.etl"), S_OK);
  ASSERT_EQ(relogger->SetCompressionMode(1), S_OK);
  // Starts as a failure code, so S_OK at the end can only come from ProcessTrace.
  std::atomic<HRESULT> result{E_UNEXPECTED};
  std::thread runner([&] { result = relogger->ProcessTrace(); });
  // Events written while the session has no consumer are lost, so the writing starts only once the
  // relogger is attached.
  ASSERT_TRUE(etw::test::WaitForConsumers(kSession));

  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) {
    EVENT_DESCRIPTOR d;
    // Ids run from 0 to 499 in writing order; the reading loop relies on this to check the order.
    d.Id = static_cast<USHORT>(i);
    std::vector<std::uint8_t> data(40, static_cast<std::uint8_t>(i));
    ASSERT_EQ(etw::test::WriteAs(kSource, 777, 1, d, data), 0u);
  }
  // Custom events from two other threads at the same time.
  auto inject = [&](USHORT base) {
    // The two threads use ids 1000 to 1099 and 2000 to 2099. Both share the relogger and the
    // stream handle, while each event belongs to the thread that made it.
    for (USHORT i = 0; i < 100; ++i) {
      std::unique_ptr<ITraceEvent> event;
      ASSERT_EQ(relogger->CreateEventInstance(stream, 0x20, &event), S_OK);
      EVENT_DESCRIPTOR d;
      d.Id = static_cast<USHORT>(base + i);
      d.Version = 1;
      event->SetEventDescriptor(&d);
      event->SetProviderId(&kCustom);
      event->SetProcessId(42);
      const std::uint8_t payload[3] = {1, 2, 3};
      event->SetPayload(payload, sizeof(payload));
      ASSERT_EQ(relogger->Inject(event.get()), S_OK);
    }
  };
  std::thread a(inject, USHORT{1000}), b(inject, USHORT{2000});
  a.join();
  b.join();
  // Cancel must come after the drain: events still on their way when the relogger stops would be
  // missing from the count and from the file.
  ASSERT_TRUE(etw::test::Drain());
  ASSERT_EQ(callback->seen.load(), kEvents);
  ASSERT_EQ(relogger->Cancel(), S_OK);
  // ProcessTrace closes the recording before it returns, so the join comes before the result is
  // read and the file opened.
  runner.join();
  EXPECT_EQ(result.load(), S_OK);
  EXPECT_TRUE(callback->began);
  EXPECT_TRUE(callback->finalized);

  RecordingReader reader;
  ASSERT_EQ(reader.Open(output), 0u);
  EXPECT_TRUE(reader.compressed());
  std::vector<wire::RecordView> views;
  int source = 0, custom = 0;
  // The loop stops at the end of the file and at a damaged block alike; the totals after it show
  // whether anything is missing.
  while (reader.ReadBlock(&views) == RecordingReader::Next::kBlock) {
    for (const auto& v : views) {
      if (v.header.provider == kSource) {
        // The id must equal the number of source records read so far, which catches a gap, a
        // repeat or a swap at once.
        EXPECT_EQ(v.header.descriptor.Id, source);
        EXPECT_EQ(v.header.pid, 777u);
        EXPECT_EQ(v.user_data_length, 40);
        ++source;
      } else {
        // Custom events are only counted, since two threads and the session's own events
        // interleave differently on each run.
        EXPECT_EQ(v.header.provider, kCustom);
        EXPECT_EQ(v.user_data_length, 3);
        ++custom;
      }
    }
  }
  EXPECT_EQ(source, kEvents);
  EXPECT_EQ(custom, 200);
  EXPECT_EQ(StopSession(kSession), 0u);
}

TEST_F(ReloggerTest, ArgumentsAreChecked) {
  auto relogger = create_trace_relogger();
  TRACEHANDLE stream = 0;
  // Neither a stream nor an output file has been set at this point.
  EXPECT_EQ(relogger->ProcessTrace(), E_INVALIDARG);
  EXPECT_EQ(relogger->AddRealtimeTraceStream(nullptr, nullptr, &stream), E_POINTER);
  EXPECT_EQ(relogger->RegisterCallback(nullptr), E_POINTER);
  EXPECT_EQ(relogger->SetOutputFilename(L""), E_INVALIDARG);
  std::unique_ptr<ITraceEvent> event;
  // 99 is no handle that AddRealtimeTraceStream gave out.
  EXPECT_EQ(relogger->CreateEventInstance(99, 0, &event), E_INVALIDARG);
  EXPECT_EQ(relogger->Inject(nullptr), E_POINTER);
  // No session named "x" is running: adding a stream succeeds without one.
  ASSERT_EQ(relogger->AddRealtimeTraceStream(L"x", nullptr, &stream), S_OK);
  ASSERT_EQ(relogger->CreateEventInstance(stream, 0, &event), S_OK);
  // No output file yet.
  EXPECT_EQ(relogger->Inject(event.get()), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// A file that can't be opened gives an empty vector, not an error, so callers must check the size
// before they compare.
std::vector<char> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Once ProcessTrace has closed the recording it is finished: an injection
// that comes late (another thread of the product still relogging) is refused
// instead of opening the file again and cutting it to nothing.
TEST_F(ReloggerTest, ALateInjectionIsRefusedAndTheFinishedRecordingKept) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), 0u);
  auto relogger = create_trace_relogger();
  TRACEHANDLE stream = 0;
  ASSERT_EQ(relogger->AddRealtimeTraceStream(kSession.c_str(), nullptr, &stream), S_OK);
  ASSERT_EQ(relogger->SetOutputFilename(L"C:\\late.etl"), S_OK);
  // Returns Inject's result for the caller to judge, since the same call must succeed before the
  // run and fail after it.
  auto inject = [&](USHORT id) {
    std::unique_ptr<ITraceEvent> event;
    EXPECT_EQ(relogger->CreateEventInstance(stream, 0x20, &event), S_OK);
    EVENT_DESCRIPTOR d;
    d.Id = id;
    event->SetEventDescriptor(&d);
    event->SetProviderId(&kCustom);
    return relogger->Inject(event.get());
  };
  // Injecting works before ProcessTrace starts, as soon as a stream and an output file are set.
  // This event is the one record the finished file must hold.
  ASSERT_EQ(inject(1), S_OK);
  std::atomic<HRESULT> result{E_UNEXPECTED};
  std::thread runner([&] { result = relogger->ProcessTrace(); });
  // Makes sure Cancel meets a ProcessTrace that is already consuming. No callback is registered in
  // this test, and the run still ends with S_OK.
  ASSERT_TRUE(etw::test::WaitForConsumers(kSession));
  ASSERT_EQ(relogger->Cancel(), S_OK);
  runner.join();
  ASSERT_EQ(result.load(), S_OK);

  const auto output = drive_c() / "late.etl";
  // Owner-only, as everything the substitutes write.
  EXPECT_EQ(std::filesystem::status(output).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto finished = FileBytes(output);
  // More than a bare header, so the comparison below can't succeed on two empty reads.
  ASSERT_GT(finished.size(), kRecordingHeaderSize);
  EXPECT_EQ(inject(2), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(relogger->ProcessTrace(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // Comparing every byte catches a file that was emptied, rewritten or added to by either refused
  // call.
  EXPECT_EQ(FileBytes(output), finished);
  RecordingReader reader;
  ASSERT_EQ(reader.Open(output), 0u);
  std::vector<wire::RecordView> views;
  ASSERT_EQ(reader.ReadBlock(&views), RecordingReader::Next::kBlock);
  // Only event 1 is there; the refused event 2 left no record.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].header.descriptor.Id, 1);
  EXPECT_EQ(StopSession(kSession), 0u);
}

}  // namespace
}  // namespace platform::etw
