/*
 * Runs the temporary task client against a scripted service and checks what it calls, logs, prints
 * and returns. One group of checks feeds hand-built event records straight to the synchroniser;
 * the others go through RunTemporaryTask, with the answers scripted beforehand. Where task events
 * matter, a hook on the StartTask call writes them through a real ETW provider, so they reach the
 * run by way of a trace session. The order of recorded procedure numbers then shows how far the
 * run got. Answers and hooks must be in place before the run starts, because it blocks until its
 * wait ends.
 */
#include "agent/temporary_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "agent/tests/agent_fixture.h"
#include "platform/base/guid.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/fs/path.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "tool/etw/tracer.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"

namespace agent::testing {
namespace {

using VELTA::Shell::Tasks::RunTemporaryTask;
using VELTA::Shell::Tasks::TaskSynchronizer;
using VELTA::Shell::Tasks::TaskWait;
using VELTA::Shell::Tasks::TemporaryTaskRequest;
using Bytes = std::vector<std::uint8_t>;

// The join test starts a session under this name and the next test queries it, so both prove
// something only while the command uses the same name.
constexpr wchar_t kProductSession[] = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
constexpr wchar_t kTaskId[] = L"2c5a3d4e-1111-4222-8333-944455556666";
constexpr GUID kProductProvider = {
    0x9A86DA82, 0x584E, 0x4E16, {0x92, 0xCB, 0xF2, 0xBF, 0x6A, 0xF6, 0x29, 0x8F}};

// Event 4 of the product provider as its manifest lays it out.
class TaskStateEvent {
 public:
  // The order of the chained calls is the payload layout, packed without padding. With a
  // 36-character id the text and number fields before the state take 14+8+4+74+74+34+4 = 212
  // bytes, so the state sits at offset 212 of 232. Moving or resizing a field shifts what the
  // decoder reads as the state.
  TaskStateEvent(std::uint32_t state, const std::wstring& rtid) {
    Wide(L"SYSTEM").U64(0).U32(0).Wide(rtid).Wide(rtid).Wide(L"scan-ioc@agent=1");
    U32(0x1006).U32(state).U32(0).U32(2).U64(0);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  // Least significant byte first: 0x1006 becomes 06 10 00 00.
  TaskStateEvent& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  TaskStateEvent& U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Converts to UTF-16 first, so each unit takes two bytes whatever the width of wchar_t, and ends
  // with a two-byte zero. "SYSTEM" therefore takes 14 bytes.
  TaskStateEvent& Wide(const std::wstring& text) {
    for (char16_t c : platform::ToUtf16(text)) {
      bytes_.push_back(static_cast<std::uint8_t>(c));
      bytes_.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes_.push_back(0);
    bytes_.push_back(0);
    return *this;
  }
  Bytes bytes_;
};

class TemporaryTaskTest : public AgentTest {
 protected:
  // Both singletons are reset before and after each test, so a manifest loaded by one test cannot
  // decide how events decode in the next.
  void SetUp() override {
    AgentTest::SetUp();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    task_ = *platform::ParseGuid(std::wstring_view(kTaskId));
  }
  void TearDown() override {
    // Zero means WriteState never registered the provider in this test.
    if (provider_ != 0) ::EventUnregister(provider_);
    AgentTest::TearDown();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
  }
  // Needed before records are handed to a synchroniser directly; the tests that go through
  // RunTemporaryTask do not call it.
  void LoadManifest() {
    etw::provider_list::instance().load_from_manifest(VELTA::Shell::Tasks::ProductManifestPath());
  }
  // The record borrows the event's bytes, so the event must outlive its use. A temporary passed
  // inside the OnEvent call is fine, since it lives to the end of that full expression. Without an
  // explicit activity the record belongs to task_.
  EVENT_RECORD Record(const TaskStateEvent& event, USHORT id = 4, const GUID* activity = nullptr) {
    EVENT_RECORD r{};
    r.EventHeader.ProviderId = kProductProvider;
    r.EventHeader.EventDescriptor.Id = id;
    r.EventHeader.EventDescriptor.Version = 1;
    r.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    r.EventHeader.ActivityId = activity != nullptr ? *activity : task_;
    r.UserData = const_cast<std::uint8_t*>(event.bytes().data());
    r.UserDataLength = static_cast<USHORT>(event.bytes().size());
    return r;
  }
  // Writes the task's state as the service's event notifier does, once the
  // utility's session listens.
  void WriteState(std::uint32_t state) {
    // Registered on the first write and reused by later ones; TearDown releases it.
    if (provider_ == 0) {
      ASSERT_EQ(::EventRegister(&kProductProvider, nullptr, nullptr, &provider_), 0u);
    }
    EVENT_DESCRIPTOR descriptor;
    descriptor.Id = 4;
    descriptor.Version = 1;
    descriptor.Level = 4;
    // An event written while no session has enabled the provider is lost, so this blocks until one
    // has. A failed assertion leaves only this function, and the caller carries on.
    ASSERT_TRUE(
        platform::testing::WaitUntil([&] { return ::EventEnabled(provider_, &descriptor) != 0; }));
    // Kept in a named local because the data descriptor stores just a pointer to its bytes, which
    // must stay valid until the write.
    const TaskStateEvent event(state, kTaskId);
    EVENT_DATA_DESCRIPTOR data;
    data.Ptr = reinterpret_cast<ULONGLONG>(event.bytes().data());
    data.Size = static_cast<ULONG>(event.bytes().size());
    // The activity id ties the event to the task; the synchroniser ignores events that carry
    // another one.
    ASSERT_EQ(::EventWriteTransfer(provider_, &descriptor, &task_, nullptr, 1, &data), 0u);
  }
  // Both prepare variants are answered, so a test may switch impersonation on without further
  // scripting. The state query is not scripted here; tests that depend on its answer set it
  // themselves.
  void ScriptTask(std::int16_t result_status = 0, std::int16_t remove_status = 0) {
    cr::TextArg id;
    id.text = kTaskId;
    server_->Answer<cr::PrepareTemporaryTaskStart>(0, id);
    server_->Answer<cr::PrepareTemporaryTaskImpersonateStart>(0, id);
    cr::TwoBytesOut result;
    result.first = {4};  // the run's historical information
    result.second = {1, 2, 3};
    server_->Answer<cr::GetTaskResultByPersistentId>(result_status, result);
    server_->Answer<cr::RemoveResultByPersistentId>(remove_status);
  }
  TemporaryTaskRequest Request(TaskWait wait) {
    TemporaryTaskRequest request;
    request.type = 0x1006;
    request.name = L"scan-ioc@agent=1";
    request.description = L"scan-ioc:agent";
    request.settings = {9, 9};
    request.wait = wait;
    return request;
  }
  // The task waited for without limit, as a trusted client; nothing parsed or printed.
  int RunUntilFinal() {
    VELTA::SystemMonitorAgentController controller;
    // EXPECT, since ASSERT returns without a value and so does not compile in a function returning
    // int.
    EXPECT_EQ(controller.RegisterTrustedClient(), 0);
    return RunTemporaryTask(
        controller, Request(TaskWait::Infinite), [](const Bytes&, const Bytes&) {},
        [] { return 0; });
  }
  // Leaves out the state queries a run may make while it waits, so the remaining sequence can be
  // compared exactly.
  std::vector<std::uint16_t> TaskProcedures() const {
    std::vector<std::uint16_t> out;
    for (std::uint16_t p : server_->procedures())
      if (p != cr::GetTaskRuntimeInfo) out.push_back(p);
    return out;
  }

  GUID task_{};
  REGHANDLE provider_ = 0;
};

TEST_F(TemporaryTaskTest, SynchroniserSignalsOnlyAtAFinalStateOfItsOwnTask) {
  LoadManifest();
  // These states are recorded but leave the wait unsignalled. For 0 the LastState check proves
  // little, as an untouched synchroniser reports 0 too.
  for (std::uint32_t state : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
    TaskSynchronizer synchronizer(kTaskId);
    synchronizer.OnEvent(Record(TaskStateEvent(state, kTaskId)));
    EXPECT_EQ(synchronizer.LastState(), static_cast<std::int32_t>(state));
    EXPECT_FALSE(synchronizer.Wait(0)) << state;
  }
  // A state 3 comes first, to show that an earlier unfinished state does not hold back the final
  // one.
  for (std::uint32_t state : {5u, 8u, 9u}) {
    TaskSynchronizer synchronizer(kTaskId);
    synchronizer.OnEvent(Record(TaskStateEvent(3, kTaskId)));
    synchronizer.OnEvent(Record(TaskStateEvent(state, kTaskId)));
    EXPECT_TRUE(synchronizer.Wait(0)) << state;
    EXPECT_TRUE(synchronizer.Wait(0)) << "the event stays signalled";
  }
  EXPECT_TRUE(Logged("400 Task state: Completed, state=9"));

  // Both events carry state 9 and this task's id in the payload, and differ only in the header:
  // one has a foreign activity id, the other event id 3. LastState staying 0 shows that neither
  // was taken in.
  TaskSynchronizer synchronizer(kTaskId);
  const GUID other =
      *platform::ParseGuid(std::wstring_view(L"00000000-1111-4222-8333-944455556666"));
  synchronizer.OnEvent(Record(TaskStateEvent(9, kTaskId), 4, &other));
  synchronizer.OnEvent(Record(TaskStateEvent(9, kTaskId), 3));
  EXPECT_EQ(synchronizer.LastState(), 0);
  EXPECT_FALSE(synchronizer.Wait(0));
}

TEST_F(TemporaryTaskTest, SynchroniserRefusesATaskIdThatIsNoUuid) {
  // The constructor itself must throw, for empty text as well as for a malformed id.
  for (const wchar_t* id : {L"", L"task-1"})
    EXPECT_THROW(TaskSynchronizer synchronizer(id), std::exception) << id;
}

TEST_F(TemporaryTaskTest, TaskIsFollowedByItsEventsThenItsResultFetchedAndRemoved) {
  ScriptTask();
  server_->OnCall([this](const RecordedCall& call) {
    if (call.procedure != cr::StartTask) return;
    WriteState(3);
    WriteState(9);
  });
  VELTA::SystemMonitorAgentController controller;
  ASSERT_EQ(controller.RegisterTrustedClient(), 0);
  Bytes parsed;
  bool printed_after_removal = false;
  // The scripted answer holds the history first and the result second, while the callback receives
  // them the other way round: {1, 2, 3} as result, {4} as history.
  const int code = RunTemporaryTask(
      controller, Request(TaskWait::Infinite),
      [&](const Bytes& result, const Bytes& history) {
        parsed = result;
        EXPECT_EQ(history, (Bytes{4}));
      },
      [&] {
        // Looks at the last recorded call at the moment of printing, which must already be the
        // removal.
        printed_after_removal = server_->procedures().back() == cr::RemoveResultByPersistentId;
        return 0;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(parsed, (Bytes{1, 2, 3}));
  EXPECT_TRUE(printed_after_removal);
  // Registration, preparation, start, fetch and removal, in that order. Registration comes first,
  // which is why the preparation is found at index 1 below.
  EXPECT_EQ(TaskProcedures(), (std::vector<std::uint16_t>{4, 10, 12, 36, 37}));
  const auto calls = server_->calls();
  ASSERT_EQ(calls[1].procedure, 10);
  // Type, flags 2, name, description, settings.
  EXPECT_EQ(std::get<std::int64_t>(calls[1].fields[0]), 0x1006);
  EXPECT_EQ(std::get<std::int64_t>(calls[1].fields[1]), 2);
  EXPECT_EQ(std::get<std::wstring>(calls[1].fields[2]), L"scan-ioc@agent=1");
  EXPECT_EQ(std::get<std::wstring>(calls.back().fields[0]), kTaskId);
  EXPECT_TRUE(Logged("400 Task state: Started, state=3"));
  EXPECT_TRUE(Logged("400 task was scheduled: wait INFINITE\n"));
}

// Another consumer of the product session, as the connector and the server agent are.
class CountingConsumer final : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override { ++count; }
  // Atomic because events may arrive on the tracer's thread while the test reads the count.
  std::atomic<int> count{0};
};

// While the service runs its product session, a task command only joins it:
// the session and every other consumer of it go on after the command.
TEST_F(TemporaryTaskTest, ARunningProductSessionIsJoinedAndItsOtherConsumersKeepReceiving) {
  namespace et = platform::etw::testing;
  TRACEHANDLE session = 0;
  ASSERT_EQ(et::StartSession(kProductSession, &session), ERROR_SUCCESS);
  // Enabled at level 5, which lets through the level 4 events that WriteState sends.
  ASSERT_EQ(::EnableTraceEx2(session, &kProductProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0,
                             0, 0, nullptr),
            ERROR_SUCCESS);
  auto connector = std::make_shared<CountingConsumer>();
  etw::tracer other(kProductSession, etw::tracer_mode::consumer);
  etw::subscription subscription(kProductProvider);
  subscription.consumers.push_back(connector);
  other.turn_on(subscription);
  other.start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kProductSession, 1));

  ScriptTask();
  server_->OnCall([this](const RecordedCall& call) {
    if (call.procedure != cr::StartTask) return;
    // This session already has the provider enabled, so the wait inside WriteState passes at once
    // and says nothing about the command. Waiting for a second consumer makes sure the command has
    // joined before the states are written.
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kProductSession, 2));
    WriteState(3);
    WriteState(9);
  });
  EXPECT_EQ(RunUntilFinal(), 0);
  EXPECT_TRUE(Logged("400 product trace session joined"));

  et::PropertiesBlock block;
  EXPECT_EQ(et::QuerySession(kProductSession, &block), ERROR_SUCCESS);
  ASSERT_TRUE(platform::etw::test::Drain());
  // The count is taken after a drain, so the two events of the run are in it and a later rise can
  // come only from the extra write.
  const int before = connector->count.load();
  EXPECT_GE(before, 2);
  WriteState(9);
  ASSERT_TRUE(platform::etw::test::Drain());
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return connector->count.load() > before; }));
  other.turn_off();
  EXPECT_EQ(et::StopSession(kProductSession), ERROR_SUCCESS);
}

// Without the service's session the command runs one of its own and stops it afterwards.
TEST_F(TemporaryTaskTest, WithoutAProductSessionTheCommandStartsAndStopsItsOwn) {
  ScriptTask();
  server_->OnCall([this](const RecordedCall& call) {
    if (call.procedure != cr::StartTask) return;
    // No session exists beforehand, so the write waits until the command's own session enables the
    // provider.
    WriteState(9);
  });
  EXPECT_EQ(RunUntilFinal(), 0);
  EXPECT_FALSE(Logged("400 product trace session joined"));
  platform::etw::testing::PropertiesBlock block;
  EXPECT_EQ(platform::etw::testing::QuerySession(kProductSession, &block),
            ERROR_WMI_INSTANCE_NOT_FOUND);
}

// A service that can no longer be asked ends the wait without limit; the result fetch reports.
TEST_F(TemporaryTaskTest, AFailedStateQueryEndsTheWaitWithoutLimit) {
  // No hook writes events here, so the failed query is what ends the wait. Procedure 32 appears
  // once in the expected list: a single failure is enough, and the fetch still follows.
  ScriptTask(-5);
  server_->Answer<cr::GetTaskRuntimeInfo>(-5);
  EXPECT_EQ(RunUntilFinal(), 2);
  EXPECT_EQ(Output(), "unable to get task result error=-5\n");
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{4, 10, 12, 32, 36}));
  bool logged = false;
  // Matches the start of the line only, because the text after "status=" is not checked.
  for (const std::string& line : Log())
    logged = logged || line.rfind("200 Query task runtime info failed: status=", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(TemporaryTaskTest, PollingEndsWhenTheServiceNoLongerKnowsTheTask) {
  ScriptTask(5);
  // Answer 102 ends the polling at the first query. The fetch then fails with 5, so the run
  // returns 2 and skips the parse callback.
  server_->Answer<cr::GetTaskRuntimeInfo>(102);
  VELTA::SystemMonitorAgentController controller;
  ASSERT_EQ(controller.RegisterTrustedClient(), 0);
  bool parsed = false;
  const int code = RunTemporaryTask(
      controller, Request(TaskWait::Polling), [&](const Bytes&, const Bytes&) { parsed = true; },
      [] { return 0; });
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(Output(), "unable to get task result error=5\n");
  // The result stays in the service.
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{4, 10, 12, 32, 36}));
  EXPECT_TRUE(Logged("400 Final state=Unknown"));
}

TEST_F(TemporaryTaskTest, UnremovableResultEndsTheCommandWithoutPrinting) {
  ScriptTask(0, -3);
  server_->Answer<cr::GetTaskRuntimeInfo>(102);
  VELTA::SystemMonitorAgentController controller;
  ASSERT_EQ(controller.RegisterTrustedClient(), 0);
  TemporaryTaskRequest request = Request(TaskWait::Polling);
  // Switches the preparation from procedure 10 to 11, checked at the end.
  request.impersonate = true;
  bool printed = false;
  EXPECT_EQ(RunTemporaryTask(
                controller, request, [](const Bytes&, const Bytes&) {},
                [&] {
                  printed = true;
                  return 0;
                }),
            2);
  EXPECT_FALSE(printed);
  EXPECT_EQ(Output(), "unable to remove task result error=-3\n");
  EXPECT_EQ(server_->procedures()[1], 11);
}

TEST_F(TemporaryTaskTest, RefusedPreparationCreatesNothing) {
  // A refused preparation surfaces as an exception, unlike a failed fetch or removal, which
  // returns 2. The recorded calls stop at 10, so nothing was started, fetched or removed.
  server_->Answer<cr::PrepareTemporaryTaskStart>(5);
  VELTA::SystemMonitorAgentController controller;
  ASSERT_EQ(controller.RegisterTrustedClient(), 0);
  EXPECT_THROW(RunTemporaryTask(
                   controller, Request(TaskWait::Infinite), [](const Bytes&, const Bytes&) {},
                   [] { return 0; }),
               VELTA::ProductError);
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{4, 10}));
}

}  // namespace
}  // namespace agent::testing
