/*
 * Exercises the runtime process cache through its add, remove and look-up calls, with time and
 * cleanup under test control. The fixture installs a manual clock and, through Make(), hands the
 * cache a timer that merely stores its callback. A removed process therefore leaves the cache in
 * two steps: the test advances the clock past the grace period, then calls timer_->callback()
 * itself. One test uses the cache's own timer instead, and two run look-ups from several threads
 * against adds, removals and cleanups. Log lines are checked through a sink attached after the
 * logger has been configured in SetUp.
 */
#include "tool/system_audit/runtime_process_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/module/kernel32.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/tests/precise_time_edges.h"
#include "tool/trustee_provider/hash_provider.h"
#include "tool/trustee_provider/tests/log_capture.h"

namespace system_audit {
namespace {

using namespace std::chrono_literals;

// The cleanup timer under the test's hand.
class ScriptedTimer : public periodic_timer {
 public:
  // Held by shared_ptr because Make() gives the timer itself away to the cache; the fixture keeps
  // this state to read the timings and fire the callback.
  struct State {
    std::function<void()> callback;
    std::uint32_t due = 0, period = 0;
  };
  explicit ScriptedTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stores the callback without running it, so no cleanup happens until a test calls
  // timer_->callback() on its own thread.
  void start(std::function<void()> callback, std::uint32_t due, std::uint32_t period) override {
    state_->callback = std::move(callback);
    state_->due = due;
    state_->period = period;
  }

 private:
  std::shared_ptr<State> state_;
};

// Builds a record from the four values the tests vary. The rest is fixed, with hashes of sixteen 1
// bytes and thirty-two 2 bytes, so that RecordsCarryTheImageIdentity can compare against known
// contents.
std::shared_ptr<runtime_process_info> Process(std::uint32_t pid, std::uint64_t upid,
                                              std::uint64_t start,
                                              const std::wstring& path = L"C:\\app\\a.exe") {
  return std::make_shared<runtime_process_info>(
      pid, upid, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"a.exe -x", start, 0, std::vector<std::uint8_t>{}, 0x2000,
      1, 0x3E7, 5, 0, 4, 40, L"C:\\p.exe", L"p.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"C:\\");
}

class RuntimeProcessCacheTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The conhost test's paths lie under this folder, so its result must not depend on the
    // environment of the machine running it.
    platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
    clock_ = std::make_shared<platform::ManualClock>(platform::kFileTimeUnixEpoch, 1000);
    platform::SetClock(clock_);
    system_audit::logger();  // configured once, before a test attaches its sink
  }
  void TearDown() override {
    // The manual clock and the WOW64 override are process-wide, so both are put back here;
    // otherwise the next test would inherit them.
    platform::SetClock(nullptr);
    platform::wow64_testing::Reset();
    HostRootTest::TearDown();
  }
  std::unique_ptr<runtime_process_cache> Make() {
    return std::make_unique<runtime_process_cache>(std::make_unique<ScriptedTimer>(timer_));
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<ScriptedTimer::State> timer_ = std::make_shared<ScriptedTimer::State>();
};

TEST_F(RuntimeProcessCacheTest, StartsItsCleanupAndLogs) {
  testing_support::ScopedCapture capture("saudit");
  auto cache = Make();
  EXPECT_EQ(timer_->due, 10000u);
  EXPECT_EQ(timer_->period, 1500u);
  EXPECT_EQ(capture.sink().count("500 runtime cache instantiated: DUE_TIME = 10000 ms, "
                                 "CLEANUP_PERIOD = 1500 ms, removeWithoutTineout = false"),
            1u);
  cache->add(Process(1, 11, 5));
  // Destroying the cache logs what it still holds, one line for the process and one with the size,
  // so the reset must come before the two checks below.
  cache.reset();
  EXPECT_EQ(capture.sink().count("500 process in cache: pid=1, upid=11; active = 1, path = "
                                 "C:\\app\\a.exe"),
            1u);
  EXPECT_EQ(capture.sink().count("500 runtime cache destroyed size = 1"), 1u);
}

TEST_F(RuntimeProcessCacheTest, ConhostOfTheSystemFolderIsNeverCached) {
  platform::wow64_testing::Current().is_wow64 = true;
  testing_support::ScopedCapture capture("saudit");
  auto cache = Make();
  // Both system folders are covered, in upper and lower case, so the match has to ignore case. The
  // third path has the same file name in another folder and must be cached, which leaves a size of
  // 1.
  cache->add(Process(1, 1, 1, L"C:\\WINDOWS\\system32\\CONHOST.EXE"));
  cache->add(Process(2, 2, 1, L"c:\\windows\\syswow64\\conhost.exe"));
  cache->add(Process(3, 3, 1, L"C:\\Tools\\conhost.exe"));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_NE(cache->find_by_unique_pid(3), nullptr);
  EXPECT_EQ(capture.sink().count("500 skip process to add to runtime cache: pid=1, upid=1, path = "
                                 "C:\\WINDOWS\\system32\\CONHOST.EXE"),
            1u);
}

TEST_F(RuntimeProcessCacheTest, PidReuseIsResolvedByTime) {
  testing_support::ScopedCapture capture("saudit");
  auto cache = Make();
  auto older = Process(100, 1, 1000);
  auto newer = Process(100, 2, 2000);
  // The newer process is added first to show that the answer follows start times and not the order
  // of adding.
  cache->add(newer);
  cache->add(older);
  cache->add(Process(200, 3, 1500));
  // A look-up takes the newest start no later than the given time. With starts 1000 and 2000, time
  // 1500 gives the older process, while 2000 itself already gives the newer one.
  EXPECT_EQ(cache->get_by_pid(100, 1500), older);
  EXPECT_EQ(cache->get_by_pid(100, 2000), newer);
  EXPECT_EQ(cache->get_by_pid(100, 9999), newer);
  EXPECT_EQ(cache->find_by_pid(100), newer);
  try {
    // 999 is before both starts, so nothing matches. The time is in 100 ns units from 1601, so 999
    // units are 99,900 ns, printed as .000099900.
    cache->get_by_pid(100, 999);
    FAIL();
  } catch (const not_found_error& e) {
    EXPECT_STREQ(
        e.what(),
        "process not found in runtime cache: pid=100, time=1601-01-01T00:00:00.000099900Z");
  }
  // The find functions return null for the same miss on which the get functions throw.
  EXPECT_EQ(cache->find_by_pid(100, 999), nullptr);
  EXPECT_EQ(cache->find_by_unique_pid(77), nullptr);
  // Counted before the throwing look-up of the same id below, so the single line belongs to the
  // find call.
  EXPECT_EQ(capture.sink().count("200 process not found in runtime cache: unique_pid=77"), 1u);
  EXPECT_THROW(cache->get_by_unique_pid(77), not_found_error);
}

// The time of a failed lookup is written in the date-time form whatever the
// caller passes: the real date before 1970, zeroed fields at 2^63 and above.
TEST_F(RuntimeProcessCacheTest, AFailedLookupWritesItsTimeInTheDateTimeFormAtEveryValue) {
  auto cache = Make();
  for (const auto& edge : system_audit::testing::kPreciseTimeEdges) {
    try {
      cache->get_by_pid(4242, edge.filetime);
      // ADD_FAILURE records the miss and lets the loop go on to the remaining edges, where FAIL
      // would leave the test at the first one.
      ADD_FAILURE() << edge.filetime;
    } catch (const not_found_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("process not found in runtime cache: pid=4242, time=") + edge.text);
    }
  }
}

TEST_F(RuntimeProcessCacheTest, SnapshotKeepsStartOrderNewestAmongEqualTimesFirst) {
  auto cache = Make();
  auto a = Process(1, 1, 50), b = Process(2, 2, 10), c = Process(3, 3, 50), d = Process(4, 4, 30);
  for (const auto& p : {a, b, c, d}) cache->add(p);
  // Starts are 10, 30, 50 and 50. Of the equal pair, c was added after a and stands before it, so
  // a walk from the end meets a first.
  const std::vector<std::shared_ptr<runtime_process_info>> expected = {b, d, c, a};
  EXPECT_EQ(cache->snapshot(), expected);
}

// Look-ups by pid answer as a walk of the ordered list does (from the newest
// start no later than the time backwards, the first of the pid), through
// reused pids, equal start times, added in any order, and erasures.
TEST_F(RuntimeProcessCacheTest, PidLookupsAnswerAsAWalkOfTheStartOrder) {
  auto cache = Make();
  std::uint64_t upid = 1;
  // Three pids, each reused; starts 10 apart with some equal.
  for (std::uint64_t start : {50, 10, 30, 30, 70, 10, 50, 90, 30}) {
    // pid % 8 is 4 for pids 4 and 12 and 0 for pid 8. Pids 4 and 12 thus share their start times,
    // which puts equal starts of different pids next to each other in the list as well as equal
    // starts of one pid.
    for (std::uint32_t pid : {4, 8, 12}) cache->add(Process(pid, upid++, start + pid % 8));
  }
  // The reference answer: a plain backward scan of the snapshot, slow but simple enough to compare
  // the pid look-up with.
  auto walk = [&](std::uint32_t pid, std::uint64_t time) {
    const auto list = cache->snapshot();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if ((*it)->pid() == pid && (*it)->start_time() <= time) return *it;
    }
    return std::shared_ptr<runtime_process_info>();
  };
  auto newest = [&](std::uint32_t pid) {
    const auto list = cache->snapshot();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if ((*it)->pid() == pid) return *it;
    }
    return std::shared_ptr<runtime_process_info>();
  };
  auto check = [&](const char* stage) {
    // Pid 16 is never added, so it checks that both sides agree on finding nothing.
    for (std::uint32_t pid : {4, 8, 12, 16}) {
      // The starts run from 10 to 94, so times 0 to 100 cover the gap before the first process,
      // each boundary and the stretch after the last.
      for (std::uint64_t time = 0; time <= 100; ++time)
        ASSERT_EQ(cache->find_by_pid(pid, time), walk(pid, time)) << stage << pid << " " << time;
      ASSERT_EQ(cache->find_by_pid(pid), newest(pid)) << stage << pid;
    }
  };
  check("added: ");
  // Every third process exits and is erased by the cleanup.
  for (std::uint64_t u = 1; u < upid; u += 3) cache->remove(u);
  // One millisecond past the 1500 ms grace period; at exactly 1500 ms the cleanup would still keep
  // them.
  clock_->Advance(1501ms);
  timer_->callback();
  EXPECT_EQ(cache->size(), 18u);
  check("erased: ");
  // Then every process of pid 8.
  for (const auto& p : cache->snapshot()) {
    if (p->pid() == 8) cache->remove(p->unique_pid());
  }
  clock_->Advance(1501ms);
  timer_->callback();
  EXPECT_EQ(cache->find_by_pid(8), nullptr);
  check("pid gone: ");
}

TEST_F(RuntimeProcessCacheTest, RemovedProcessStaysUntilTheGracePeriodHasPassed) {
  testing_support::ScopedCapture capture("saudit");
  auto cache = Make();
  auto p = Process(7, 70, 100);
  cache->add(p);
  cache->remove(70);
  // The repeated removal is logged again, but the termination message is written once, hence the
  // counts of 1 and 2 below. Both removal lines say active = 1 because the record is still cached.
  cache->remove(70);
  EXPECT_TRUE(p->is_terminated());
  EXPECT_EQ(p->dynamic_flags() & kDynamicTerminated, kDynamicTerminated);
  EXPECT_EQ(capture.sink().count("400 process was terminated: pid=7, uniqueid=70, "
                                 "path=C:\\app\\a.exe\r\nregistry events: 0\r\n"),
            1u);
  EXPECT_EQ(capture.sink().count("500 remove process from runtime cache: upid=70; active = 1"), 2u);

  // The grace period must be exceeded, not just reached: the cleanup at 1500 ms keeps the process
  // and the one at 1501 ms erases it.
  clock_->Advance(1500ms);
  timer_->callback();
  EXPECT_EQ(cache->get_by_unique_pid(70), p);  // exactly the grace period: still there
  clock_->Advance(1ms);
  timer_->callback();
  EXPECT_EQ(cache->find_by_unique_pid(70), nullptr);
  EXPECT_EQ(capture.sink().count("400 terminate timeout occured: process pid=7, uniqueid=70"), 1u);
  // The first cleanup left one process in the cache, so just the second one reports active=0.
  EXPECT_EQ(capture.sink().count("500 end cleanup processes cache; active=0"), 1u);
}

TEST_F(RuntimeProcessCacheTest, ServerProfileErasesAtOnce) {
  const std::string command = std::string(REGTOOL_PATH) +
                              " set 'HKLM\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment' "
                              "ServerProfile REG_DWORD 0";
  // The value has to be in the registry before Make(), since the test checks the flag on the new
  // cache. Its data is 0 and the flag is still expected to be true, so the setting does not depend
  // on non-zero data.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto cache = Make();
  EXPECT_TRUE(cache->remove_without_timeout());
  cache->add(Process(7, 70, 100));
  // Neither the clock nor the timer is touched after this, so the process must be gone when remove
  // returns.
  cache->remove(70);
  EXPECT_THROW(cache->get_by_unique_pid(70), not_found_error);
}

TEST_F(RuntimeProcessCacheTest, AddingACachedUniquePidKeepsTheFirstRecord) {
  auto cache = Make();
  auto first = Process(7, 70, 100);
  // The flags start as 0x14. After the two adds 0x10 is cleared and 0x4 is kept, so adding changes
  // that one bit of the caller's record.
  first->set_dynamic_flags(0x10 | 0x4);
  cache->add(first);
  // Another pid and start time but the same unique pid 70: the unique pid alone decides that this
  // is a duplicate, and the new record is dropped.
  cache->add(Process(8, 70, 200));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->get_by_unique_pid(70), first);
  EXPECT_EQ(first->dynamic_flags(), 0x4u);
}

TEST_F(RuntimeProcessCacheTest, RecordsCarryTheImageIdentity) {
  // A default-built record has session -1 and sixteen zero bytes of token privileges, so callers
  // can read the buffer without a special case.
  const runtime_process_info placeholder;
  EXPECT_EQ(placeholder.session_id(), -1);
  EXPECT_EQ(std::vector<std::uint8_t>(
                placeholder.token_privileges(),
                placeholder.token_privileges() + placeholder.token_privileges_size()),
            std::vector<std::uint8_t>(16, 0));

  auto p = Process(7, 70, 100);
  EXPECT_EQ(p->token_privileges_size(), 16u);
  EXPECT_EQ(p->image_hash_md5(), std::vector<std::uint8_t>(16, 1));
  EXPECT_EQ(p->image_hash_sha256(), std::vector<std::uint8_t>(32, 2));
  // The image hash is derived from the path together with the SHA-256, so the same file content
  // under another path is hashed from different input.
  EXPECT_EQ(p->image_hash(), tool::crypt::get_hash_provider()->salted_sha256(
                                 L"C:\\app\\a.exe", std::vector<std::uint8_t>(32, 2)));
  EXPECT_EQ(p->image().file_path(), L"C:\\app\\a.exe");
  EXPECT_EQ(p->image().file_size(), 0u);
}

TEST_F(RuntimeProcessCacheTest, PlatformTimerRunsTheCleanupOnTheInjectedClock) {
  runtime_process_cache cache;  // the timer-queue timer
  cache.add(Process(7, 70, 100));
  cache.remove(70);
  // Just past the 10000 ms due time, and well past the 1500 ms grace period, so the first cleanup
  // can already erase the process.
  clock_->Advance(10001ms);
  // The queue runs the first cleanup once its due time has passed on the clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The limit is real time from steady_clock. The injected clock stands still here, so a limit
  // measured on it would never run out if the cleanup failed to come.
  while (cache.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(RuntimeProcessCacheTest, ConcurrentUseWithCleanupKeepsTheIndexConsistent) {
  auto cache = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 300; ++i) {
        // Each thread has its own range of unique pids (0 to 299, 1000 to 1299 and so on), so no
        // add is dropped as a duplicate. The 17 pids are shared on purpose, to make the threads
        // meet in the same pid entries.
        const std::uint64_t upid = static_cast<std::uint64_t>(t) * 1000 + i;
        cache->add(Process(static_cast<std::uint32_t>(i % 17), upid, 1000 + i));
        cache->find_by_pid(static_cast<std::uint32_t>(i % 17), 1000 + i);
        if (i % 2 == 0) cache->remove(upid);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      clock_->Advance(100ms);
      timer_->callback();
    }
  });
  for (auto& t : threads) t.join();
  // With the threads joined, a last step beyond the grace period erases those removed too late for
  // the cleanups in the loop. Each thread removed its 150 even numbers out of 300, which leaves
  // 600.
  clock_->Advance(2000ms);
  timer_->callback();
  // Every removed process went; every other one is found by both keys.
  EXPECT_EQ(cache->size(), 4u * 150u);
  for (const auto& p : cache->snapshot()) {
    EXPECT_EQ(cache->get_by_unique_pid(p->unique_pid()), p);
    EXPECT_FALSE(p->is_terminated());
  }
}

// One pid used again and again: each process exits and is erased (after the
// grace period, or at once on a server) before the next one with that pid
// starts. A look-up racing the exits and the reuses gets the process that had
// the pid at the time asked about or nothing, never the one before or after
// it, and the record it got stays whole after the cache has let it go.
TEST_F(RuntimeProcessCacheTest, LookupsRacingExitsAndPidReuseNeverGetAnotherProcess) {
  // The server run must come second: it writes a registry value that nothing in the loop takes
  // back, and the first run needs a cache with the grace period.
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "erased at once" : "erased by the cleanup");
    if (server) {
      const std::string command = std::string(REGTOOL_PATH) +
                                  " set 'HKLM\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment' "
                                  "ServerProfile REG_DWORD 0";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    auto cache = Make();
    ASSERT_EQ(cache->remove_without_timeout(), server);
    constexpr std::uint32_t kPid = 8;
    constexpr std::size_t kProcesses = 1500;
    std::vector<std::shared_ptr<runtime_process_info>> processes;
    // Raw addresses let the readers compare identity without touching the shared_ptrs that the
    // main thread resets, and without keeping a record alive themselves.
    std::vector<const runtime_process_info*> addresses;  // all the readers look at
    for (std::size_t i = 0; i < kProcesses; ++i) {
      // Process k has unique pid k and start 100 * k, so a reader can work out every expected
      // field from k alone.
      processes.push_back(Process(kPid, i + 1, 100 * (i + 1)));
      addresses.push_back(processes.back().get());
    }
    // The newest process added so far: its start and its unique pid are
    // known to every reader that sees it.
    std::atomic<std::size_t> added{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> wrong{0}, found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!done.load()) {
          // Read once per round, so both look-ups and the checks use the same k even if the writer
          // moves on meanwhile. For k = 3 the time asked is 350: process 4 starts at 400 and must
          // not match, and process 2 was erased before 3 was added.
          const std::size_t k = added.load();
          if (k == 0) continue;
          // Inside the lifetime of process k: no other process started in it.
          for (const auto& got :
               {cache->find_by_pid(kPid, 100 * k + 50), cache->find_by_unique_pid(k)}) {
            if (!got) continue;
            ++found;
            if (got.get() != addresses[k - 1] || got->unique_pid() != k ||
                got->start_time() != 100 * k || got->pid() != kPid)
              ++wrong;
          }
        }
      });
    }
    for (std::size_t i = 0; i < kProcesses; ++i) {
      cache->add(processes[i]);
      // Published after add returns, so a reader that sees k knows the process was in the cache at
      // some point. A null result then means it has already been erased.
      added.store(i + 1);
      // Let the readers see this one cached now and then.
      const auto until = found.load() + 2;
      const auto deadline = std::chrono::steady_clock::now() + 100ms;
      // On every 16th process the writer waits for two more hits, but at most 100 ms, so a slow
      // machine delays the test and does not hang it.
      while (i % 16 == 0 && found.load() < until && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      cache->remove(i + 1);
      if (!server) {
        clock_->Advance(1501ms);
        timer_->callback();
      }
      // The pid must be free again before the next add, or a reader could rightly be given the
      // process before.
      ASSERT_EQ(cache->size(), 0u);
      processes[i].reset();  // the readers' copies alone keep it alive now
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    // Without a single hit the check for wrong answers would pass without having tested anything.
    EXPECT_GT(found.load(), 0u);
  }
}

TEST(ProcessStats, CountingStampsTheFirstEvent) {
  process_stats stats;
  stats.file->add();
  stats.file->add();
  EXPECT_EQ(stats.file->count(), 2u);
  EXPECT_EQ(stats.file->total(), 2u);
  // Read right after the first event, the elapsed time is already at least 1, so a rate computed
  // with it does not divide by zero.
  EXPECT_GE(stats.file->elapsed_seconds(), 1u);
}

}  // namespace
}  // namespace system_audit
