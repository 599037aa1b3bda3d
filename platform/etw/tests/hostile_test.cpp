// The ETW state of a host against a second local account and a long-running
// host: the tests run as root and act as the account "nobody" through the
// helper program, as the provider-identity tests do.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/base/guid.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/access.h"
#include "platform/etw/etw.h"
#include "platform/etw/host.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/etw/writer.h"

namespace platform::etw::testing {
namespace {

using platform::testing::ModeOf;

constexpr unsigned kNobody = 65534;
constexpr GUID kProvider{
    0x2c3d4e5f, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
const std::wstring kSession = L"Velta Hostile Session";

std::uint64_t IncarnationOf(const std::wstring& name) {
  auto row = SessionStore::Current()->FindSession(name);
  return row ? row->incarnation : 0;
}

std::unique_ptr<ChildProcess> StartProvider() {
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{ETW_TEST_HELPER, "provider", FormatGuidA(kProvider)});
  EXPECT_EQ(child->ReadUntil("registered"), "registered 0");
  return child;
}

class HostileAccountTest : public platform::testing::HostRootTest {
 protected:
  // A plain account must reach run/etw to try at all.
  void OpenTheWayIn() {
    EtwRunDir();
    ::chmod(host_root().c_str(), 0755);
    ::chmod((host_root() / "run").c_str(), 0755);
  }
  void StartEnabledSession() {
    TRACEHANDLE session = 0;
    ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0,
                             nullptr),
              ERROR_SUCCESS);
    OpenTheWayIn();
  }
};

// A provider maps its session's counter page; an account that could cut the
// file would end the provider with SIGBUS at its next count.
TEST_F(HostileAccountTest, CounterPagesAreOwnerOnlySoNoAccountCanCutThemUnderAWriter) {
  StartEnabledSession();
  const auto page = EtwRunDir() / StatsFileName(IncarnationOf(kSession));
  EXPECT_EQ(ModeOf(page), 0600u);
  auto provider = StartProvider();
  // Nobody consumes the session: each buffer the provider sends is counted on the page.
  provider->Send("write 10 100 4 0");
  EXPECT_EQ(provider->ReadUntil("wrote"), "wrote 10 0 0");
  ASSERT_TRUE(test::Drain());
  const auto before = test::SessionCounters(kSession).realtime_buffers_lost;
  EXPECT_GT(before, 0u);

  ChildProcess cutter({ETW_TEST_HELPER, "truncate", page.string(), std::to_string(kNobody)});
  EXPECT_EQ(cutter.ReadUntil("truncate"), "truncate " + std::to_string(EACCES));
  EXPECT_EQ(cutter.Wait(), 0);

  provider->Send("write 10 100 4 0");
  EXPECT_EQ(provider->ReadUntil("wrote"), "wrote 10 0 0");
  ASSERT_TRUE(test::Drain());
  EXPECT_GT(test::SessionCounters(kSession).realtime_buffers_lost, before);
  provider->Send("exit");
  EXPECT_EQ(provider->Wait(), 0);
}

// A page cut short before a process maps it is never mapped: counting stops,
// the process goes on.
TEST_F(HostileAccountTest, AShortCounterPageIsNeverMapped) {
  StartEnabledSession();
  std::filesystem::resize_file(EtwRunDir() / StatsFileName(IncarnationOf(kSession)), 100);
  auto provider = StartProvider();
  provider->Send("write 10 100 4 0");
  EXPECT_EQ(provider->ReadUntil("wrote"), "wrote 10 0 0");
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(test::SessionCounters(kSession).realtime_buffers_lost, 0u);
  provider->Send("exit");
  EXPECT_EQ(provider->Wait(), 0);
}

// The security log's session takes logon events from SYSTEM only: another
// account can neither reach its consumers nor write as Security Auditing.
TEST_F(HostileAccountTest, OnlySystemWritesIntoTheSecurityLogSession) {
  ASSERT_EQ(InitHost(), ERROR_SUCCESS);
  ASSERT_EQ(BootHost(), ERROR_SUCCESS);  // the lists are the registry's: boot keeps them
  OpenTheWayIn();
  RealTimeConsumer consumer(kSecuritySessionName);
  ASSERT_TRUE(consumer.Start());
  const auto state = test::ListState();
  ASSERT_EQ(state.consumers.size(), 1u);
  const std::string socket = state.consumers[0].socket;
  const std::string incarnation = std::to_string(state.consumers[0].incarnation);
  EXPECT_EQ(ModeOf(EtwRunDir() / socket), 0600u);
  EXPECT_FALSE(AccessAllowed(kSecurityAuditingProvider, security::Identity{kNobody, kNobody, {}, 0},
                             TRACELOG_REGISTER_GUIDS));

  ChildProcess forger({ETW_TEST_HELPER, "inject", FormatGuidA(kSecurityAuditingProvider), socket,
                       incarnation, "1", std::to_string(kNobody)});
  EXPECT_NE(forger.ReadUntil("sent"), "sent 0 0");
  EXPECT_EQ(forger.Wait(), 0);
  // SYSTEM's event comes after the forger's attempt, and its mark after it.
  ChildProcess system({ETW_TEST_HELPER, "inject", FormatGuidA(kSecurityAuditingProvider), socket,
                       incarnation, "2", "0"});
  EXPECT_EQ(system.ReadUntil("sent"), "sent 0 0");
  ASSERT_TRUE(test::WaitForMark(socket, static_cast<DWORD>(system.pid()), 2));
  EXPECT_EQ(system.Wait(), 0);
  const auto events = consumer.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, static_cast<DWORD>(system.pid()));
  EXPECT_EQ(events[0].provider, kSecurityAuditingProvider);
}

struct FlushCase {
  const char* name;
  unsigned uid;
};
class FlushSenderTest : public HostileAccountTest,
                        public ::testing::WithParamInterface<FlushCase> {};

// A FLUSH makes the provider send marks and an acknowledgement to the name it
// carries: only from SYSTEM or the provider's account, and only to a socket
// of run/etw, never up and out of it.
TEST_P(FlushSenderTest, AFlushNeverRepliesOutsideRunEtw) {
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
  OpenTheWayIn();
  const auto outside = host_root() / "outside";
  std::filesystem::create_directories(outside);
  ::chmod(outside.c_str(), 0777);
  ChildProcess flusher({ETW_TEST_HELPER, "flush", "p" + std::to_string(::getpid()),
                        (outside / "reply").string(), std::to_string(GetParam().uid)});
  EXPECT_EQ(flusher.ReadUntil("sent"), "sent 0");
  // The provider serves its socket in order: once the drain's own flush is
  // answered, the request before it has been handled.
  ASSERT_TRUE(test::Drain());
  flusher.Send("check");
  EXPECT_EQ(flusher.ReadUntil("ack"), "ack 0");
  EXPECT_EQ(flusher.Wait(), 0);
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Senders, FlushSenderTest,
                         ::testing::Values(FlushCase{"System", 0}, FlushCase{"Nobody", kNobody}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the ETW state leaves under run/etw: owner-only, except the sockets
// other accounts' writers and controllers must reach (a provider's, and a
// consumer's while its session's list lets everyone in).
TEST_F(HostileAccountTest, EtwFilesAreOwnerOnlyExceptTheSocketsOthersMustReach) {
  StartEnabledSession();
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  ASSERT_TRUE(test::Drain());
  std::map<std::string, mode_t> modes;
  for (const auto& entry : std::filesystem::directory_iterator(EtwRunDir())) {
    const std::string name = entry.path().filename().string();
    modes[name.substr(0, 1) == "s" || name.rfind("etw.db", 0) == 0 ? name : name.substr(0, 1)] =
        ModeOf(entry.path());
  }
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    if (name == "p" || name == "c") {
      EXPECT_EQ(mode, 0666u);
    } else {
      EXPECT_EQ(mode, 0600u);
    }
  }
  EXPECT_TRUE(modes.count("etw.db"));
  EXPECT_TRUE(modes.count("p"));
  EXPECT_TRUE(modes.count("c"));
  EXPECT_TRUE(modes.count(StatsFileName(IncarnationOf(kSession))));
  consumer.Stop();
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
}

class LongRunningTest : public platform::testing::HostRootTest {};

// Writers find a consumer only through its row in etw.db: one that cannot be
// added (a database held by another writer past its busy time-out) ends
// ProcessTrace instead of leaving it waiting for events that never come.
TEST_F(LongRunningTest, ProcessTraceFailsWhenItsConsumerCannotBeRegistered) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((EtwRunDir() / "etw.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start(false));
  EXPECT_EQ(consumer.WaitResult(std::chrono::seconds(30)), ERROR_CANTWRITE);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_TRUE(test::ListState().consumers.empty());
}

// A consumer process that gets no processor for a while (here: stopped)
// loses nothing its session's buffers can hold: what its full queue cannot
// take waits in the writer, which never waits itself.
TEST_F(LongRunningTest, AConsumerThatFallsBehindLosesNothingTheBuffersHold) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  ASSERT_EQ(
      EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr),
      ERROR_SUCCESS);
  ChildProcess consumer(
      {ETW_TEST_HELPER, "consumer", std::string(kSession.begin(), kSession.end())});
  ASSERT_EQ(consumer.ReadUntil("ready"), "ready");
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
  ASSERT_TRUE(consumer.Suspend());
  // About 28 buffers of 64 KiB: more than a consumer's socket queue holds,
  // fewer than the session's 32 buffers.
  constexpr long kEvents = 9000;
  std::vector<std::uint8_t> payload(100, 0x5A);
  EVENT_DESCRIPTOR d;
  d.Level = 4;
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, payload.data(), static_cast<ULONG>(payload.size()));
  for (long i = 0; i < kEvents; ++i) ASSERT_EQ(EventWrite(reg, &d, 1, &data), ERROR_SUCCESS);
  // Every buffer has gone out (a remote consumer's marks are not waited for).
  ASSERT_TRUE(test::Drain());
  consumer.Resume();
  consumer.Send("wait " + std::to_string(kEvents));
  EXPECT_EQ(consumer.ReadUntil("count"), "count " + std::to_string(kEvents));
  EXPECT_EQ(test::SessionCounters(kSession).events_lost, 0u);
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
  consumer.Send("done");
  EXPECT_EQ(consumer.Wait(), 0);
}

std::size_t MappedCounterPages() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(".stats") != line.npos;
  return count;
}

// Every session a process has counted for keeps a page mapped only while it
// may be needed: sessions that come and go leave a bounded number behind.
TEST_F(LongRunningTest, CounterMappingsStayBoundedAsSessionsComeAndGo) {
  const std::size_t sessions = kMaxMappings + kMaxMappings / 2;
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::wstring name = L"Velta Passing Session " + std::to_wstring(i);
    TRACEHANDLE session = 0;
    ASSERT_EQ(StartSession(name, &session), ERROR_SUCCESS);
    PropertiesBlock block;
    ASSERT_EQ(QuerySession(name, &block), ERROR_SUCCESS);  // maps the page
    ASSERT_NE(Counters(IncarnationOf(name)), nullptr) << i;
    ASSERT_EQ(StopSession(name), ERROR_SUCCESS);
  }
  EXPECT_LE(MappedCounterPages(), kMaxMappings);
}

// Stands for an event log whose store waits: it keeps provider 16's channel
// and holds the writer's ETW thread in Store until released.
class HeldSink : public ChannelSink {
 public:
  std::vector<std::uint8_t> KeptChannels(const GUID&) override { return {16}; }
  void Store(std::vector<ChannelEvent> events) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    stored_ += events.size();
  }
  bool WaitEntered(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  std::size_t stored_ = 0;
};

// Channel events wait for the event log in the writing process: their queue
// is bounded by its bytes (events of up to 64 KiB) as well as by count.
TEST_F(LongRunningTest, QueuedChannelEventsAreBoundedInBytes) {
  HeldSink sink;
  SetChannelSink(&sink);
  struct Restore {
    HeldSink* sink;
    ~Restore() {
      sink->Release();
      SetChannelSink(nullptr);
    }
  } restore{&sink};
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
  EVENT_DESCRIPTOR d{};
  d.Channel = 16;
  std::vector<std::uint8_t> payload(60000, 0x5A);
  EVENT_DATA_DESCRIPTOR data;
  EventDataDescCreate(&data, payload.data(), static_cast<ULONG>(payload.size()));
  ASSERT_EQ(EventWrite(reg, &d, 1, &data), ERROR_SUCCESS);
  ASSERT_TRUE(sink.WaitEntered(std::chrono::seconds(20)));
  // 400 events of 60 000 bytes are 24 MB: more than the queue takes.
  constexpr std::size_t kWritten = 400;
  const auto dropped_before = Writer::Instance().ChannelEventsDropped();
  for (std::size_t i = 0; i < kWritten; ++i) ASSERT_EQ(EventWrite(reg, &d, 1, &data), 0u);
  const auto dropped = Writer::Instance().ChannelEventsDropped() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LE((kWritten - dropped) * payload.size(), 16u * 1024 * 1024);
  sink.Release();
  ASSERT_TRUE(Writer::Instance().DrainChannels(std::chrono::seconds(20)));
  EXPECT_EQ(sink.stored(), 1 + kWritten - dropped);
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
}

// The run folder lets every account reach the sockets by name and none list
// them; a provider starting clears the provider sockets this account's
// processes left when they crashed, and only those.
TEST_F(HostileAccountTest, TheRunFolderListsNothingAndAProviderClearsWhatCrashedOnesLeft) {
  OpenTheWayIn();
  EXPECT_EQ(ModeOf(EtwRunDir()), 0711u);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto leave_socket = [](const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, as a crash leaves it
  };
  const auto crashed = EtwRunDir() / ("p" + std::to_string(gone));
  const auto crashed_copy = EtwRunDir() / ("p" + std::to_string(gone) + ".7f00a0");
  const auto running = EtwRunDir() / "p1";  // init's pid: a process that runs
  leave_socket(crashed);
  leave_socket(crashed_copy);
  leave_socket(running);
  REGHANDLE reg = 0;
  ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_FALSE(std::filesystem::exists(crashed_copy));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(EtwRunDir() / ("p" + std::to_string(::getpid()))));
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
}

}  // namespace
}  // namespace platform::etw::testing
