// The control side's locks: writers first, hand-offs observed through the
// lock's counters, never through sleeps.
#include "tool/system/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/testing/wait.h"

namespace tool::sync {
namespace {

using platform::testing::WaitUntil;

bool Counters(const rw_mutex& mutex, std::int32_t readers, std::int32_t writers,
              std::int32_t state) {
  const auto c = mutex.snapshot();
  return c.waiting_readers == readers && c.waiting_writers == writers && c.state == state;
}

TEST(RwMutex, ANewReaderWaitsBehindAWaitingWriter) {
  rw_mutex mutex;
  mutex.lock_shared();
  std::atomic<int> order{0};
  int writer_at = 0;
  int reader_at = 0;
  std::thread writer([&] {
    mutex.lock();
    writer_at = ++order;
    mutex.unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return Counters(mutex, 0, 1, 1); }));
  std::thread reader([&] {
    mutex.lock_shared();
    reader_at = ++order;
    mutex.unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return Counters(mutex, 1, 1, 1); }));
  mutex.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
  EXPECT_TRUE(Counters(mutex, 0, 0, 0));
}

TEST(RwMutex, AllWaitingReadersEnterTogetherWhenTheWriterLeaves) {
  rw_mutex mutex;
  mutex.lock();
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      mutex.lock_shared();
      ++inside;
      while (!leave) std::this_thread::yield();
      mutex.unlock();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return Counters(mutex, 3, 0, -1); }));
  mutex.unlock();
  // All three hold the lock at once.
  ASSERT_TRUE(WaitUntil([&] { return inside == 3; }));
  EXPECT_TRUE(Counters(mutex, 0, 0, 3));
  leave = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(Counters(mutex, 0, 0, 0));
}

TEST(RwMutex, ALeavingWriterHandsOverToAWriterBeforeReaders) {
  rw_mutex mutex;
  mutex.lock();
  std::atomic<int> order{0};
  int writer_at = 0;
  int readers_at[2] = {0, 0};
  std::thread writer([&] {
    mutex.lock();
    writer_at = ++order;
    mutex.unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return Counters(mutex, 0, 1, -1); }));
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      mutex.lock_shared();
      readers_at[i] = ++order;
      mutex.unlock();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return Counters(mutex, 2, 1, -1); }));
  mutex.unlock();
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_GT(readers_at[0], 1);
  EXPECT_GT(readers_at[1], 1);
}

template <typename Call>
void ExpectRuntimeError(Call call, const char* text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(LockGuards, LockingTwiceThrowsAndTheLockStaysHeldOnce) {
  critical_section section;
  {
    scoped_lock guard(section);
    ExpectRuntimeError([&] { guard.lock(); }, "mutex has been already locked");
    guard.unlock();
    ExpectRuntimeError([&] { guard.unlock(); }, "mutex has been already unlocked");
    guard.lock();
  }
  // Released by the destructor: another thread gets it.
  std::thread other([&] {
    EXPECT_TRUE(section.try_lock());
    section.unlock();
  });
  other.join();

  rw_mutex mutex;
  {
    rw_scoped_lock guard(mutex);
    guard.lock_shared();
    ExpectRuntimeError([&] { guard.lock_exclusive(); }, "rw_mutex has been already locked");
    ExpectRuntimeError([&] { guard.lock_shared(); }, "rw_mutex has been already locked");
    EXPECT_TRUE(Counters(mutex, 0, 0, 1));
    guard.unlock();
    ExpectRuntimeError([&] { guard.unlock(); }, "rw_mutex has been already unlocked");
    guard.lock_exclusive();
    EXPECT_TRUE(Counters(mutex, 0, 0, -1));
  }
  EXPECT_TRUE(Counters(mutex, 0, 0, 0));
}

}  // namespace
}  // namespace tool::sync
