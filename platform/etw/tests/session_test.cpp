// Controllers, providers and consumers within one process: the codes and the
// state each call leaves in the shared store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/etw/wire.h"
#include "platform/etw/writer.h"
#include "platform/security/process.h"
#include "platform/security/token.h"

namespace platform::etw {

// What the tests ask of this process's writer.
class WriterAccess {
 public:
  // The batches waiting in the writer for consumers whose queues were full,
  // once every event written so far has left the session buffers; -1 while
  // some are still in them. Under the send lock no batch is between the two.
  static long KeptBatches() {
    Writer& writer = Writer::Instance();
    std::lock_guard send(writer.send_mutex_);
    EventLockHold state(writer.mutex_);
    for (const auto& [incarnation, out] : writer.sessions_) {
      if (out.count > 0 || !out.full.empty()) return -1;
    }
    long kept = 0;
    for (const auto& [name, backlog] : writer.backlogs_) {
      kept += static_cast<long>(backlog.items.size());
    }
    return kept;
  }
};

}  // namespace platform::etw

namespace platform::etw::testing {
namespace {

constexpr GUID kProvider{
    0x9e8d7c6b, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
constexpr GUID kOther{0x9e8d7c6b, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x78}};
const std::wstring kSession = L"Velta Session Test";

struct CallbackLog {
  std::mutex mutex;
  std::vector<std::tuple<ULONG, UCHAR, ULONGLONG, ULONGLONG>> calls;
};

void Record(LPCGUID, ULONG enabled, UCHAR level, ULONGLONG any, ULONGLONG all,
            EVENT_FILTER_DESCRIPTOR*, PVOID context) {
  auto* log = static_cast<CallbackLog*>(context);
  std::lock_guard lock(log->mutex);
  log->calls.emplace_back(enabled, level, any, all);
}

class EtwSessionTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    for (REGHANDLE h : handles_) EventUnregister(h);
    StopSession(kSession);
    HostRootTest::TearDown();
  }
  // A datagram socket of this process, named "c<pid><suffix>", entered as a
  // consumer of the running kSession (the providers learn of it at their next
  // reload); closed and taken out again when it goes. fd is -1 when that fails.
  struct RawConsumer {
    ~RawConsumer() {
      if (fd >= 0) ::close(fd);
      if (entered) SessionStore::Current()->DeleteConsumer(socket);
    }
    int fd = -1;
    std::string socket;
    bool entered = false;
  };
  std::unique_ptr<RawConsumer> BindRawConsumer(const std::string& suffix) {
    auto consumer = std::make_unique<RawConsumer>();
    auto store = SessionStore::Current();
    const auto session = store->FindSession(std::wstring_view(kSession));
    if (!session) return consumer;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    consumer->socket = "c" + std::to_string(pid) + suffix;
    consumer->fd = BindDatagram(consumer->socket, 0600, 1 << 20);
    consumer->entered = consumer->fd >= 0 && store->InsertConsumer({session->incarnation,
                                                                    consumer->socket, pid,
                                                                    ProcessStartTime(pid)});
    if (!consumer->entered && consumer->fd >= 0) {
      ::close(consumer->fd);
      consumer->fd = -1;
    }
    return consumer;
  }
  // Hands every record of the batches waiting on a raw consumer's socket to
  // `take`, in order; a record's user data lasts until `take` returns.
  void TakeReceivedRecords(int fd, const std::function<void(const wire::RecordView&)>& take) {
    Received received;
    while (ReceiveFrom(fd, &received, 256 * 1024)) {
      if (wire::Magic(received.bytes) != wire::kBatchMagic) continue;  // the drain's mark
      wire::BatchHeader batch;
      std::vector<wire::RecordView> views;
      if (!wire::ParseBatch(received.bytes, &batch, &views)) {
        ADD_FAILURE() << "a malformed batch";
        return;
      }
      for (const auto& view : views) take(view);
    }
  }
  REGHANDLE Register(const GUID& guid, CallbackLog* log = nullptr) {
    REGHANDLE h = 0;
    EXPECT_EQ(EventRegister(&guid, log ? Record : nullptr, log, &h), ERROR_SUCCESS);
    handles_.push_back(h);
    return h;
  }
  ULONG Write(REGHANDLE h, USHORT id, UCHAR level = 4, ULONGLONG keyword = 0,
              std::size_t size = 16) {
    EVENT_DESCRIPTOR d;
    d.Id = id;
    d.Level = level;
    d.Keyword = keyword;
    std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(id));
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, payload.data(), static_cast<ULONG>(payload.size()));
    return EventWrite(h, &d, 1, &data);
  }
  // A session of 1 KiB buffers, 8 events of Write's size each, with
  // kProvider enabled up to level 5: the first failing code, or success.
  ULONG StartSmallBufferSession() {
    PropertiesBlock block;
    block.props.BufferSize = 1;
    TRACEHANDLE h = 0;
    if (ULONG rc = StartSession(kSession, &h, &block); rc != ERROR_SUCCESS) return rc;
    return EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr);
  }
  std::vector<REGHANDLE> handles_;
  const security::Sid admins_ = security::BuiltinAdministratorsSid();
};

TEST_F(EtwSessionTest, StartTraceCodes) {
  TRACEHANDLE h = 0;
  PropertiesBlock block;
  ASSERT_EQ(StartTraceW(&h, kSession.c_str(), &block.props), ERROR_SUCCESS);
  EXPECT_GE(h, 1u);
  EXPECT_LE(h, 64u);
  EXPECT_EQ(block.props.Wnode.HistoricalContext, h);
  EXPECT_NE(block.props.Wnode.Guid, GUID_NULL);
  EXPECT_EQ(block.props.BufferSize, 64u);
  EXPECT_EQ(block.props.MaximumBuffers, 32u);
  // The same name, in another case, exists already.
  PropertiesBlock again;
  EXPECT_EQ(StartTraceW(&h, L"velta SESSION test", &again.props), ERROR_ALREADY_EXISTS);

  struct Case {
    const char* what;
    void (*change)(PropertiesBlock&);
    ULONG expected;
  };
  const Case cases[] = {
      {"block smaller than the properties",
       [](PropertiesBlock& b) { b.props.Wnode.BufferSize = 100; }, ERROR_INVALID_PARAMETER},
      {"name offset outside the block", [](PropertiesBlock& b) { b.props.LoggerNameOffset = 5000; },
       ERROR_INVALID_PARAMETER},
      {"log file", [](PropertiesBlock& b) { b.file[0] = u'x'; }, ERROR_NOT_SUPPORTED},
      {"not real time", [](PropertiesBlock& b) { b.props.LogFileMode = 1; }, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    PropertiesBlock b;
    c.change(b);
    TRACEHANDLE other = 0;
    EXPECT_EQ(StartTraceW(&other, L"Other", &b.props), c.expected) << c.what;
  }
}

TEST_F(EtwSessionTest, SixtyFourSessionsAtMost) {
  std::vector<std::wstring> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back(L"S" + std::to_wstring(i));
    TRACEHANDLE h = 0;
    ASSERT_EQ(StartSession(names.back(), &h), ERROR_SUCCESS);
  }
  TRACEHANDLE h = 0;
  EXPECT_EQ(StartSession(L"One too many", &h), ERROR_NO_SYSTEM_RESOURCES);
  for (const auto& n : names) EXPECT_EQ(StopSession(n), ERROR_SUCCESS);
}

TEST_F(EtwSessionTest, ControlTraceQueriesByHandleAndNameAndReportsMissing) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  PropertiesBlock by_handle;
  ASSERT_EQ(ControlTraceW(h, nullptr, &by_handle.props, EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
  EXPECT_EQ(by_handle.LoggerName(), kSession);
  EXPECT_EQ(by_handle.props.Wnode.HistoricalContext, h);
  PropertiesBlock by_name;
  ASSERT_EQ(QuerySession(kSession, &by_name), ERROR_SUCCESS);
  EXPECT_EQ(by_name.props.Wnode.Guid, by_handle.props.Wnode.Guid);

  PropertiesBlock small;
  small.props.Wnode.BufferSize = 64;
  EXPECT_EQ(ControlTraceW(h, nullptr, &small.props, EVENT_TRACE_CONTROL_QUERY), ERROR_BAD_LENGTH);
  PropertiesBlock none;
  EXPECT_EQ(QuerySession(L"No such session", &none), ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(StopSession(kSession), ERROR_SUCCESS);
  EXPECT_EQ(StopSession(kSession), ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(EtwSessionTest, EnableCallbacksFollowEnableDisableAndStop) {
  CallbackLog log;
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0, 0, 0, nullptr),
            ERROR_SUCCESS);
  // Registered after the enable: called back before EventRegister returns.
  REGHANDLE reg = Register(kProvider, &log);
  {
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_tuple(1u, UCHAR{4}, ~0ull, 0ull));
  }
  EXPECT_TRUE(EventProviderEnabled(reg, 4, 0));
  EXPECT_FALSE(EventProviderEnabled(reg, 5, 0));

  // The last enable wins; with a time-out the call returns after the callback ran.
  ASSERT_EQ(
      EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 2, 0x6, 0x2, 5000, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_CAPTURE_STATE, 2, 0x6, 0x2, 5000, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, 5000, nullptr),
      ERROR_SUCCESS);
  {
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[1], std::make_tuple(1u, UCHAR{2}, 0x6ull, 0x2ull));
    EXPECT_EQ(log.calls[2], std::make_tuple(2u, UCHAR{2}, 0x6ull, 0x2ull));
    EXPECT_EQ(std::get<0>(log.calls[3]), 0u);
  }
  EXPECT_FALSE(EventProviderEnabled(reg, 0, 0));
  EXPECT_EQ(test::ListState().enables.size(), 0u);
}

// A process may hold two copies of this library (a program and a plug-in it
// loads): the second copy's provider must not take the first one's control
// socket, and its own enables must still reach it. A file left by a copy that
// is gone is taken over.
TEST_F(EtwSessionTest, AProviderLeavesThePlainSocketNameToACopyThatHoldsIt) {
  const std::string plain = "p" + std::to_string(::getpid());
  const auto plain_path = EtwRunDir() / plain;
  auto bind_at = [](const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  struct Case {
    bool other_copy_live;
    bool plain_name_expected;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.other_copy_live ? "another copy holds the name" : "a file left behind");
    std::filesystem::remove(plain_path);
    const int other = bind_at(plain_path);
    if (!c.other_copy_live) ::close(other);
    struct stat before {};
    ASSERT_EQ(::lstat(plain_path.c_str(), &before), 0);

    CallbackLog log;
    REGHANDLE reg = Register(kProvider, &log);
    const std::string name = Writer::Instance().SocketName();
    EXPECT_EQ(name == plain, c.plain_name_expected) << name;
    if (c.other_copy_live) {
      struct stat after {};
      ASSERT_EQ(::lstat(plain_path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the other copy's socket was replaced";
    }
    TRACEHANDLE h = 0;
    ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
    ASSERT_EQ(
        EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0, 0, 5000, nullptr),
        ERROR_SUCCESS);
    {
      std::lock_guard lock(log.mutex);
      EXPECT_EQ(log.calls.size(), 1u);
    }
    EXPECT_TRUE(EventProviderEnabled(reg, 4, 0));
    EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
    handles_.clear();
    PropertiesBlock stop;
    EXPECT_EQ(ControlTraceW(h, nullptr, &stop.props, EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    if (c.other_copy_live) ::close(other);
  }
}

TEST_F(EtwSessionTest, EnableTraceCodes) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  EXPECT_EQ(EnableTraceEx2(h, nullptr, 1, 4, 0, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, 3, 4, 0, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnableTraceEx2(h + 1, &kProvider, 1, 4, 0, 0, 0, nullptr),
            ERROR_WMI_INSTANCE_NOT_FOUND);
  // Capture state with no registration is fine.
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, 2, 4, 0, 0, 1000, nullptr), ERROR_SUCCESS);

  ASSERT_EQ(EventAccessControl(&kProvider, EventSecuritySetDACL, &admins_, WMIGUID_ALL_ACCESS, 1),
            ERROR_SUCCESS);
  security::testing::SetCurrentProcessIdentity(security::Identity{1000, 1000, {}, 0});
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, 1, 4, 0, 0, 0, nullptr), ERROR_ACCESS_DENIED);
  REGHANDLE reg = 0;
  EXPECT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_ACCESS_DENIED);
  security::testing::SetCurrentProcessIdentity(std::nullopt);
}

TEST_F(EtwSessionTest, EnumerateShowsRegisteredAndPreEnabledInstances) {
  ULONG needed = 0;
  EXPECT_EQ(EnumerateTraceGuidsEx(TraceGuidQueryInfo, const_cast<GUID*>(&kProvider), sizeof(GUID),
                                  nullptr, 0, &needed),
            ERROR_WMI_GUID_NOT_FOUND);
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 3, 0x10, 0, 0, nullptr), ERROR_SUCCESS);

  auto query = [&](std::vector<std::uint8_t>* out) {
    ULONG size = 0;
    EXPECT_EQ(EnumerateTraceGuidsEx(TraceGuidQueryInfo, const_cast<GUID*>(&kProvider), sizeof(GUID),
                                    nullptr, 0, &size),
              ERROR_INSUFFICIENT_BUFFER);
    out->resize(size);
    return EnumerateTraceGuidsEx(TraceGuidQueryInfo, const_cast<GUID*>(&kProvider), sizeof(GUID),
                                 out->data(), size, &size);
  };
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(query(&bytes), ERROR_SUCCESS);
  // Each instance: its record, its enable infos, the registrant's start time.
  ASSERT_EQ(bytes.size(), 8u + 16u + 32u + 8u);
  EXPECT_EQ(TraceProviderInstanceStartTime(bytes.data() + 8, bytes.size() - 8), 0u)
      << "a pre-enabled instance has no registrant";
  TRACE_PROVIDER_INSTANCE_INFO instance;
  std::memcpy(&instance, bytes.data() + 8, sizeof(instance));
  EXPECT_EQ(instance.Pid, 0u);
  EXPECT_EQ(instance.Flags, TRACE_PROVIDER_FLAG_PRE_ENABLE);
  TRACE_ENABLE_INFO info;
  std::memcpy(&info, bytes.data() + 24, sizeof(info));
  EXPECT_EQ(info.LoggerId, h);
  EXPECT_EQ(info.Level, 3);
  EXPECT_EQ(info.MatchAnyKeyword, 0x10u);

  Register(kProvider);
  ASSERT_EQ(query(&bytes), ERROR_SUCCESS);
  std::memcpy(&instance, bytes.data() + 8, sizeof(instance));
  EXPECT_EQ(instance.Pid, static_cast<ULONG>(::getpid()));
  EXPECT_EQ(instance.Flags, 0u);
  // The registrant's start time is the one GetProcessTimes gives its process.
  security::ProcessHandle self;
  ASSERT_EQ(security::OpenProcess(security::PROCESS_QUERY_LIMITED_INFORMATION,
                                  static_cast<DWORD>(::getpid()), &self),
            0u);
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_EQ(security::GetProcessTimes(self, &created, &exited, &kernel, &user), 0u);
  EXPECT_NE(ToUint64(created), 0u);
  EXPECT_EQ(TraceProviderInstanceStartTime(bytes.data() + 8, bytes.size() - 8), ToUint64(created));
  EXPECT_EQ(TraceProviderInstanceStartTime(bytes.data() + 8, 16 + 32 + 7), 0u)
      << "never read past what the caller has";
}

TEST_F(EtwSessionTest, ConsumerReceivesFilteredEventsWithHeaderFields) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 4, 0x3, 0x1, 0, nullptr), ERROR_SUCCESS);
  REGHANDLE reg = Register(kProvider);
  REGHANDLE other = Register(kOther);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());

  GUID activity = NewGuid();
  ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &activity), ERROR_SUCCESS);
  struct Case {
    USHORT id;
    UCHAR level;
    ULONGLONG keyword;
    bool passes;
  };
  const Case cases[] = {
      {1, 4, 0, true},    {2, 0, 0x1, true},  {3, 5, 0, false},
      {4, 4, 0x3, true},  {5, 4, 0x2, false},  // lacks the "all" bit
      {6, 4, 0x4, false},                      // no "any" bit
  };
  for (const auto& c : cases) EXPECT_EQ(Write(reg, c.id, c.level, c.keyword), ERROR_SUCCESS);
  EXPECT_EQ(Write(other, 99), ERROR_SUCCESS);  // not enabled on the session
  ASSERT_TRUE(test::Drain());
  std::vector<USHORT> ids;
  for (const auto& e : consumer.Events()) {
    ids.push_back(e.id);
    EXPECT_EQ(e.pid, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(e.activity, activity);
    EXPECT_EQ(e.data, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(e.id)));
  }
  EXPECT_EQ(ids, (std::vector<USHORT>{1, 2, 4}));
  EXPECT_GE(consumer.buffers(), 1u);
  GUID none{};
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &none), ERROR_SUCCESS);
}

TEST_F(EtwSessionTest, EachRecordCarriesItsOwnCallsDescriptorAndActivityIds) {
  // Events written in a row through two providers: every record carries the
  // provider, descriptor and activity ids of its own call, none left over
  // from the event before, as the bytes a consumer's socket receives show
  // (the related activity id reaches no EVENT_RECORD).
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  for (const GUID* provider : {&kProvider, &kOther}) {
    ASSERT_EQ(EnableTraceEx2(h, provider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  }
  const REGHANDLE first = Register(kProvider);
  const REGHANDLE second = Register(kOther);
  const auto raw = BindRawConsumer(".raw");
  ASSERT_GE(raw->fd, 0);
  const int fd = raw->fd;
  for (const GUID* provider : {&kProvider, &kOther}) {
    ASSERT_TRUE(
        NotifyProviders(*provider, wire::ControlType::kReload, wire::ControlMessage{}, 2000));
  }

  const GUID a = NewGuid(), r = NewGuid(), t = NewGuid(), none{};
  struct Case {
    REGHANDLE reg;
    GUID provider;
    EVENT_DESCRIPTOR descriptor;
    const GUID* activity;  // given to the call; null: the thread's
    const GUID* related;
    GUID thread_activity;
    GUID expected_activity;
    GUID expected_related;
  };
  const Case cases[] = {
      {first, kProvider, {1, 2, 3, 4, 5, 6, 0x7}, &a, &r, none, a, r},
      {second, kOther, {2, 0, 0, 1, 0, 0, 0}, nullptr, nullptr, none, none, none},
      {first, kProvider, {3, 1, 0, 2, 0, 9, 0}, nullptr, nullptr, t, t, none},
      {first, kProvider, {4, 0, 0, 0, 0, 0, 0}, &a, nullptr, t, a, none},
      {second, kOther, {5, 7, 0, 5, 0, 0, 0x100}, nullptr, &r, t, t, r},
      {second, kOther, {6, 0, 0, 0, 0, 0, 0}, nullptr, nullptr, none, none, none},
  };
  for (const auto& c : cases) {
    GUID thread = c.thread_activity;
    ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &thread), ERROR_SUCCESS);
    std::uint8_t payload[3] = {1, 2, static_cast<std::uint8_t>(c.descriptor.Id)};
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, payload, sizeof(payload));
    ASSERT_EQ(EventWriteTransfer(c.reg, &c.descriptor, c.activity, c.related, 1, &data),
              ERROR_SUCCESS);
  }
  GUID thread{};
  ASSERT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &thread), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());

  std::vector<wire::RecordView> records;
  TakeReceivedRecords(fd, [&](wire::RecordView view) {
    view.user_data = nullptr;  // the datagram's bytes go with the next receive
    records.push_back(view);
  });
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& h = records[i].header;
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(h.provider, c.provider);
    EXPECT_EQ(std::memcmp(&h.descriptor, &c.descriptor, sizeof(EVENT_DESCRIPTOR)), 0);
    EXPECT_EQ(h.activity, c.expected_activity);
    EXPECT_EQ(h.related_activity, c.expected_related);
    EXPECT_EQ(h.flags, EVENT_HEADER_FLAG_64_BIT_HEADER);
    EXPECT_EQ(h.event_property, 0);
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(records[i].user_data_length, 3);
  }
}

TEST_F(EtwSessionTest, EventWriteCodes) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  REGHANDLE reg = Register(kProvider);
  EXPECT_EQ(Write(0x1234, 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Write(reg, 1, 4, 0, 65535 - 100), ERROR_SUCCESS);
  EXPECT_EQ(Write(reg, 1, 4, 0, 65535 - 99), ERROR_ARITHMETIC_OVERFLOW);
  test::FailNextCall("EventWrite", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Write(reg, 1), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Write(reg, 1), ERROR_SUCCESS);
  EXPECT_EQ(EventUnregister(reg), ERROR_SUCCESS);
  EXPECT_EQ(EventUnregister(reg), ERROR_INVALID_HANDLE);
  handles_.clear();
}

// Data items, few (kept on the stack) and many (on the heap): their bytes
// arrive in order, and the first item found wrong gives the code.
TEST_F(EtwSessionTest, EventWriteDataItems) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  const REGHANDLE reg = Register(kProvider);
  const auto raw = BindRawConsumer(".items");
  ASSERT_GE(raw->fd, 0);
  const int fd = raw->fd;
  ASSERT_TRUE(NotifyProviders(kProvider, wire::ControlType::kReload, wire::ControlMessage{}, 2000));

  constexpr std::size_t kBig = 65535 - 100;
  static const std::vector<std::uint8_t> big(kBig, 0x5A);
  constexpr std::size_t kNone = ~std::size_t{0};
  struct Case {
    std::size_t items;
    std::size_t null_at;  // an item of 3 bytes without data (kNone: none)
    std::size_t big_at;   // an item of kBig bytes (kNone: none)
    ULONG code;
  };
  const Case cases[] = {
      {0, kNone, kNone, ERROR_SUCCESS},
      {1, kNone, kNone, ERROR_SUCCESS},
      {8, kNone, kNone, ERROR_SUCCESS},
      {9, kNone, kNone, ERROR_SUCCESS},
      {128, kNone, kNone, ERROR_SUCCESS},
      {129, kNone, kNone, ERROR_INVALID_PARAMETER},
      {3, 1, kNone, ERROR_INVALID_PARAMETER},
      {12, 10, kNone, ERROR_INVALID_PARAMETER},
      // Too long before the item without data, and after it.
      {3, 2, 1, ERROR_ARITHMETIC_OVERFLOW},
      {12, 10, 4, ERROR_ARITHMETIC_OVERFLOW},
      {3, 0, 1, ERROR_INVALID_PARAMETER},
      {12, 3, 11, ERROR_INVALID_PARAMETER},
  };
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    std::vector<std::array<std::uint8_t, 3>> payloads(c.items);
    std::vector<EVENT_DATA_DESCRIPTOR> data(c.items);
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < c.items; ++k) {
      payloads[k] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(k), 0xC3};
      if (k == c.big_at) {
        EventDataDescCreate(&data[k], big.data(), static_cast<ULONG>(big.size()));
      } else {
        EventDataDescCreate(&data[k], k == c.null_at ? nullptr : payloads[k].data(), 3);
      }
      if (k == c.null_at) continue;
      const auto* at = reinterpret_cast<const std::uint8_t*>(data[k].Ptr);
      bytes.insert(bytes.end(), at, at + data[k].Size);
    }
    EVENT_DESCRIPTOR d;
    d.Id = static_cast<USHORT>(i);
    d.Level = 4;
    ASSERT_EQ(EventWrite(reg, &d, static_cast<ULONG>(c.items), data.data()), c.code);
    if (c.code == ERROR_SUCCESS) expected.push_back(std::move(bytes));
  }
  ASSERT_TRUE(test::Drain());
  std::vector<std::vector<std::uint8_t>> delivered;
  TakeReceivedRecords(fd, [&](const wire::RecordView& view) {
    delivered.emplace_back(view.user_data, view.user_data + view.user_data_length);
  });
  EXPECT_EQ(delivered, expected);
}

TEST_F(EtwSessionTest, ActivityIdControlCodes) {
  GUID id = NewGuid(), out{};
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &id), ERROR_SUCCESS);
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_GET_ID, &out), ERROR_SUCCESS);
  EXPECT_EQ(out, id);
  GUID created{};
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_CREATE_ID, &created), ERROR_SUCCESS);
  EXPECT_NE(created, id);
  GUID swap = created;
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_GET_SET_ID, &swap), ERROR_SUCCESS);
  EXPECT_EQ(swap, id);
  GUID previous{};
  EXPECT_EQ(EventActivityIdControl(EVENT_ACTIVITY_CTRL_CREATE_SET_ID, &previous), ERROR_SUCCESS);
  EXPECT_EQ(previous, created);
  EXPECT_EQ(EventActivityIdControl(6, &previous), ERROR_INVALID_PARAMETER);
  GUID none{};
  EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &none);
}

TEST_F(EtwSessionTest, ConsumerCodes) {
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LoggerName = kSession.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME;
  EXPECT_EQ(OpenTraceW(&logfile), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  logfile.ProcessTraceMode |= PROCESS_TRACE_MODE_EVENT_RECORD;
  TRACEHANDLE handle = OpenTraceW(&logfile);  // the session need not exist yet
  ASSERT_NE(handle, INVALID_PROCESSTRACE_HANDLE);
  EXPECT_LT(handle, 1ull << 32);
  EXPECT_EQ(ProcessTrace(&handle, 1, nullptr, nullptr), ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(CloseTrace(handle), ERROR_SUCCESS);
  EXPECT_EQ(CloseTrace(handle), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ProcessTrace(&handle, 1, nullptr, nullptr), ERROR_INVALID_HANDLE);

  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  const std::wstring missing = (host_root() / "missing.etl").wstring();
  logfile.LogFileName = missing.c_str();
  EXPECT_EQ(OpenTraceW(&logfile), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(EtwSessionTest, ConsumerWithoutRealTimeAccessIsRefused) {
  PropertiesBlock block;
  block.props.Wnode.Guid = kOther;
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, kSession.c_str(), &block.props), ERROR_SUCCESS);
  ASSERT_EQ(EventAccessControl(&kOther, EventSecuritySetDACL, &admins_, WMIGUID_ALL_ACCESS, 1),
            ERROR_SUCCESS);
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LoggerName = kSession.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  security::testing::SetCurrentProcessIdentity(security::Identity{1000, 1000, {}, 0});
  EXPECT_EQ(ProcessTrace(&handle, 1, nullptr, nullptr), ERROR_ACCESS_DENIED);
  // Nor may a plain account stop the session.
  PropertiesBlock stop;
  EXPECT_EQ(ControlTraceW(h, nullptr, &stop.props, EVENT_TRACE_CONTROL_STOP), ERROR_ACCESS_DENIED);
  security::testing::SetCurrentProcessIdentity(std::nullopt);
  EXPECT_EQ(CloseTrace(handle), ERROR_SUCCESS);
}

TEST_F(EtwSessionTest, CloseTraceWhileRunningEndsProcessTraceWithSuccess) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  EXPECT_EQ(CloseTrace(consumer.handle()), ERROR_CTX_CLOSE_PENDING);
  EXPECT_EQ(consumer.WaitResult(), ERROR_SUCCESS);
  EXPECT_TRUE(test::ListState().consumers.empty());
}

TEST_F(EtwSessionTest, BufferCallbackFalseEndsProcessTraceWithCancelled) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  REGHANDLE reg = Register(kProvider);
  RealTimeConsumer consumer(kSession);
  consumer.set_buffer_answer(0);
  ASSERT_TRUE(consumer.Start());
  ASSERT_EQ(Write(reg, 1), ERROR_SUCCESS);
  test::Drain(std::chrono::seconds(2));
  EXPECT_EQ(consumer.WaitResult(), ERROR_CANCELLED);
}

TEST_F(EtwSessionTest, DropsAreCountedAndQueried) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  REGHANDLE reg = Register(kProvider);
  // Without a consumer the buffer is lost as a real-time buffer.
  ASSERT_EQ(Write(reg, 1), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());
  PropertiesBlock block;
  ASSERT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.RealTimeBuffersLost, 1u);
  EXPECT_EQ(block.props.EventsLost, 0u);

  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  test::ForceDrop(1);
  for (USHORT id = 0; id < 3; ++id) ASSERT_EQ(Write(reg, id), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());
  ASSERT_EQ(Write(reg, 9), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());
  ASSERT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.EventsLost, 3u);
  EXPECT_EQ(block.props.BuffersWritten, 1u);
  ASSERT_EQ(consumer.Events().size(), 1u);
  EXPECT_EQ(consumer.Events()[0].id, 9);
}

TEST_F(EtwSessionTest, EventsWrittenJustBeforeTheLastUnregistrationAllArrive) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  // Each round the provider is the process's only registration: unregistering
  // it ends the writer's thread right after the events went out, and a Drain
  // finds no provider left to flush.
  constexpr int kRounds = 20;
  constexpr int kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    REGHANDLE reg = 0;
    ASSERT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), ERROR_SUCCESS);
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_EQ(Write(reg, static_cast<USHORT>(round * kPerRound + i), 4, 0, 16 + 97 * i),
                ERROR_SUCCESS);
    }
    ASSERT_EQ(EventUnregister(reg), ERROR_SUCCESS);
    // What was written before the unregistration is at the consumer by the
    // time a drain returns, as it is while providers remain.
    ASSERT_TRUE(test::Drain());
    EXPECT_EQ(consumer.CountFrom(static_cast<DWORD>(::getpid())),
              static_cast<std::size_t>((round + 1) * kPerRound))
        << "round " << round;
  }
  EXPECT_TRUE(consumer.WaitForCount(static_cast<DWORD>(::getpid()), kRounds * kPerRound,
                                    std::chrono::seconds(10)));
  std::vector<USHORT> ids;
  for (const auto& e : consumer.Events()) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRounds * kPerRound));
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);
  PropertiesBlock block;
  ASSERT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.EventsLost, 0u);
  EXPECT_EQ(block.props.RealTimeBuffersLost, 0u);
}

TEST_F(EtwSessionTest, EachThreadsEventsArriveOnceAndInTheOrderItWroteThem) {
  // Buffers of 1 KiB hold 8 of these events: the writing threads fill and
  // send batches themselves while the ETW thread sends what its timer seals,
  // and every batch of a thread must still leave in the order it was sealed.
  ASSERT_EQ(StartSmallBufferSession(), ERROR_SUCCESS);
  const REGHANDLE reg = Register(kProvider);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  // A round is 12 batches: the consumer's queue and the writer's backlog hold
  // them all even when the consumer does not run until the drain.
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  constexpr int kPerRound = 24;
  std::atomic<int> failed_writes{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerRound; ++i) {
          const auto id = static_cast<USHORT>(t * 1000 + round * kPerRound + i);
          if (Write(reg, id) != ERROR_SUCCESS) ++failed_writes;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(test::Drain());
  }
  EXPECT_EQ(failed_writes.load(), 0);
  std::vector<std::vector<int>> sequences(kThreads);
  for (const auto& e : consumer.Events()) sequences.at(e.id / 1000).push_back(e.id % 1000);
  std::vector<int> written(kRounds * kPerRound);
  for (int i = 0; i < kRounds * kPerRound; ++i) written[static_cast<std::size_t>(i)] = i;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sequences[static_cast<std::size_t>(t)], written) << "thread " << t;
  }
  PropertiesBlock after;
  ASSERT_EQ(QuerySession(kSession, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.props.EventsLost, 0u);
}

TEST_F(EtwSessionTest, BatchesKeptBackForAStalledConsumerFollowOnceItReadsAgain) {
  // Buffers of 1 KiB hold 8 of these events: 31 batches, more than the
  // stalled consumer's queue and its receive take, fewer than the session's
  // 32 buffers, so the rest wait in the writer. Once they all have left the
  // session buffers nothing more is written, sealed or drained: the writer
  // must send what waits by itself when the consumer reads again, all of it,
  // in order.
  ASSERT_EQ(StartSmallBufferSession(), ERROR_SUCCESS);
  const REGHANDLE reg = Register(kProvider);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  consumer.Stall();
  constexpr int kEvents = 8 * 30 + 1;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(Write(reg, static_cast<USHORT>(i)), ERROR_SUCCESS);
  // The last batch leaves on the writer's flush timer.
  ASSERT_TRUE(platform::testing::WaitUntil([] { return WriterAccess::KeptBatches() >= 0; }));
  consumer.Release();
  const auto pid = static_cast<DWORD>(::getpid());
  ASSERT_TRUE(consumer.WaitForCount(pid, kEvents, std::chrono::seconds(10)))
      << consumer.CountFrom(pid) << " of " << kEvents << " arrived";
  std::vector<USHORT> ids;
  for (const auto& e : consumer.Events()) ids.push_back(e.id);
  std::vector<USHORT> written(kEvents);
  for (int i = 0; i < kEvents; ++i) written[static_cast<std::size_t>(i)] = static_cast<USHORT>(i);
  EXPECT_EQ(ids, written);
  PropertiesBlock block;
  ASSERT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(block.props.EventsLost, 0u);
}

TEST_F(EtwSessionTest, AConsumerAheadOfItsWriterTakesEveryLaterEventAndClosesAtOnce) {
  // Buffers of 1 KiB hold 8 of these events. Each round's one or two batches
  // reach a consumer that has emptied its socket: it waits a moment before it
  // looks again, then goes back to sleeping on the socket. Nothing written
  // while it waits or sleeps may be left behind, and CloseTrace ends it
  // whichever way it waits.
  ASSERT_EQ(StartSmallBufferSession(), ERROR_SUCCESS);
  const REGHANDLE reg = Register(kProvider);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  std::vector<USHORT> written;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i <= round % 12; ++i) {
      const auto id = static_cast<USHORT>(written.size() + 1);
      ASSERT_EQ(Write(reg, id), ERROR_SUCCESS);
      written.push_back(id);
    }
    ASSERT_TRUE(test::Drain());
    ASSERT_EQ(consumer.Events().size(), written.size()) << "round " << round;
  }
  std::vector<USHORT> ids;
  for (const auto& e : consumer.Events()) ids.push_back(e.id);
  EXPECT_EQ(ids, written);
  // Right after a delivery: the consumer is still in its short wait.
  ASSERT_EQ(Write(reg, 9999), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());
  EXPECT_EQ(CloseTrace(consumer.handle()), ERROR_CTX_CLOSE_PENDING);
  EXPECT_EQ(consumer.WaitResult(), ERROR_SUCCESS);
  EXPECT_EQ(consumer.Events().back().id, 9999);
}

TEST_F(EtwSessionTest, TestControlWritesAsAnyProviderAndProcess) {
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(h, &kOther, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  EVENT_DESCRIPTOR d;
  d.Id = 4624;
  const std::uint8_t payload[] = {1, 2, 3};
  ASSERT_EQ(test::WriteAs(kOther, 4321, 99, d, payload), ERROR_SUCCESS);
  ASSERT_TRUE(test::Drain());
  ASSERT_EQ(consumer.Events().size(), 1u);
  EXPECT_EQ(consumer.Events()[0].pid, 4321u);
  EXPECT_EQ(consumer.Events()[0].id, 4624);
  EXPECT_EQ(consumer.Events()[0].data, std::vector<std::uint8_t>({1, 2, 3}));
}

TEST_F(EtwSessionTest, InjectedFailuresHitOnce) {
  const char* functions[] = {"StartTraceW", "ControlTraceW", "EnableTraceEx2", "EventRegister"};
  for (const char* f : functions) test::FailNextCall(f, 1460);
  TRACEHANDLE h = 0;
  EXPECT_EQ(StartSession(kSession, &h), 1460u);
  EXPECT_EQ(StartSession(kSession, &h), ERROR_SUCCESS);
  PropertiesBlock block;
  EXPECT_EQ(QuerySession(kSession, &block), 1460u);
  EXPECT_EQ(QuerySession(kSession, &block), ERROR_SUCCESS);
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), 1460u);
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, 1, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
  REGHANDLE reg = 0;
  EXPECT_EQ(EventRegister(&kProvider, nullptr, nullptr, &reg), 1460u);
}

// A process that tidies up after its host root was removed (a helper that
// ends after its test) must not make the root again.
TEST(EtwRunFolder, CleaningUpAfterTheRootIsGoneMakesNoFolder) {
  platform::testing::ScopedHostRoot root;
  auto reply = std::make_unique<ReplySocket>();
  ASSERT_TRUE(reply->ok());
  ASSERT_TRUE(CreateStats(7));
  std::filesystem::remove_all(root.path());
  reply.reset();
  RemoveStats(7);
  EXPECT_EQ(Counters(7), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root.path()));
}

}  // namespace
}  // namespace platform::etw::testing
