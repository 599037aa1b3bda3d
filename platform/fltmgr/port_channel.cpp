#include "platform/fltmgr/port_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

#include "platform/fltmgr/port_frames.h"

namespace platform::kernel::frames {
namespace {

// After a waiting thread read the socket, the background reader leaves it
// alone this long, so a filter sending message after message reads its own
// replies without waking the background reader each time. Frames that come
// meanwhile wait in the socket until then (or until the next waiter reads).
constexpr auto kBackgroundGrace = std::chrono::milliseconds(1);

// Below this much time left a reader waits for the socket with ppoll, so the
// socket's receive time-out is not changed for each of the last few waits.
constexpr auto kShortestReceiveTimeout = std::chrono::milliseconds(1);

timespec Remaining(const Clock::time_point& deadline) {
  auto left = deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

enum class Received { kFrame, kNone, kEnded };

// One whole packet, straight into the reader's buffer of the frame limit (its
// pages are taken only as far as packets reach): one system call a packet. A
// packet over the limit ends the connection.
Received ReceiveOne(int fd, uint8_t* buffer, size_t capacity, size_t* size, int flags) {
  ssize_t got;
  do {
    got = ::recv(fd, buffer, capacity, MSG_TRUNC | flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kNone;
  if (got <= 0 || static_cast<size_t>(got) > capacity) return Received::kEnded;
  *size = static_cast<size_t>(got);
  return Received::kFrame;
}

constexpr size_t kBufferSize = kHeaderSize + kMaxBody;

}  // namespace

uint64_t DeadlineOnTheWire(const Deadline& deadline) {
  if (!deadline) return 0;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 1;  // 0 means none
}

Deadline DeadlineFromTheWire(uint64_t nanoseconds) {
  if (nanoseconds == 0) return std::nullopt;
  const auto ns =
      std::chrono::nanoseconds(std::min<uint64_t>(nanoseconds, static_cast<uint64_t>(INT64_MAX)));
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ns));
}

FrameChannel::FrameChannel(int fd)
    : fd_(fd),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(static_cast<uint8_t*>(::mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))) {
  if (buffer_ == MAP_FAILED) buffer_ = nullptr;
}

FrameChannel::~FrameChannel() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  if (buffer_) ::munmap(buffer_, kBufferSize);
}

FrameChannel::SendResult FrameChannel::Send(const iovec* parts, size_t count,
                                            const Deadline& deadline) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].iov_len;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  for (;;) {
    const ssize_t sent = ::sendmsg(fd_, &message, flags);
    if (sent == static_cast<ssize_t>(total)) return SendResult::kSent;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= *deadline) return SendResult::kTimedOut;
      pollfd p{fd_, POLLOUT, 0};
      const timespec left = Remaining(*deadline);
      if (::ppoll(&p, 1, &left, nullptr) < 0 && errno != EINTR) return SendResult::kEnded;
      continue;
    }
    return SendResult::kEnded;
  }
}

FrameChannel::SendResult FrameChannel::Send(const std::vector<uint8_t>& packet,
                                            const Deadline& deadline) {
  // A packet of a SOCK_SEQPACKET socket goes out whole or not at all, so
  // threads send side by side without a lock.
  const iovec part{const_cast<uint8_t*>(packet.data()), packet.size()};
  return Send(&part, 1, deadline);
}

void FrameChannel::EndLocked() {
  if (!ended_) OnEnded();
  ended_ = true;
  changed_.notify_all();
  background_.notify_all();
}

bool FrameChannel::ReadOne(std::unique_lock<std::mutex>& lock, ReadMode mode,
                           const Deadline& deadline) {
  reading_ = true;
  backgroundReading_ = mode == ReadMode::kBackground;
  lock.unlock();
  Received received = Received::kNone;
  bool blocking = mode == ReadMode::kBlocking;
  bool readable = blocking;
  if (blocking && receiveTimeout_ != Clock::duration::zero()) {
    // A read left over from a wait with a deadline would come back empty now and then.
    SetReceiveTimeout(Clock::duration::zero());
  } else if (mode == ReadMode::kUntil) {
    // The socket's receive time-out bounds a blocking read, changed only when
    // the time left has moved well away from it: the replies to a filter's
    // sends with the same time-out take one system call each. The read ends
    // before the deadline, never after; what is left then is waited for again.
    const auto left = *deadline - Clock::now();
    const auto current = receiveTimeout_;
    if (left >= kShortestReceiveTimeout) {
      blocking =
          (current > Clock::duration::zero() && current <= left && current >= left - left / 8) ||
          SetReceiveTimeout(left - left / 16);
    }
    readable = blocking;
    if (!blocking) {
      pollfd p{fd_, POLLIN, 0};
      const timespec remaining = Remaining(*deadline);
      readable = ::ppoll(&p, 1, &remaining, nullptr) > 0;
    }
  } else if (mode == ReadMode::kBackground) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    readable = ::ppoll(p, 2, nullptr, nullptr) > 0 && p[0].revents != 0;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    }
  }
  size_t size = 0;
  if (readable && buffer_) {
    received = ReceiveOne(fd_, buffer_, kBufferSize, &size, blocking ? 0 : MSG_DONTWAIT);
  } else if (readable) {
    received = Received::kEnded;  // no buffer to read into
  }
  lock.lock();
  reading_ = false;
  backgroundReading_ = false;
  if (mode == ReadMode::kBackground) wakePending_ = false;
  const bool got = received == Received::kFrame;
  if (got && !Dispatch(buffer_, size)) received = Received::kEnded;
  if (received == Received::kEnded) {
    ::shutdown(fd_, SHUT_RDWR);
    EndLocked();
  }
  changed_.notify_all();
  return got && !ended_;
}

bool FrameChannel::SetReceiveTimeout(Clock::duration timeout) {
  if (timeout == receiveTimeout_) return true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Zero turns the time-out off; a time-out is never rounded down to that.
  if (timeout > Clock::duration::zero() && us == 0) return false;
  const timeval value{static_cast<time_t>(us / 1'000'000),
                      static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return false;
  receiveTimeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us));
  return true;
}

FrameChannel::PumpResult FrameChannel::Pump(const std::function<bool()>& finished,
                                            const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  ++wanting_;
  Interrupt();
  PumpResult result = PumpResult::kFinished;
  while (!finished()) {
    if (ended_) {
      result = PumpResult::kEnded;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      result = PumpResult::kTimedOut;
      break;
    }
    if (!reading_) {
      ReadOne(lock, deadline ? ReadMode::kUntil : ReadMode::kBlocking, deadline);
    } else if (deadline) {
      changed_.wait_until(lock, *deadline);
    } else {
      changed_.wait(lock);
    }
  }
  Done();
  return result;
}

void FrameChannel::Interrupt() {
  if (reading_ && backgroundReading_ && !wakePending_) {
    wakePending_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void FrameChannel::Done() {
  --wanting_;
  // Written under the lock only; read without it by the background reader.
  if (!ended_) {
    foregroundWaits_.store(foregroundWaits_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  }
  lastForeground_ = Clock::now();
  if (wanting_ == 0 && backgroundParked_) background_.notify_one();
}

void FrameChannel::RunBackground() {
  std::unique_lock lock(mutex_);
  uint64_t seen = foregroundWaits_.load(std::memory_order_relaxed);
  while (!ended_) {
    if (reading_ || wanting_ > 0) {
      uint64_t now = foregroundWaits_.load(std::memory_order_relaxed);
      if (now != seen) {
        // Waits come and go (a filter sending message after message): look
        // again after each grace while they do, rather than have each wait's
        // end wake this thread, which would cost the waiter a system call and
        // this thread a wake-up on every round trip. The lock is left alone
        // meanwhile: taking it on each look would hold up the waiters.
        lock.unlock();
        do {
          seen = now;
          std::this_thread::sleep_for(kBackgroundGrace);
          now = foregroundWaits_.load(std::memory_order_relaxed);
        } while (now != seen);
        lock.lock();
      } else {
        // One wait goes on (a reply that takes its time): its end wakes this thread.
        backgroundParked_ = true;
        background_.wait(lock);
        backgroundParked_ = false;
      }
      continue;
    }
    const auto idleAt = lastForeground_ + kBackgroundGrace;
    if (Clock::now() < idleAt) {
      background_.wait_until(lock, idleAt);
      continue;
    }
    ReadOne(lock, ReadMode::kBackground, std::nullopt);
  }
}

void FrameChannel::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
  background_.notify_all();
}

bool FrameChannel::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace platform::kernel::frames
