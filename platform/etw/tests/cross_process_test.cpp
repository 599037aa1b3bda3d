// Providers, a controller and a consumer in separate processes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/security/sid.h"

namespace platform::etw::testing {
namespace {

constexpr GUID kProvider{
    0x1b2c3d4e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const std::wstring kSession = L"Velta Cross Process Session";

// Starts a provider process; the lines it printed before EventRegister
// returned (its enable callbacks) go to before_return.
std::unique_ptr<ChildProcess> StartProvider(std::vector<std::string>* before_return = nullptr) {
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{ETW_TEST_HELPER, "provider", FormatGuidA(kProvider)});
  while (auto line = child->ReadLine()) {
    if (line->rfind("registered", 0) == 0) {
      EXPECT_EQ(*line, "registered 0");
      break;
    }
    if (before_return) before_return->push_back(*line);
  }
  return child;
}

class CrossProcessTest : public platform::testing::HostRootTest {
 protected:
  // A session with the provider enabled, read by `consumer`, whose socket a
  // plain account may reach; answers the consumer's socket and incarnation.
  std::pair<std::string, std::uint64_t> StartConsumerOthersReach(RealTimeConsumer& consumer) {
    ::chmod(host_root().c_str(), 0755);
    ::chmod((host_root() / "run").c_str(), 0755);
    TRACEHANDLE session = 0;
    EXPECT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
    EXPECT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0,
                             nullptr),
              ERROR_SUCCESS);
    EXPECT_TRUE(consumer.Start());
    const auto state = test::ListState();
    if (state.consumers.size() != 1u) {
      ADD_FAILURE() << state.consumers.size() << " consumers";
      return {};
    }
    return {state.consumers[0].socket, state.consumers[0].incarnation};
  }
  // Sends one event as the provider from a process of account `uid` to the
  // consumer's socket, marked with `token`, and waits until it was read.
  void InjectAs(const std::pair<std::string, std::uint64_t>& consumer, std::uint64_t token,
                unsigned uid) {
    ChildProcess injector({ETW_TEST_HELPER, "inject", FormatGuidA(kProvider), consumer.first,
                           std::to_string(consumer.second), std::to_string(token),
                           std::to_string(uid)});
    EXPECT_EQ(injector.ReadUntil("sent"), "sent 0 0");
    EXPECT_TRUE(test::WaitForMark(consumer.first, static_cast<DWORD>(injector.pid()), token));
    EXPECT_EQ(injector.Wait(), 0);
  }
};

TEST_F(CrossProcessTest, ProvidersBeforeAndAfterStartReachConsumerAndFollowStopAndRestart) {
  auto early = StartProvider();

  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 5000,
                           nullptr),
            ERROR_SUCCESS);
  // MatchAny 0 reaches the provider as "every keyword".
  EXPECT_EQ(early->ReadUntil("callback"), "callback 1 5 18446744073709551615 0");

  std::vector<std::string> late_callbacks;
  auto late = StartProvider(&late_callbacks);
  // A provider registering into an enabled session is called back before EventRegister returns.
  EXPECT_EQ(late_callbacks, std::vector<std::string>{"callback 1 5 18446744073709551615 0"});

  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  early->Send("write 100 100 4 1");
  late->Send("write 50 100 4 1");
  EXPECT_EQ(early->ReadUntil("wrote"), "wrote 100 0 0");
  EXPECT_EQ(late->ReadUntil("wrote"), "wrote 50 0 0");
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(consumer.CountFrom(static_cast<DWORD>(early->pid())), 100u);
  EXPECT_EQ(consumer.CountFrom(static_cast<DWORD>(late->pid())), 50u);
  for (const auto& e : consumer.Events()) {
    ASSERT_EQ(e.provider, kProvider);
    ASSERT_EQ(e.logger_id, session);
    ASSERT_EQ(e.data, std::vector<std::uint8_t>(100, 0x5A));
  }

  // Level and keyword changes reach both providers' callbacks.
  ASSERT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, 0x10, 0,
                           5000, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(early->ReadUntil("callback"), "callback 1 3 16 0");
  EXPECT_EQ(late->ReadUntil("callback"), "callback 1 3 16 0");
  // Events the session no longer takes are not sent: level 4 is above 3.
  early->Send("write 10 100 4 16");
  early->Send("write 7 100 2 16");
  early->ReadUntil("wrote");
  early->ReadUntil("wrote");
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(consumer.CountFrom(static_cast<DWORD>(early->pid())), 107u);

  // STOP ends ProcessTrace with ERROR_INVALID_HANDLE and disables the providers.
  ASSERT_EQ(StopSession(kSession), ERROR_SUCCESS);
  EXPECT_EQ(consumer.WaitResult(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(early->ReadUntil("callback"), "callback 0 0 0 0");
  EXPECT_EQ(late->ReadUntil("callback"), "callback 0 0 0 0");
  consumer.Stop();

  // A restarted session of the same name is consumed again.
  TRACEHANDLE again = 0;
  ASSERT_EQ(StartSession(kSession, &again), ERROR_SUCCESS);
  ASSERT_EQ(
      EnableTraceEx2(again, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 5000, nullptr),
      ERROR_SUCCESS);
  RealTimeConsumer second(kSession);
  ASSERT_TRUE(second.Start());
  late->Send("write 20 100 1 0");
  EXPECT_EQ(late->ReadUntil("wrote"), "wrote 20 0 0");
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(second.CountFrom(static_cast<DWORD>(late->pid())), 20u);

  early->Send("exit");
  late->Send("exit");
  EXPECT_EQ(early->Wait(), 0);
  EXPECT_EQ(late->Wait(), 0);
  EXPECT_EQ(StopSession(kSession), ERROR_SUCCESS);
}

TEST_F(CrossProcessTest, StalledConsumerNeverBlocksWriterAndLossesAreCounted) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 5000,
                           nullptr),
            ERROR_SUCCESS);
  auto provider = StartProvider();
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  consumer.Stall();

  constexpr unsigned long kWritten = 100000;
  provider->Send("write " + std::to_string(kWritten) + " 100 4 0");
  // The writer finishes although nobody reads: it never waits for the consumer.
  auto wrote = provider->ReadUntil("wrote");
  ASSERT_TRUE(wrote.has_value());
  unsigned long ok = 0, full = 0, other = 0;
  ASSERT_EQ(std::sscanf(wrote->c_str(), "wrote %lu %lu %lu", &ok, &full, &other), 3);
  EXPECT_EQ(ok + full, kWritten);
  EXPECT_EQ(other, 0u);

  consumer.Release();
  ASSERT_TRUE(test::Drain());
  PropertiesBlock block;
  ASSERT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_GT(block.props.EventsLost, 0u);
  // Every event is either delivered or counted lost: none vanishes silently.
  EXPECT_EQ(consumer.CountFrom(static_cast<DWORD>(provider->pid())) + block.props.EventsLost,
            kWritten);
  provider->Send("exit");
  EXPECT_EQ(provider->Wait(), 0);
}

TEST_F(CrossProcessTest, UnansweredEnableTimesOutAndDeadProvidersArePurged) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  auto provider = StartProvider();
  // A provider that does not run cannot acknowledge: the waiting enable says so.
  ASSERT_TRUE(provider->Suspend());
  EXPECT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 200,
                           nullptr),
            ERROR_TIMEOUT);
  provider->Resume();
  EXPECT_EQ(provider->ReadUntil("callback"), "callback 1 5 18446744073709551615 0");

  // A crashed provider leaves a row and a socket; readers purge both kinds of leftovers
  // and the session goes on for everyone else.
  ASSERT_EQ(test::ListState().registrations.size(), 1u);
  ::kill(provider->pid(), SIGKILL);
  provider->Wait();
  EXPECT_TRUE(test::ListState().registrations.empty());
  EXPECT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0, 0, 1000,
                           nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(StopSession(kSession), ERROR_SUCCESS);
}

struct InjectCase {
  const char* name;
  unsigned uid;
  bool delivered;
};

class ProviderIdentityTest : public CrossProcessTest,
                             public ::testing::WithParamInterface<InjectCase> {};

TEST_P(ProviderIdentityTest, OnlySendersTheProviderListAllowsAreDelivered) {
  // The product's provider: only SYSTEM and Administrators may write as it.
  ASSERT_EQ(EventAccessControl(&kProvider, EventSecuritySetDACL,
                               &(const security::Sid&)security::BuiltinAdministratorsSid(),
                               WMIGUID_ALL_ACCESS, 1),
            ERROR_SUCCESS);
  // A plain account must reach run/etw to try at all.
  RealTimeConsumer consumer(kSession);
  const auto target = StartConsumerOthersReach(consumer);
  ASSERT_FALSE(HasFailure());
  InjectAs(target, 77, GetParam().uid);

  const auto events = consumer.Events();
  EXPECT_EQ(events.size(), GetParam().delivered ? 1u : 0u);
  EXPECT_EQ(test::SessionCounters(kSession).rejected, GetParam().delivered ? 0u : 1u);
}

// A consumer keeps its access decisions between receives: a list changed
// while it runs must count from the next datagram on, without waiting.
TEST_F(CrossProcessTest, AProviderListChangedWhileConsumingCountsForTheNextDatagram) {
  RealTimeConsumer consumer(kSession);
  const auto target = StartConsumerOthersReach(consumer);
  ASSERT_FALSE(HasFailure());
  std::uint64_t token = 100;
  auto inject = [&](unsigned uid) { InjectAs(target, ++token, uid); };
  constexpr unsigned kNobody = 65534;
  // No list: every account may write as the provider.
  inject(kNobody);
  EXPECT_EQ(consumer.Events().size(), 1u);
  EXPECT_EQ(test::SessionCounters(kSession).rejected, 0u);

  ASSERT_EQ(EventAccessControl(&kProvider, EventSecuritySetDACL,
                               &(const security::Sid&)security::BuiltinAdministratorsSid(),
                               WMIGUID_ALL_ACCESS, 1),
            ERROR_SUCCESS);
  inject(kNobody);
  inject(0);
  EXPECT_EQ(consumer.Events().size(), 2u);
  EXPECT_EQ(test::SessionCounters(kSession).rejected, 1u);

  // Removing the list opens the provider again.
  ASSERT_EQ(EventAccessRemove(&kProvider), ERROR_SUCCESS);
  inject(kNobody);
  EXPECT_EQ(consumer.Events().size(), 3u);
  EXPECT_EQ(test::SessionCounters(kSession).rejected, 1u);
}

std::atomic<int> g_captures{0};
void CountCapture(LPCGUID, ULONG is_enabled, UCHAR level, ULONGLONG, ULONGLONG,
                  EVENT_FILTER_DESCRIPTOR*, PVOID) {
  if (is_enabled == EVENT_CONTROL_CODE_CAPTURE_STATE && level == 9) ++g_captures;
}

TEST_P(ProviderIdentityTest, OnlySendersTheProviderListAllowsAskForCaptureState) {
  const auto admins = security::BuiltinAdministratorsSid();
  ASSERT_EQ(EventAccessControl(&kProvider, EventSecuritySetDACL, &admins, WMIGUID_ALL_ACCESS, 1),
            ERROR_SUCCESS);
  ::chmod(host_root().c_str(), 0755);
  ::chmod((host_root() / "run").c_str(), 0755);
  g_captures = 0;
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, CountCapture, nullptr, &reg), ERROR_SUCCESS);
  ChildProcess sender({ETW_TEST_HELPER, "capture", FormatGuidA(kProvider),
                       "p" + std::to_string(::getpid()), std::to_string(GetParam().uid)});
  EXPECT_EQ(sender.ReadUntil("sent"), "sent 0");
  EXPECT_EQ(sender.Wait(), 0);
  // The provider serves its socket in order: once the drain's flush is
  // answered, the request before it has been handled.
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(g_captures.load(), GetParam().delivered ? 1 : 0);
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Senders, ProviderIdentityTest,
                         ::testing::Values(InjectCase{"System", 0, true},
                                           InjectCase{"Nobody", 65534, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::etw::testing
