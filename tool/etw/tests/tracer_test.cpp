#include "tool/etw/tracer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "platform/base/text.h"
#include "platform/etw/recording.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "platform/etw/tests/etw_fixture.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace etw::testing {
namespace {

using namespace std::chrono_literals;
using platform::etw::testing::ChildProcess;

constexpr GUID kProviderA{
    0x7a1c0001, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
constexpr GUID kProviderB{
    0x7a1c0002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
constexpr GUID kSessionGuid{
    0x7a1c00ff, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0xff}};
const std::wstring kSession = L"Velta Tracer Test Session";

// Keeps what it receives: (provider, event id).
class Recorder : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(record.EventHeader.ProviderId, record.EventHeader.EventDescriptor.Id);
    cv_.notify_all();
  }
  std::vector<std::pair<GUID, USHORT>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<GUID, USHORT>> seen_;
};

class Thrower : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override { throw std::runtime_error("consumer failed"); }
};

etw::subscription Subscribe(const GUID& provider, const std::string& tag,
                            std::vector<std::shared_ptr<etw::consumer>> consumers,
                            std::uint64_t any = 0, std::uint8_t level = 5, bool active = true) {
  etw::subscription s(provider);
  s.tag = tag;
  s.MatchAnyKeyword = any;
  s.level = level;
  s.active = active;
  for (auto& c : consumers) s.consumers.push_back(c);
  return s;
}

std::unique_ptr<ChildProcess> StartProvider(const GUID& guid) {
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{ETW_TEST_HELPER, "provider", platform::FormatGuidA(guid)});
  auto line = child->ReadUntil("registered");
  EXPECT_EQ(line, "registered 0");
  return child;
}

// The enable of the provider in the session with this logger id, if any.
std::optional<TRACE_ENABLE_INFO> EnableOf(const GUID& provider, TRACEHANDLE logger) {
  ULONG size = 0;
  GUID guid = provider;
  ULONG rc = EnumerateTraceGuidsEx(TraceGuidQueryInfo, &guid, sizeof(guid), nullptr, 0, &size);
  if (rc == ERROR_WMI_GUID_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(rc, ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> bytes(size);
  EXPECT_EQ(
      EnumerateTraceGuidsEx(TraceGuidQueryInfo, &guid, sizeof(guid), bytes.data(), size, &size),
      ERROR_SUCCESS);
  TRACE_GUID_INFO head;
  std::memcpy(&head, bytes.data(), sizeof(head));
  std::size_t at = sizeof(head);
  std::optional<TRACE_ENABLE_INFO> found;
  for (ULONG i = 0; i < head.InstanceCount; ++i) {
    TRACE_PROVIDER_INSTANCE_INFO instance;
    std::memcpy(&instance, bytes.data() + at, sizeof(instance));
    for (ULONG k = 0; k < instance.EnableCount; ++k) {
      TRACE_ENABLE_INFO info;
      std::memcpy(&info, bytes.data() + at + sizeof(instance) + k * sizeof(info), sizeof(info));
      if (info.LoggerId == logger) found = info;
    }
    at += instance.NextOffset;
  }
  return found;
}

void SetActive(etw::tracer& t, const std::string& tag, bool active, GUID* provider) {
  t.for_each_subscription([&](etw::subscription& s) {
    if (s.tag == tag) {
      s.active = active;
      *provider = s.provider;
    }
  });
}

class TracerTest : public EtwLayerTest {};

TEST_F(TracerTest, BothModeDispatchesByProviderInOrderAndSwitchesOneProvider) {
  auto a1 = std::make_shared<Recorder>();
  auto a2 = std::make_shared<Recorder>();
  auto a_second = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::both);
  t.turn_on(Subscribe(kProviderA, "A", {a1, a2}));
  t.turn_on(Subscribe(kProviderB, "B", {b}));
  t.turn_on(Subscribe(kProviderA, "A2", {a_second}));
  // A consumer that fails loses its event only; the others still get it.
  t.turn_on(Subscribe(kProviderA, "Failing", {std::make_shared<Thrower>()}));
  ASSERT_NE(t.start(), std::thread::native_handle_type{});
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));

  auto provider_a = StartProvider(kProviderA);
  auto provider_b = StartProvider(kProviderB);
  provider_a->Send("write 10 16 4 1");
  provider_b->Send("write 5 16 4 1");
  EXPECT_EQ(provider_a->ReadUntil("wrote"), "wrote 10 0 0");
  EXPECT_EQ(provider_b->ReadUntil("wrote"), "wrote 5 0 0");
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_TRUE(a1->WaitFor(10));
  ASSERT_TRUE(b->WaitFor(5));
  std::vector<std::pair<GUID, USHORT>> expected_a;
  for (USHORT id = 0; id < 10; ++id) expected_a.emplace_back(kProviderA, id);
  EXPECT_EQ(a1->seen(), expected_a);
  EXPECT_EQ(a2->seen(), expected_a);
  EXPECT_EQ(a_second->seen(), expected_a);
  for (const auto& [provider, id] : b->seen()) EXPECT_EQ(provider, kProviderB);

  // Switching B off while running disables that provider only.
  GUID switched;
  SetActive(t, "B", false, &switched);
  t.update_provider(switched);
  EXPECT_EQ(provider_b->ReadUntil("callback 0"), "callback 0 0 0 0");
  provider_b->Send("write 5 16 4 1");
  provider_a->Send("write 3 16 4 1");
  provider_b->ReadUntil("wrote");
  provider_a->ReadUntil("wrote");
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_TRUE(a1->WaitFor(13));
  EXPECT_EQ(b->count(), 5u);

  // And on again: B's events flow again.
  SetActive(t, "B", true, &switched);
  t.update_provider(switched);
  // MatchAny 0 reaches the provider as "every keyword".
  EXPECT_EQ(provider_b->ReadUntil("callback 1"), "callback 1 5 18446744073709551615 0");
  provider_b->Send("write 2 16 4 1");
  provider_b->ReadUntil("wrote");
  ASSERT_TRUE(platform::etw::test::Drain());
  ASSERT_TRUE(b->WaitFor(7));
  EXPECT_EQ(b->seen().back().second, 11) << "ids 5-9 were written while B was off";
  EXPECT_EQ(a1->count(), 13u);

  t.turn_off();
  EXPECT_FALSE(t.is_running());
  provider_a->Send("exit");
  provider_b->Send("exit");
  EXPECT_EQ(provider_a->Wait(), 0);
  EXPECT_EQ(provider_b->Wait(), 0);
}

// The trace thread reads the subscriptions without the mutex: consumers
// added or taken away by a visit while running take effect from the next
// event, and none is kept alive by the tracer once it has stopped.
TEST_F(TracerTest, ConsumersChangedWhileRunningTakeEffectAndAreReleasedAtStop) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto third = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::both);
  t.turn_on(Subscribe(kProviderA, "A", {first}));
  t.turn_on(Subscribe(kProviderB, "B", {other}));
  ASSERT_NE(t.start(), std::thread::native_handle_type{});
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));
  auto provider = StartProvider(kProviderA);
  auto write = [&](int n) {
    provider->Send("write " + std::to_string(n) + " 16 4 1");
    provider->ReadUntil("wrote");
    ASSERT_TRUE(platform::etw::test::Drain());
  };
  auto visit_a = [&](const std::function<void(etw::subscription&)>& change) {
    t.for_each_subscription([&](etw::subscription& s) {
      if (s.tag == "A") change(s);
    });
  };

  write(2);
  ASSERT_TRUE(first->WaitFor(2));
  visit_a([&](etw::subscription& s) { s.consumers.push_back(second); });
  write(3);
  ASSERT_TRUE(second->WaitFor(3));
  ASSERT_TRUE(first->WaitFor(5));
  EXPECT_EQ(second->seen().front().second, 2);
  visit_a([&](etw::subscription& s) {
    s.consumers.clear();
    s.consumers.push_back(third);
  });
  write(1);
  ASSERT_TRUE(third->WaitFor(1));
  EXPECT_EQ(third->seen().front().second, 5);
  // Taken away before it was written: neither of the first two had it.
  EXPECT_EQ(first->count(), 5u);
  EXPECT_EQ(second->count(), 3u);
  EXPECT_EQ(other->count(), 0u);

  t.turn_off();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(third.use_count(), 2);  // the test's and its subscription's
  provider->Send("exit");
  EXPECT_EQ(provider->Wait(), 0);
}

TEST_F(TracerTest, CaptureStateAsksOnlyAProviderOfASubscription) {
  etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::both);
  t.turn_on(Subscribe(kProviderA, "A", {std::make_shared<Recorder>()}, 0x1, 4));
  EXPECT_EQ(t.capture_state(kProviderA), 4208u) << "stopped";
  t.start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));
  auto provider = StartProvider(kProviderA);
  EXPECT_EQ(t.capture_state(kProviderA), 0u);
  EXPECT_EQ(provider->ReadUntil("callback 2"), "callback 2 4 1 0");
  try {
    t.capture_state(kProviderB);
    ADD_FAILURE() << "no subscription of B, nothing raised";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 1168u);
  }
  t.turn_off();
  provider->Send("exit");
  EXPECT_EQ(provider->Wait(), 0);
}

TEST_F(TracerTest, SubscriptionsOfOneProviderMergeIntoOneEnable) {
  etw::tracer t(kSession, etw::tracer_mode::controller);
  t.turn_on(Subscribe(kProviderA, "one", {}, 0x1, 4));
  t.turn_on(Subscribe(kProviderA, "two", {}, 0x2, 5));
  t.turn_on(Subscribe(kProviderB, "off", {}, 0x8, 3, false));
  EXPECT_EQ(t.start(), std::thread::native_handle_type{});
  const TRACEHANDLE logger = t.session_handle();
  ASSERT_NE(logger, 0u);

  auto a = EnableOf(kProviderA, logger);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Level, 5);
  EXPECT_EQ(a->MatchAnyKeyword, 0x3u);
  EXPECT_EQ(a->MatchAllKeyword, 0u);
  // A provider with inactive subscriptions only is not enabled ...
  EXPECT_FALSE(EnableOf(kProviderB, logger));
  // ... until one is switched on, and disabled again with the last one off.
  GUID switched;
  SetActive(t, "off", true, &switched);
  t.update_provider(switched);
  auto b = EnableOf(kProviderB, logger);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Level, 3);
  EXPECT_EQ(b->MatchAnyKeyword, 0x8u);
  SetActive(t, "off", false, &switched);
  t.update_provider(switched);
  EXPECT_FALSE(EnableOf(kProviderB, logger));

  t.turn_off();
  EXPECT_EQ(t.session_handle(), 0u);
  platform::etw::testing::PropertiesBlock block;
  EXPECT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(TracerTest, ControllerReplacesASessionOfTheSameName) {
  TRACEHANDLE old = 0;
  ASSERT_EQ(platform::etw::testing::StartSession(kSession, &old), ERROR_SUCCESS);
  etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::controller);
  t.start();
  platform::etw::testing::PropertiesBlock block;
  ASSERT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.Wnode.Guid, kSessionGuid);
  const auto queried = t.query_session();
  EXPECT_EQ(queried.props.Wnode.Guid, kSessionGuid);
  t.turn_off();
}

// A session of the name that runs already (found by the query, or started by
// its owner between the query and the start) is only joined: its events reach
// the subscriptions, and turn_off leaves it and its other consumers alone.
TEST_F(TracerTest, StartOrJoinJoinsARunningSessionAndNeverStopsIt) {
  EVENT_DESCRIPTOR descriptor{};
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  for (const bool started_meanwhile : {false, true}) {
    TRACEHANDLE session = 0;
    ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session), ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session, &kProviderA, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0,
                             nullptr),
              ERROR_SUCCESS);
    auto other = std::make_shared<Recorder>();
    etw::tracer owner_consumer(kSession, etw::tracer_mode::consumer);
    owner_consumer.turn_on(Subscribe(kProviderA, "A", {other}));
    owner_consumer.start();
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession, 1, 20s));

    auto recorder = std::make_shared<Recorder>();
    etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::both);
    t.turn_on(Subscribe(kProviderA, "A", {recorder}));
    if (started_meanwhile)
      platform::etw::test::FailNextCall("ControlTraceW", ERROR_WMI_INSTANCE_NOT_FOUND);
    t.start_or_join();
    EXPECT_FALSE(t.owns_session());
    EXPECT_EQ(t.session_handle(), 0u);
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession, 2, 20s));
    ASSERT_EQ(platform::etw::test::WriteAs(kProviderA, 4321, 1, descriptor, payload),
              ERROR_SUCCESS);
    ASSERT_TRUE(platform::etw::test::Drain());
    ASSERT_TRUE(recorder->WaitFor(1)) << started_meanwhile;
    t.turn_off();

    platform::etw::testing::PropertiesBlock block;
    ASSERT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_SUCCESS);
    EXPECT_NE(block.props.Wnode.Guid, kSessionGuid) << "the owner's session is not replaced";
    ASSERT_EQ(platform::etw::test::WriteAs(kProviderA, 4321, 1, descriptor, payload),
              ERROR_SUCCESS);
    ASSERT_TRUE(platform::etw::test::Drain());
    EXPECT_TRUE(other->WaitFor(2)) << started_meanwhile;
    owner_consumer.turn_off();
    ASSERT_EQ(platform::etw::testing::StopSession(kSession), ERROR_SUCCESS);
  }
}

// Without a session of the name the tracer runs its own and stops it at turn_off.
TEST_F(TracerTest, StartOrJoinStartsItsOwnSessionWhenNoneRuns) {
  auto recorder = std::make_shared<Recorder>();
  etw::tracer t(kSession, kSessionGuid, etw::tracer_mode::both);
  t.turn_on(Subscribe(kProviderA, "A", {recorder}));
  t.start_or_join();
  EXPECT_TRUE(t.owns_session());
  platform::etw::testing::PropertiesBlock block;
  ASSERT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.Wnode.Guid, kSessionGuid);
  t.turn_off();
  EXPECT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_WMI_INSTANCE_NOT_FOUND);
  // A failed query is no absent session: nothing is started.
  etw::tracer failing(kSession, etw::tracer_mode::both);
  platform::etw::test::FailNextCall("ControlTraceW", ERROR_ACCESS_DENIED);
  EXPECT_THROW(failing.start_or_join(), std::exception);
  EXPECT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(TracerTest, ConsumerFollowsASessionItsOwnerRestarts) {
  auto recorder = std::make_shared<Recorder>();
  // Started before the session exists: ProcessTrace answers 4201 and is tried again.
  etw::tracer t(kSession, etw::tracer_mode::consumer);
  t.turn_on(Subscribe(kProviderA, "A", {recorder}));
  ASSERT_NE(t.start(), std::thread::native_handle_type{});
  EXPECT_EQ(t.session_handle(), 0u) << "a consumer never starts a session";

  EVENT_DESCRIPTOR descriptor;
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  for (int round = 0; round < 2; ++round) {
    TRACEHANDLE session = 0;
    ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session), ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session, &kProviderA, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0,
                             nullptr),
              ERROR_SUCCESS);
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession, 1, 20s)) << "round " << round;
    descriptor.Id = static_cast<USHORT>(round);
    ASSERT_EQ(platform::etw::test::WriteAs(kProviderA, 4321, 1, descriptor, payload),
              ERROR_SUCCESS);
    ASSERT_TRUE(platform::etw::test::Drain());
    ASSERT_TRUE(recorder->WaitFor(round + 1)) << "round " << round;
    // The owner stops its session; the tracer waits for the next one.
    ASSERT_EQ(platform::etw::testing::StopSession(kSession), ERROR_SUCCESS);
  }
  auto stopped = std::async(std::launch::async, [&] { t.turn_off(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(recorder->seen(),
            (std::vector<std::pair<GUID, USHORT>>{{kProviderA, 0}, {kProviderA, 1}}));
}

TEST_F(TracerTest, ConsumerStopsWhileTheSessionRuns) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session), ERROR_SUCCESS);
  etw::tracer t(kSession, etw::tracer_mode::consumer);
  t.start();
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));
  t.turn_off();
  // The owner's session stays.
  platform::etw::testing::PropertiesBlock block;
  EXPECT_EQ(platform::etw::testing::QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(platform::etw::testing::StopSession(kSession), ERROR_SUCCESS);
}

// A request to a provider made right after the start is answered to this
// consumer only once the providers know of it: the wait says when.
TEST_F(TracerTest, AConsumerWaitsUntilTheProvidersKnowOfIt) {
  {
    // No session within the time: no consumer to wait for.
    etw::tracer t(kSession, etw::tracer_mode::consumer);
    t.start();
    EXPECT_FALSE(t.wait_until_consuming(200ms));
    t.turn_off();
    EXPECT_FALSE(t.wait_until_consuming(200ms)) << "stopped";
  }
  TRACEHANDLE session = 0;
  ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session), ERROR_SUCCESS);
  auto recorder = std::make_shared<Recorder>();
  etw::tracer t(kSession, etw::tracer_mode::consumer);
  t.turn_on(Subscribe(kProviderA, "A", {recorder}));
  t.start();
  ASSERT_TRUE(t.wait_until_consuming(20s));
  // Known at once, with no further waiting.
  EXPECT_TRUE(platform::etw::test::WaitForConsumers(kSession, 1, 0ms));
  t.turn_off();
  EXPECT_EQ(platform::etw::testing::StopSession(kSession), ERROR_SUCCESS);
}

std::string TextOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST_F(TracerTest, MisuseAndFailuresCarryTheirTexts) {
  EXPECT_EQ(TextOf([] { etw::tracer t(kSession, etw::tracer_mode::playback); }),
            "tracer constructed with invalid parameter: used playback mode");
  {
    etw::tracer t(kSession, etw::tracer_mode::controller);
    try {
      t.set_buffer_size(1025);
      ADD_FAILURE() << "no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), ERROR_INVALID_PARAMETER);
      EXPECT_NE(std::string(e.what()).find("invalid buffer size: max availbale value is 1024 KB"),
                std::string::npos);
    }
    EXPECT_NO_THROW(t.set_buffer_size(1024));
    t.turn_on(Subscribe(kProviderA, "A", {}));
    t.start();
    EXPECT_EQ(TextOf([&] { t.turn_on(Subscribe(kProviderB, "B", {})); }),
              "tracer<>::turn_on failed: tracer should be in stop state");
    int count = 0;
    t.for_each_subscription([&](etw::subscription&) { ++count; });
    EXPECT_EQ(count, 1);
    t.turn_off();
    EXPECT_EQ(TextOf([&] { t.turn_off(); }), "tracer allready was stopped");
  }
  struct Case {
    const char* function;
    DWORD code;
    std::string message;
  };
  const Case cases[] = {
      {"StartTraceW", ERROR_ACCESS_DENIED,
       "Unable to create a new trace session: name='Velta Tracer Test Session'"},
      {"EnableTraceEx2", ERROR_ACCESS_DENIED,
       "unable to enable provider uuid=7a1c0001-2222-4333-8444-555566667701, level=5, any=0x3, "
       "all=0x0, flags=0x10"},
      {"OpenTraceW", ERROR_NOT_ENOUGH_MEMORY,
       "Unable to open trace: name='Velta Tracer Test Session'"},
  };
  for (const auto& c : cases) {
    etw::tracer t(kSession, etw::tracer_mode::both);
    auto s = Subscribe(kProviderA, "A", {}, 0x3, 5);
    s.enable_properties = 0x310;  // only the low byte is merged
    t.turn_on(s);
    platform::etw::test::FailNextCall(c.function, c.code);
    try {
      t.start();
      ADD_FAILURE() << c.function << ": no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), c.code) << c.function;
      const std::string text = e.what();
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      EXPECT_NE(text.find("source tool\\etw\\tracer("), std::string::npos) << text;
    }
    EXPECT_FALSE(t.is_running());
  }
  // A session the failed starts left behind is replaced by the next start.
  etw::tracer again(kSession, etw::tracer_mode::controller);
  EXPECT_NO_THROW(again.start());
  again.turn_off();
}

TEST_F(TracerTest, EmptyNameBecomesARandomGuidText) {
  etw::tracer first(L"", etw::tracer_mode::controller);
  etw::tracer second(L"", etw::tracer_mode::controller);
  EXPECT_TRUE(platform::ParseGuid(first.name()).has_value()) << platform::WideToUtf8(first.name());
  EXPECT_EQ(first.name().size(), 36u);
  EXPECT_NE(first.name(), second.name());
}

// Reads the block as bytes at the offsets the layout gives.
std::uint32_t U32At(const etw::trace_properties& block, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&block) + at, 4);
  return v;
}

TEST_F(TracerTest, PropertiesBlockFollowsTheLayout) {
  struct Case {
    bool legacy;
    std::uint32_t log_file_mode;
  };
  for (const Case c : {Case{false, 0x10800180u}, Case{true, 0x100u}}) {
    if (c.legacy) UseLegacyPlatform();
    etw::tracer t(L"Layout", kSessionGuid, etw::tracer_mode::controller);
    t.set_buffer_size(64);
    t.set_maximum_buffers(32);
    t.set_maximum_file_size(7);
    const auto block = t.make_properties();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
    EXPECT_EQ(U32At(block, 0), 1160u);
    EXPECT_EQ(platform::GuidFromBytes(bytes + 24), kSessionGuid);
    EXPECT_EQ(U32At(block, 40), 1u);        // ClientContext
    EXPECT_EQ(U32At(block, 44), 0x20000u);  // Flags
    EXPECT_EQ(U32At(block, 48), 64u);       // BufferSize
    EXPECT_EQ(U32At(block, 52), 0u);        // MinimumBuffers
    EXPECT_EQ(U32At(block, 56), 32u);       // MaximumBuffers
    EXPECT_EQ(U32At(block, 60), 7u);        // MaximumFileSize
    EXPECT_EQ(U32At(block, 64), c.log_file_mode) << "legacy " << c.legacy;
    EXPECT_EQ(U32At(block, 68), 1u);     // FlushTimer
    EXPECT_EQ(U32At(block, 72), 0u);     // EnableFlags
    EXPECT_EQ(U32At(block, 112), 640u);  // LogFileNameOffset
    EXPECT_EQ(U32At(block, 116), 120u);  // LoggerNameOffset
    EXPECT_EQ(platform::Utf16LeDecode(bytes + 120, 520, true), L"Layout");
    EXPECT_EQ(bytes[640], 0);
    // No session GUID: a fresh one for every block.
    etw::tracer any(L"Layout", etw::tracer_mode::controller);
    EXPECT_NE(any.make_properties().props.Wnode.Guid, any.make_properties().props.Wnode.Guid);
  }
}

TEST_F(TracerTest, StatisticsLineNamesEveryCounter) {
  std::vector<std::pair<int, std::string>> lines;
  VELTA::BL::SetLogSink(
      [&](int level, const std::string& text) { lines.emplace_back(level, text); });
  etw::tracer t(L"Stats", kSessionGuid, etw::tracer_mode::controller);
  auto block = t.make_properties();
  block.props.BufferSize = 64;
  block.props.BuffersWritten = 2;
  block.props.NumberOfBuffers = 3;
  block.props.FreeBuffers = 4;
  block.props.MaximumBuffers = 5;
  block.props.MaximumFileSize = 6;
  block.props.RealTimeBuffersLost = 7;
  block.props.LogBuffersLost = 8;
  block.props.EventsLost = 9;
  t.log_trace_info(block);
  VELTA::BL::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 500);
  EXPECT_EQ(lines[0].second,
            "Trace Info name=Stats, uuid=7a1c00ff-2222-4333-8444-5555666677ff:\r\n"
            "BufferSize          :64\r\nBuffersWritten      :2\r\nNumberOfBuffers     :3\r\n"
            "FreeBuffers         :4\r\nMaximumBuffers      :5\r\nMaximumFileSize     :6\r\n"
            "RealTimeBuffersLost :7\r\nLogBuffersLost      :8\r\nEventsLost          :9");
}

TEST_F(TracerTest, ClassicEventsBecomeRecords) {
  std::uint8_t payload[40] = {};
  EVENT_DESCRIPTOR inner;
  inner.Id = 4624;
  inner.Version = 2;
  inner.Level = 4;
  inner.Keyword = 0x8020000000000000ull;
  std::memcpy(payload, &inner, 16);
  const GUID activity{0xaaaaaaaa, 0xbbbb, 0xcccc, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::memcpy(payload + 16, &activity, 16);

  struct Case {
    const char* what;
    USHORT version;
    UCHAR type, level;
    USHORT expected_id;
    UCHAR expected_version, expected_level, expected_opcode;
    std::size_t skipped;
    bool activity;
  };
  const Case cases[] = {
      {"plain classic", 3, 0x0A, 4, 0, 3, 4, 0x0A, 0, false},
      {"descriptor and activity", 0xFFFF, 0xFF, 0xFF, 4624, 2, 4, 0, 32, true},
      {"descriptor only", 0xFFFE, 0xFF, 0xFF, 4624, 2, 4, 0, 16, false},
      {"class version only", 0xFFFF, 0x01, 0xFF, 0, 0xFF, 0xFF, 0x01, 0, false},
  };
  for (const auto& c : cases) {
    EVENT_TRACE event;
    event.Header.ClassVersion = c.version;
    event.Header.ClassType = c.type;
    event.Header.ClassLevel = c.level;
    event.Header.ThreadId = 11;
    event.Header.ProcessId = 22;
    event.Header.TimeStamp = 33;
    event.Header.Guid = kProviderA;
    event.Header.ClientContext = 44;  // kernel time
    event.Header.Flags = 55;          // user time
    event.BufferContext.LoggerId = 3;
    event.MofData = payload;
    event.MofLength = sizeof(payload);
    int marker = 0;
    const EVENT_RECORD r = etw::tracer::convert_classic_event(event, &marker);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.EventHeader.Size, 48);
    EXPECT_EQ(r.EventHeader.Flags, 0x120);
    EXPECT_EQ(r.EventHeader.ThreadId, 11u);
    EXPECT_EQ(r.EventHeader.ProcessId, 22u);
    EXPECT_EQ(r.EventHeader.TimeStamp, 33);
    EXPECT_EQ(r.EventHeader.ProviderId, kProviderA);
    EXPECT_EQ(r.EventHeader.KernelTime, 44u);
    EXPECT_EQ(r.EventHeader.UserTime, 55u);
    EXPECT_EQ(r.BufferContext.LoggerId, 3);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Id, c.expected_id);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Version, c.expected_version);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Level, c.expected_level);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Opcode, c.expected_opcode);
    EXPECT_EQ(r.UserData, payload + c.skipped);
    EXPECT_EQ(r.UserDataLength, sizeof(payload) - c.skipped);
    EXPECT_EQ(r.EventHeader.ActivityId, c.activity ? activity : GUID{});
    EXPECT_EQ(r.UserContext, &marker);
  }
}

// A recorded file replayed in playback mode: every event in file order, to
// the subscriptions of its provider in the order they were added, and the
// thread ends with the file.
TEST_F(TracerTest, PlaybackModeReplaysARecordedFileInOrder) {
  const auto file = host_root() / "c" / "trace.etl";
  std::filesystem::create_directories(file.parent_path());
  {
    platform::etw::RecordingWriter writer;
    ASSERT_EQ(writer.Open(file, true, 0), 0u);
    std::uint16_t id = 1;
    for (const GUID& provider : {kProviderA, kProviderB, kProviderA, kSessionGuid}) {
      platform::etw::wire::RecordHeader header;
      header.provider = provider;
      header.descriptor.Id = id++;
      ASSERT_EQ(writer.Append(header, {}), 0u);
    }
    ASSERT_EQ(writer.Close(), 0u);
  }
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  tracer replay{tracer::playback_mode_t{}};
  subscription a(kProviderA);
  a.consumers.push_back(first);
  subscription b(kProviderB);
  b.consumers.push_back(second);
  subscription a_again(kProviderA);
  a_again.consumers.push_back(second);
  replay.turn_on(a);
  replay.turn_on(b);
  replay.turn_on(a_again);
  EXPECT_THROW(replay.start(), std::logic_error);
  replay.start(L"C:\\trace.etl");
  EXPECT_THROW(replay.turn_on(a), std::runtime_error);
  replay.wait_for_thread_end();
  replay.turn_off();
  EXPECT_EQ(first->seen(),
            (std::vector<std::pair<GUID, USHORT>>{{kProviderA, 1}, {kProviderA, 3}}));
  // One subscription after the other for each event: a's consumer, then a_again's.
  EXPECT_EQ(second->seen(), (std::vector<std::pair<GUID, USHORT>>{
                                {kProviderA, 1}, {kProviderB, 2}, {kProviderA, 3}}));

  tracer real_time(L"x", tracer_mode::both);
  EXPECT_THROW(real_time.start(L"C:\\trace.etl"), std::logic_error);
  tracer missing{tracer::playback_mode_t{}};
  EXPECT_THROW(missing.start(L"C:\\none.etl"), std::exception);
}

}  // namespace
}  // namespace etw::testing
