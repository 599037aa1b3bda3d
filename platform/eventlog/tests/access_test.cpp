// Who may read what, and how the calls fail: the Security log is not for
// every account, the store is the owner's alone, a seek names one record, and
// no call lets an exception out to callers written for return codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/eventlog/store.h"
#include "platform/eventlog/test_control.h"
#include "platform/eventlog/tests/eventlog_fixture.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::eventlog {
namespace {

// A failed ASSERT leaves a test at once and skips the reverts further down in it, so TearDown
// drops both the thread's impersonation and the process identity. It does so before the base
// teardown, and the next test starts under the real account again.
class EventLogAccessTest : public testing::EventLogTest {
 protected:
  void TearDown() override {
    security::RevertToSelf();
    security::testing::SetCurrentProcessIdentity(std::nullopt);
    EventLogTest::TearDown();
  }
  static security::Identity User() { return {.uid = 1000, .gid = 1000, .groups = {}, .pid = 0}; }
};

// Whether both read forms open the channel; the last error when they do not.
DWORD ReadableBy(const wchar_t* channel) {
  EVT_HANDLE query = EvtQuery(nullptr, channel, nullptr, EvtQueryChannelPath);
  // The last error is taken before EvtClose runs, as a later call may overwrite it. The classic
  // half below does the same.
  const DWORD query_error = query ? ERROR_SUCCESS : GetLastError();
  if (query) EvtClose(query);
  HANDLE log = OpenEventLogW(nullptr, channel);
  const DWORD open_error = log ? ERROR_SUCCESS : GetLastError();
  if (log) CloseEventLog(log);
  // A mismatch is recorded without ending the function: gtest's fatal checks need a void function,
  // and this one returns the code.
  EXPECT_EQ(query_error, open_error) << "EvtQuery and OpenEventLogW disagree";
  return query_error;
}

TEST_F(EventLogAccessTest, TheSecurityLogIsReadByLocalSystemOrWithTheSecurityPrivilege) {
  EventRecord r;
  r.channel = u"Security";
  r.provider = u"Microsoft-Windows-Security-Auditing";
  r.event_id = 4624;
  ASSERT_EQ(test::AddRecord(&r), 0u);
  // The service's account (LocalSystem here) reads it as the log's list allows.
  ASSERT_EQ(::geteuid(), 0u);
  EXPECT_EQ(ReadableBy(L"Security"), ERROR_SUCCESS);

  // Another account, as its process or through a thread that impersonates it.
  security::testing::SetCurrentProcessIdentity(User());
  EXPECT_EQ(ReadableBy(L"Security"), ERROR_PRIVILEGE_NOT_HELD);
  // The channel name is matched without regard to case, so another spelling meets the same
  // refusal.
  EXPECT_EQ(ReadableBy(L"security"), ERROR_PRIVILEGE_NOT_HELD);
  // The refusal belongs to the channel, not to the account: the same user still opens Application.
  EXPECT_EQ(ReadableBy(L"Application"), ERROR_SUCCESS);
  // The process identity is put back first, so the refusal that follows can come only from the
  // thread's token.
  security::testing::SetCurrentProcessIdentity(std::nullopt);
  ASSERT_EQ(security::ImpersonateLoggedOnUser(security::TokenFromIdentity(User())), ERROR_SUCCESS);
  EXPECT_EQ(ReadableBy(L"Security"), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_EQ(security::RevertToSelf(), ERROR_SUCCESS);
  // The right is judged by the identity at the time of the call; once the impersonation ends, the
  // same thread reads the log again.
  EXPECT_EQ(ReadableBy(L"Security"), ERROR_SUCCESS);
}

TEST_F(EventLogAccessTest, ASeekToARecordThatIsNotThereGives87) {
  // Dropping old records does not renumber the rest. Five records with a maximum of 3 leave the
  // numbers 3, 4 and 5.
  ASSERT_EQ(test::SetMaxRecords(u"Application", 3), 0u);
  for (int i = 0; i < 5; ++i) {
    auto record = ClassicRecord();
    ASSERT_EQ(test::AddRecord(&record), 0u);
  }
  // Records 1 and 2 were dropped to keep the maximum; 3 to 5 remain.
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  ASSERT_NE(log, nullptr);
  // Three records of this kind take 3 * 124 = 372 bytes, so no case below can fail for want of
  // room.
  std::vector<std::uint8_t> buffer(4096);
  struct Case {
    DWORD record;
    DWORD direction;
    DWORD expected;  // the record read first, or 0 for ERROR_INVALID_PARAMETER
  };
  // A seek does not slide to the nearest record. Numbers 1 and 2 lie below the oldest and 6 above
  // the newest, and each is refused whichever way the read would go on.
  const Case cases[] = {
      {1, EVENTLOG_FORWARDS_READ, 0},  {2, EVENTLOG_BACKWARDS_READ, 0},
      {6, EVENTLOG_FORWARDS_READ, 0},  {6, EVENTLOG_BACKWARDS_READ, 0},
      {3, EVENTLOG_FORWARDS_READ, 3},  {5, EVENTLOG_BACKWARDS_READ, 5},
      {4, EVENTLOG_BACKWARDS_READ, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) +
                 (c.direction == EVENTLOG_FORWARDS_READ ? " fw" : " bw"));
    DWORD read = 0, needed = 0;
    const BOOL ok = ReadEventLogW(log, EVENTLOG_SEEK_READ | c.direction, c.record, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &read, &needed);
    if (c.expected == 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      // After a refusal the buffer may still hold records of an earlier case, so it is not looked
      // at.
      continue;
    }
    ASSERT_TRUE(ok);
    EVENTLOGRECORD head;
    // The header is copied out because a byte buffer is no EVENTLOGRECORD object. A read may
    // return several records, as a forward one from 3 can; the first header shows where it began.
    std::memcpy(&head, buffer.data(), sizeof(head));
    EXPECT_EQ(head.RecordNumber, c.expected);
  }
  CloseEventLog(log);
}

TEST_F(EventLogAccessTest, TheStoreIsTheOwnersAlone) {
  auto record = ClassicRecord();
  // The write makes sure the database exists before its folder is listed.
  ASSERT_EQ(test::AddRecord(&record), 0u);
  const auto folder = EventLogDbPath().parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    // lstat judges the entry itself; stat would follow a symbolic link and report its target's
    // mode.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The mask 0777 cuts the file type out of st_mode, so the comparison is on the permission bits
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A call that meets a failed allocation fails with ERROR_NOT_ENOUGH_MEMORY;
// nothing is thrown at its caller.
TEST_F(EventLogAccessTest, NoCallLetsAnExceptionOut) {
  // The log needs a record, or EvtNext and ReadEventLogW would fail for having nothing to return.
  // The handles they use are also opened before a failure is armed.
  auto record = ClassicRecord();
  ASSERT_EQ(test::AddRecord(&record), 0u);
  EVT_HANDLE results = EvtQuery(nullptr, L"Application", nullptr, EvtQueryChannelPath);
  ASSERT_NE(results, nullptr);
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  HANDLE source = RegisterEventSourceW(nullptr, L"VeltaTest");
  ASSERT_NE(log, nullptr);
  ASSERT_NE(source, nullptr);
  DWORD count = 0;
  std::uint8_t buffer[512];
  // Each name is what FailNextAllocation is given, so it must be the function its lambda calls.
  // The lambdas turn handles, BOOLs and counts into one answer: true when the call succeeded.
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"EvtQuery", [] { return EvtQuery(nullptr, L"Application", nullptr, 1) != nullptr; }},
      {"EvtNext",
       [&] {
         EVT_HANDLE event = nullptr;
         return EvtNext(results, 1, &event, 0, 0, &count) != FALSE;
       }},
      {"EvtCreateRenderContext",
       [] { return EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem) != nullptr; }},
      {"EvtOpenPublisherMetadata",
       [] {
         return EvtOpenPublisherMetadata(nullptr, L"Microsoft-Windows-Security-Auditing", nullptr,
                                         0, 0) != nullptr;
       }},
      {"OpenEventLogW", [] { return OpenEventLogW(nullptr, L"Application") != nullptr; }},
      {"ReadEventLogW",
       [&] {
         DWORD read = 0, needed = 0;
         return ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer,
                              sizeof buffer, &read, &needed) != FALSE;
       }},
      {"GetNumberOfEventLogRecords", [&] { return GetNumberOfEventLogRecords(log, &count) != 0; }},
      {"RegisterEventSourceW",
       [] { return RegisterEventSourceW(nullptr, L"VeltaTest") != nullptr; }},
      {"ReportEventW",
       [&] {
         return ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr,
                             nullptr) != FALSE;
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    test::FailNextAllocation(name);
    // Without this reset, the code left by the previous round would satisfy the last check even if
    // this call set none.
    SetLastError(0);
    // Starting from true makes a call that throws fail the next check as well, because the
    // assignment is then never reached.
    bool succeeded = true;
    EXPECT_NO_THROW(succeeded = call());
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  EvtClose(results);
  CloseEventLog(log);
  DeregisterEventSource(source);
}

}  // namespace
}  // namespace platform::eventlog
