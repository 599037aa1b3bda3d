// One connected socket of a communication port across processes, read by
// whichever thread waits for a frame. A thread that waits for its answer (the
// kernel waiting for a reply, a client waiting for a message or for its send's
// answer) reads the socket itself, so the answer reaches it without a hand-off
// from a reader thread; frames meant for others are dispatched on the way. An
// optional background reader watches the socket while nobody else waits.
#pragma once

#include <sys/uio.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::kernel::frames {

using Clock = std::chrono::steady_clock;
// No deadline: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;
// A deadline as frames carry it between processes of the machine: nanoseconds
// of the monotonic clock, 0 for none.
uint64_t DeadlineOnTheWire(const Deadline& deadline);
Deadline DeadlineFromTheWire(uint64_t nanoseconds);

class FrameChannel {
 public:
  // Takes the descriptor (a connected SOCK_SEQPACKET socket).
  explicit FrameChannel(int fd);
  virtual ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  enum class SendResult { kSent, kTimedOut, kEnded };
  // One packet, whole, before the deadline (nothing of it goes out otherwise):
  // a peer that stops reading holds the sender no longer than that.
  SendResult Send(const std::vector<uint8_t>& packet, const Deadline& deadline);
  // One packet made of parts (a frame's header, then the caller's bytes), sent
  // without copying them together.
  SendResult Send(const iovec* parts, size_t count, const Deadline& deadline);

  enum class PumpResult { kFinished, kTimedOut, kEnded };
  // Reads and dispatches frames (or waits while another thread reads them)
  // until `finished` holds, the deadline passes or the socket ends.
  // `finished` is called with the channel's lock held.
  PumpResult Pump(const std::function<bool()>& finished, const Deadline& deadline);
  // Reads while no other thread waits for frames, until the socket ends.
  void RunBackground();
  // Ends the socket for both directions: readers and writers return.
  void Shutdown();
  bool ended();

 protected:
  // A whole packet (at most a frame's limit) read by any thread, with the
  // lock held; false ends the connection.
  virtual bool Dispatch(const uint8_t* packet, size_t size) = 0;
  // The socket ended (once), with the lock held.
  virtual void OnEnded() {}

  // Guards the channel and the state its subclass dispatches into.
  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  enum class ReadMode { kBlocking, kUntil, kBackground };
  // Takes the reading role for one frame; the lock is held on entry and exit.
  // True when a frame was dispatched and the socket goes on.
  bool ReadOne(std::unique_lock<std::mutex>& lock, ReadMode mode, const Deadline& deadline);
  void EndLocked();
  // The socket's receive time-out (zero: none), by the reading thread; false
  // when it cannot be set to that.
  bool SetReceiveTimeout(Clock::duration timeout);
  // With the lock held: a thread wants the socket; the background reader lets it go.
  void Interrupt();
  // With the lock held: that thread is done with the socket.
  void Done();

  int fd_;
  int wake_;  // interrupts the background reader when another thread wants the socket
  bool reading_ = false;
  bool backgroundReading_ = false;
  bool wakePending_ = false;
  bool ended_ = false;
  int wanting_ = 0;
  bool backgroundParked_ = false;             // the background reader waits for a wait's end
  std::atomic<uint64_t> foregroundWaits_{0};  // waits that ended, for the background reader
  Clock::time_point lastForeground_{};
  std::condition_variable background_;
  uint8_t* buffer_;                   // the reading thread's, of the frame limit
  Clock::duration receiveTimeout_{};  // SO_RCVTIMEO as the reading thread last set it
};

}  // namespace platform::kernel::frames
