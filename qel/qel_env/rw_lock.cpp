#include "qel/qel_env/rw_lock.h"

#include "component/ozu/exception.h"
#include "platform/base/process_info.h"

namespace ozu {

namespace {
constexpr std::int64_t kMaxCount = 0x7FFFFFFF;
}

result_t ReaderWriterLock::Semaphore::Wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [this] { return count > 0; });
  --count;
  return result::kOk;
}

result_t ReaderWriterLock::Semaphore::Release(std::int64_t n) {
  {
    std::lock_guard lock(mutex);
    if (n <= 0 || n > kMaxCount - count) {
      return ResultCodeFromWin32Error(298);  // ERROR_TOO_MANY_POSTS
    }
    count += n;
  }
  cv.notify_all();
  return result::kOk;
}

void ReaderWriterLock::CheckWait(result_t code) {
  if (code != result::kOk) {
    throw ResultCodeException("ozu\\system\\sync\\lock_traits", 59, code);
  }
}

std::int64_t ReaderWriterLock::WaitingReaders() {
  std::lock_guard section(section_);
  return waiting_readers_;
}

std::int64_t ReaderWriterLock::WaitingWriters() {
  std::lock_guard section(section_);
  return waiting_writers_;
}

void ReaderWriterLock::LockShared() {
  {
    std::unique_lock section(section_);
    if (state_ >= 0 && waiting_writers_ == 0) {
      ++state_;
      return;
    }
    ++waiting_readers_;
  }
  CheckWait(readers_.Wait());
}

void ReaderWriterLock::LockExclusive() {
  {
    std::unique_lock section(section_);
    if (state_ == 0) {
      state_ = -1;
      owner_ = platform::GetCurrentThreadId();
      return;
    }
    ++waiting_writers_;
  }
  CheckWait(writers_.Wait());
  std::lock_guard section(section_);
  owner_ = platform::GetCurrentThreadId();
}

void ReaderWriterLock::Unlock() {
  result_t code = result::kOk;
  {
    std::lock_guard section(section_);
    if (state_ == -1) {
      state_ = 0;
      owner_ = ~std::uint64_t{0};
    } else if (state_ > 0) {
      --state_;
    }
    if (state_ != 0) return;
    if (waiting_writers_ > 0) {
      state_ = -1;
      --waiting_writers_;
      code = writers_.Release(1);
    } else if (waiting_readers_ > 0) {
      state_ = waiting_readers_;
      const std::int64_t n = waiting_readers_;
      waiting_readers_ = 0;
      code = readers_.Release(n);
    }
  }
  CheckWait(code);
}

}  // namespace ozu
