/*
 * Covers process tokens and the privileges and groups in them, along with the neighbouring calls
 * for LUIDs, thread priorities and local groups. Several tests replace the process identity with a
 * made-up one, and since that is process-wide state, the fixture puts the real one back. The
 * service SID test needs real processes, so it starts short-lived children and opens their tokens
 * by pid. The priority tests change real scheduler settings, either restoring them or doing it on
 * a worker thread that ends with the test.
 */
#include "platform/security/token.h"
#include "platform/security/thread_token.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/security/account.h"
#include "platform/security/luid.h"
#include "platform/security/thread_priority.h"

namespace platform::security {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::SetCurrentProcessIdentity(std::nullopt); }
};

// A LUID is a low part and a signed high part. The danger is in widening: a high part of -1 has to
// give 0xFFFFFFFF00000000, and a low part of 0xFFFFFFFF must not spill into the upper half. Both
// directions are checked against the same literal.
TEST(LuidNumber, TheHighPartStandsAboveTheLowPartWithoutSignExtension) {
  struct Case {
    LUID luid;
    std::uint64_t value;
  };
  const Case cases[] = {
      {{0x3E7, 0}, 0x3E7},
      {{0xFFFFFFFFu, 0}, 0xFFFFFFFFull},
      {{0x89ABCDEFu, 0x01234567}, 0x0123456789ABCDEFull},
      {{0, -1}, 0xFFFFFFFF00000000ull},
      {{0x80000000u, static_cast<LONG>(0x80000000u)}, 0x8000000080000000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LuidToUint64(c.luid), c.value) << std::hex << c.value;
    EXPECT_EQ(LuidFromUint64(c.value), c.luid) << std::hex << c.value;
  }
}

TEST_F(TokenTest, RootIsLocalSystemWithDebugPrivilegeToEnable) {
  testing::SetCurrentProcessIdentity(Identity{0, 0, {}, 1});
  Token token;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token), ERROR_SUCCESS);
  Sid user;
  ASSERT_EQ(GetTokenUser(token, &user), ERROR_SUCCESS);
  EXPECT_EQ(user, LocalSystemSid());
  LUID backup;
  ASSERT_EQ(LookupPrivilegeValue(L"SeBackupPrivilege", &backup), ERROR_SUCCESS);
  EXPECT_EQ(backup.LowPart, 17u);
  EXPECT_FALSE(PrivilegeEnabled(token, backup));
  // Starts out true so that the false expected below can only have been written by the call.
  bool not_all = true;
  ASSERT_EQ(AdjustTokenPrivileges(token, {{backup, SE_PRIVILEGE_ENABLED}}, &not_all),
            ERROR_SUCCESS);
  EXPECT_FALSE(not_all);
  // A second handle of the process token sees the change.
  Token again;
  // Handles refer to one shared token, so enabling a privilege through one of them changes what
  // the whole process sees.
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY, &again), ERROR_SUCCESS);
  EXPECT_TRUE(PrivilegeEnabled(again, backup));
}

TEST_F(TokenTest, PlainUserLacksDebugPrivilege) {
  testing::SetCurrentProcessIdentity(Identity{1000, 1000, {1000, 27}, 1});
  Token token;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token), ERROR_SUCCESS);
  LUID debug;
  ASSERT_EQ(LookupPrivilegeValue(L"SeDebugPrivilege", &debug), ERROR_SUCCESS);
  // Adjusting a privilege the token does not hold still returns ERROR_SUCCESS. The flag is the
  // only sign that nothing was enabled, so callers have to look at it.
  bool not_all = false;
  ASSERT_EQ(AdjustTokenPrivileges(token, {{debug, SE_PRIVILEGE_ENABLED}}, &not_all), ERROR_SUCCESS);
  EXPECT_TRUE(not_all);
  std::vector<SidAndAttributes> groups;
  ASSERT_EQ(GetTokenGroups(token, &groups), ERROR_SUCCESS);
  std::vector<std::wstring> texts;
  for (const auto& g : groups) texts.push_back(ConvertSidToStringSid(g.sid));
  // Everyone, Users and Authenticated Users come first, followed by the host groups as S-1-22-2
  // and the gid. Gid 1000 is both the primary group and in the list, yet it appears once. The
  // vector comparison fixes the order as well.
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11",
                                              L"S-1-22-2-1000", L"S-1-22-2-27"}));
}

TEST_F(TokenTest, AccessOfTheHandleIsChecked) {
  Token token;
  // The right to adjust does not include the right to query, and the reverse holds further down.
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_ADJUST_PRIVILEGES, &token), ERROR_SUCCESS);
  Sid user;
  EXPECT_EQ(GetTokenUser(token, &user), ERROR_ACCESS_DENIED);
  std::vector<SidAndAttributes> groups;
  EXPECT_EQ(GetTokenGroups(token, &groups), ERROR_ACCESS_DENIED);
  Token query_only;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY, &query_only), ERROR_SUCCESS);
  // The empty list asks for no change at all and is refused all the same, so the handle's access
  // is checked first.
  EXPECT_EQ(AdjustTokenPrivileges(query_only, {}, nullptr), ERROR_ACCESS_DENIED);
  LUID luid;
  EXPECT_EQ(LookupPrivilegeValue(L"SeNoSuchPrivilege", &luid), ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(TokenTest, OtherProcessTokens) {
  Token token;
  // Linux never hands out a pid this high, so no process can answer to it.
  EXPECT_EQ(OpenProcessToken(0x7FFFFFF0u, TOKEN_QUERY, &token), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(OpenProcessToken(1, TOKEN_QUERY, &token), ERROR_SUCCESS);  // tests run as root
  Sid user;
  ASSERT_EQ(GetTokenUser(token, &user), ERROR_SUCCESS);
}

// Starts `sleep 60` under the uid with the environment given, and returns once
// it runs the program (its start pipe closes on exec).
pid_t StartSleeper(uid_t uid, const char* environment_entry) {
  int started[2];
  // Both ends close on exec, which is what lets the parent notice it. A child that exits early
  // closes them too, so the parent cannot hang on a failed start.
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(started[0]);
    // The group has to change first, because after setuid the child no longer has the right to
    // change it. _exit skips the exit handlers and buffered output copied from the test process.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    // With no entry given, argv + 2 is passed instead: it points at the closing null of argv and
    // so serves as an empty environment.
    char* envp[] = {const_cast<char*>(environment_entry), nullptr};
    ::execve("/bin/sleep", argv, environment_entry ? envp : argv + 2);
    ::_exit(127);
  }
  ::close(started[1]);
  char byte;
  // Nobody writes to the pipe, so the read blocks until the last write end closes. Until exec the
  // child is still a copy of the test program with its environment, and looking at it earlier
  // could give the wrong answer.
  while (::read(started[0], &byte, 1) > 0) {
  }
  ::close(started[0]);
  // The caller has to kill and reap the child.
  return pid;
}

bool HasServiceSid(DWORD pid, std::wstring_view service) {
  Token token;
  // A process whose token cannot be opened also counts as not having the SID.
  if (OpenProcessToken(pid, TOKEN_QUERY, &token) != ERROR_SUCCESS) return false;
  std::vector<SidAndAttributes> groups;
  EXPECT_EQ(GetTokenGroups(token, &groups), ERROR_SUCCESS);
  for (const auto& group : groups) {
    if (group.sid == ServiceSid(service)) return true;
  }
  return false;
}

TEST_F(TokenTest, AProcessStartedByAServiceCarriesItsServiceSid) {
  struct Case {
    const char* name;
    uid_t uid;
    const char* environment;
    bool expected;
  };
  // Starting a child under another uid takes root, so that case is added only then.
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"started by the service", ::geteuid(), "VELTA_SCM_SERVICE=velta", true},
      {"started by anyone else", ::geteuid(), nullptr, false},
  };
  // A user cannot give a process of theirs the service's identity.
  if (root) cases.push_back({"another account naming the service", 65534,
                             "VELTA_SCM_SERVICE=velta", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = StartSleeper(c.uid, c.environment);
    ASSERT_GT(pid, 0);
    // A failed EXPECT carries on, so the child is still killed and reaped below.
    EXPECT_EQ(HasServiceSid(static_cast<DWORD>(pid), L"velta"), c.expected);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(ThreadPriority, BackgroundModeIsEnteredAndLeftExactly) {
  // Remembered because leaving background mode has to bring back the policy found here, whichever
  // it was.
  int policy = sched_getscheduler(0);
  DWORD io = 9;
  ASSERT_EQ(GetThreadIoPriority(&io), ERROR_SUCCESS);
  ASSERT_EQ(SetThreadPriority(THREAD_MODE_BACKGROUND_BEGIN), ERROR_SUCCESS);
  EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
  // Background mode does not nest: a second begin fails, and one end is enough to leave it.
  EXPECT_EQ(SetThreadPriority(THREAD_MODE_BACKGROUND_BEGIN), ERROR_THREAD_MODE_ALREADY_BACKGROUND);
  ASSERT_EQ(SetThreadPriority(THREAD_MODE_BACKGROUND_END), ERROR_SUCCESS);
  EXPECT_EQ(sched_getscheduler(0), policy);
  DWORD after = 9;
  ASSERT_EQ(GetThreadIoPriority(&after), ERROR_SUCCESS);
  EXPECT_EQ(after, io);
  EXPECT_EQ(SetThreadPriority(THREAD_MODE_BACKGROUND_END), ERROR_THREAD_MODE_NOT_BACKGROUND);
}

// Another thread's priority is set through its native handle and read back
// from the scheduler; the background modes stay the calling thread's own.
TEST(ThreadPriority, AnotherThreadIsSetThroughItsHandle) {
  // The worker waits on these so that its handle stays valid while the main thread uses it. It
  // reads its own priority only after being released.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int seen = THREAD_PRIORITY_ERROR_RETURN;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    errno = 0;
    // Linux keeps a nice value per thread, so passing the thread id reads this thread's value and
    // not that of the whole process.
    seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  const pthread_t handle = worker.native_handle();
  EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_NORMAL);
  // Lowering needs no privilege, so the test holds wherever it runs.
  ASSERT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_LOWEST), ERROR_SUCCESS);
  EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(GetThreadPriority(), THREAD_PRIORITY_NORMAL);  // the caller is untouched
  ASSERT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_IDLE), ERROR_SUCCESS);
  EXPECT_EQ(GetThreadPriority(handle), THREAD_PRIORITY_IDLE);

  // Background mode can be entered only by the thread itself, and 7 is not a known priority. Both
  // are refused as bad parameters.
  EXPECT_EQ(SetThreadPriority(handle, THREAD_MODE_BACKGROUND_BEGIN), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetThreadPriority(handle, 7), ERROR_INVALID_PARAMETER);
  // The forced failure is used up by the next call, which is why the same request goes through
  // right after it.
  testing::FailNextThreadPriority(ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_LOWEST), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetThreadPriority(handle, THREAD_PRIORITY_LOWEST), ERROR_SUCCESS);
  {
    // Setting the flag under the lock closes the gap between the worker's check and its wait. If
    // the notify comes before the worker waits, the predicate lets it pass straight on.
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  // Joining also makes the worker's write to seen visible here.
  worker.join();
  EXPECT_EQ(seen, 10);  // the nice value the thread itself reads
}

// The calling thread's own handle takes the calling-thread form.
TEST(ThreadPriority, OwnHandleIsTheCallingThread) {
  // Runs on a thread of its own, so the lowered priority disappears with it and the test thread
  // keeps its setting.
  std::thread worker([] {
    EXPECT_EQ(SetThreadPriority(pthread_self(), THREAD_PRIORITY_BELOW_NORMAL), ERROR_SUCCESS);
    EXPECT_EQ(GetThreadPriority(), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(GetThreadPriority(pthread_self()), THREAD_PRIORITY_BELOW_NORMAL);
    // Entered through the handle and left without it: both forms work on the same state. With
    // another thread's handle this request is refused.
    EXPECT_EQ(SetThreadPriority(pthread_self(), THREAD_MODE_BACKGROUND_BEGIN), ERROR_SUCCESS);
    EXPECT_EQ(SetThreadPriority(THREAD_MODE_BACKGROUND_END), ERROR_SUCCESS);
  });
  worker.join();
}

TEST(ThreadPriority, IoPriorityReportsThePreviousValue) {
  DWORD previous = 9;
  EXPECT_EQ(SetThreadIoPriority(3, &previous), E_INVALIDARG);
  // A refused value leaves the output untouched, so it still holds the 9 it started with.
  EXPECT_EQ(previous, 9u);
  ASSERT_EQ(SetThreadIoPriority(1, &previous), S_OK);
  EXPECT_EQ(previous, 2u);
  // Gives back the 2 that the first call reported, so the thread ends where it began.
  ASSERT_EQ(SetThreadIoPriority(2, &previous), S_OK);
  EXPECT_EQ(previous, 1u);
  testing::FailNextThreadIoPriority(ERROR_ACCESS_DENIED);
  // Failures arrive as an HRESULT here, while SetThreadPriority returns the plain Win32 code.
  EXPECT_EQ(SetThreadIoPriority(1, &previous), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST_F(TokenTest, ThreadTokensBelongToTheirThreadOnly) {
  Token token;
  EXPECT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);
  Token process;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY | TOKEN_IMPERSONATE, &process), ERROR_SUCCESS);
  Token query_only;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_QUERY, &query_only), ERROR_SUCCESS);
  EXPECT_EQ(SetThreadToken(&query_only), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetThreadToken(&process), ERROR_SUCCESS);
  ASSERT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_SUCCESS);
  // Opening the thread token gives a new handle to the same object. Its access is what was asked
  // for, TOKEN_QUERY, and not the wider access of the handle that was set.
  EXPECT_EQ(token.object(), process.object());
  EXPECT_EQ(token.access(), TOKEN_QUERY);
  DWORD other = ERROR_SUCCESS;
  std::thread([&] {
    Token t;
    other = OpenThreadToken(TOKEN_QUERY, true, &t);
  }).join();
  EXPECT_EQ(other, ERROR_NO_TOKEN);
  EXPECT_EQ(RevertToSelf(), ERROR_SUCCESS);
  EXPECT_EQ(OpenThreadToken(TOKEN_QUERY, true, &token), ERROR_NO_TOKEN);
}

TEST(LocalGroups, AdministratorsHoldLocalSystemAndUnknownGroupsFail) {
  std::vector<Sid> members;
  ASSERT_EQ(NetLocalGroupGetMembers(BuiltinAdministratorsSid(), &members), ERROR_SUCCESS);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.front(), LocalSystemSid());
  // Starts at 1 because LocalSystem comes first. The other members have to be accounts that map to
  // a host uid.
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_TRUE(UidFromSid(members[i]).has_value());
  // Users holds the host's login users (and the stored accounts put in it).
  EXPECT_EQ(NetLocalGroupGetMembers(BuiltinUsersSid(), &members), ERROR_SUCCESS);
  // The list is replaced and not added to: a leftover LocalSystem would show up as uid 0 and fail
  // the bound of 1000, where login users start.
  for (const Sid& member : members) {
    auto uid = UidFromSid(member);
    ASSERT_TRUE(uid.has_value());
    EXPECT_GE(*uid, 1000u);
  }
  // Everyone is a valid SID but not a local group, so it has no member list to return.
  EXPECT_EQ(NetLocalGroupGetMembers(EveryoneSid(), &members), NERR_GroupNotFound);
}

}  // namespace
}  // namespace platform::security
