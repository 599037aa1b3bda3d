// The machinery of the queued sensor handlers: a private heap for the event
// copies, the queue a thread-pool wait drains one item at a time in arrival
// order, and the non-template part of AsyncHandler<T> (counters, copies, the
// "evtstt" statistics lines).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/etw/etw.h"
#include "tool/system/winapi_event.h"

namespace logging {
class logger;
}

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::BL {

namespace detail {
// The queues' statistics channel "evtstt". Taking a channel configures it, so
// a test takes it before it adds a capture sink.
const logging::logger& QueueStatisticsLog();
}  // namespace detail

// A growable heap of one owner: blocks come from it and go back to it; what
// is still allocated when the heap goes is freed with it.
class PrivateHeap {
 public:
  PrivateHeap() = default;
  ~PrivateHeap();
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // Zeroed bytes; null when memory runs out.
  void* Allocate(std::size_t size) noexcept;
  void Free(void* block) noexcept;
  // Bytes handed out and not yet returned (without the heap's own headers).
  std::size_t BytesInUse() const;
  std::size_t BlocksInUse() const;

  struct Block;

 private:
  mutable std::mutex mutex_;
  Block* head_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t blocks_ = 0;
};

// One queued event: the copy of its record (user data behind it, in the same
// block) and the process record found when it was queued (may be empty).
struct AsyncQueueItem {
  std::shared_ptr<const EVENT_RECORD> record;
  std::shared_ptr<system_audit::runtime_process_info> process;
};

class AsyncHandlerQueue {
 public:
  using Callback = void (*)(void* context, AsyncQueueItem& item);

  // The wake event is made here; a failure raises std::runtime_error.
  AsyncHandlerQueue();
  // Unregisters the wait (waiting for a running drain) and frees what waits.
  ~AsyncHandlerQueue();
  AsyncHandlerQueue(const AsyncHandlerQueue&) = delete;
  AsyncHandlerQueue& operator=(const AsyncHandlerQueue&) = delete;

  // Registers the drain on the wake event: no time-out, runs on each signal.
  bool Start(Callback callback, void* context, ULONG flags);
  // Appends; wakes the drain when the queue was idle.
  void Push(AsyncQueueItem item);
  std::uint32_t Size() const;
  // stopped = clear (clear also discards what waits); then unregisters the
  // wait, blocking until a running drain returned. Not from inside a drain.
  void Stop(bool clear);

 private:
  void Drain();

  mutable std::mutex mutex_;
  std::list<AsyncQueueItem> items_;
  std::size_t count_ = 0;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  winapi::event wake_;
  bool busy_ = false;
  winapi::wait_registration wait_;
  bool stopped_ = false;
};

// The non-template part of AsyncHandler<T>: T's operations arrive as plain
// function pointers with T's object as their context.
class AsyncHandlerCore {
 public:
  struct Hooks {
    void* self = nullptr;
    bool (*need_to_skip)(void* self, const EVENT_RECORD& record) = nullptr;
    std::shared_ptr<system_audit::runtime_process_info> (*query_process)(
        void* self, const EVENT_RECORD& record) = nullptr;
    void (*handle_event)(void* self, AsyncQueueItem& item) = nullptr;
  };

  // Starts the queue with the long-function hint.
  AsyncHandlerCore(std::uint32_t bound, std::string class_name, Hooks hooks);
  // Stops with clearing, writes the closing statistics line.
  ~AsyncHandlerCore();
  AsyncHandlerCore(const AsyncHandlerCore&) = delete;
  AsyncHandlerCore& operator=(const AsyncHandlerCore&) = delete;

  // On the trace thread: counts, applies the skip rule and the bound, copies
  // the record and its user data, looks the process up and queues the pair.
  void Enqueue(const EVENT_RECORD& record);
  // Refuses further events, discards what waits, waits for a running drain.
  void Stop();

  std::uint32_t Bound() const { return bound_; }
  std::uint64_t QueueBytes() const { return queue_bytes_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::uint64_t Received() const { return received_.load(); }
  std::uint64_t Processed() const { return processed_.load(); }
  // Events whose handling has returned and whose queued copy has been let go
  // (processed counts them when taken).
  std::uint64_t Handled() const { return handled_.load(); }
  std::uint32_t QueueSize() const { return queue_.Size(); }
  bool IsShutdown() const { return shutdown_.load(); }
  const std::string& ClassName() const { return class_name_; }
  std::size_t HeapBytesInUse() const { return heap_.BytesInUse(); }

  // The class name of a type as the statistics lines give it: the text after
  // the last "::", else after "class ", else the whole name.
  static std::string ShortClassName(const std::string& type_name);
  // The demangled name of a type id.
  static std::string TypeName(const char* mangled);

 private:
  static void ProcessQueued(void* context, AsyncQueueItem& item);
  void LogStatistics(std::uint32_t queue_size, const std::uint64_t* upid,
                     const std::uint16_t* event_id) const;

  const std::uint32_t bound_;
  std::atomic<std::uint64_t> queue_bytes_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> handled_{0};
  std::atomic<bool> shutdown_{false};
  const std::string class_name_;
  const Hooks hooks_;
  PrivateHeap heap_;  // destroyed last of the queue's parts
  AsyncHandlerQueue queue_;
};

}  // namespace VELTA::BL
