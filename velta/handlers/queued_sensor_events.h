// What the file change and image load handlers share on top of their queue:
// the reading of an event's packed structure, the per-process rate check that
// excludes a process in the sensor driver,
// the enqueue-time process lookup and the bounded list of events whose
// process was not yet known, retried by a 1 s timer for 10 s.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tool/system/timer.h"

namespace etw {
class extractor;
}

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::BL {

class QueuedEventContext;

// The bytes of the event's "PackedData" property, `size` of them at least:
// std::invalid_argument when the property is missing, std::runtime_error
// ("Size of requested structure <type_name> is less then exists: sz=<size>")
// when it is shorter.
const void* PackedStructBytes(etw::extractor& extractor, std::size_t size, const char* type_name);

// The event's "PackedData" property as the structure `T`.
template <class T>
T ReadPackedStruct(etw::extractor& extractor, const char* type_name) {
  T out;
  std::memcpy(&out, PackedStructBytes(extractor, sizeof(T), type_name), sizeof(T));
  return out;
}

// How one handler rates its processes.
struct ProcessRateRule {
  const char* class_name = "";  // "FileChangeHandler", "ImageLoadHandler"
  std::uint32_t threshold = 0;  // events per second; exceeded when above
  std::uint64_t exclusion_bits = 0;
  bool file_counter = true;  // else the image-load counter
  bool debug_line = false;   // the file handler's [CalculateSpeedTest] line
};

// The rate check of one event of the process `upid`: counts the event on the
// process record and, above the threshold, adds the exclusion bits to the
// process's driver flags. True when the event is to be dropped.
bool CheckProcessRate(QueuedEventContext& context, const ProcessRateRule& rule,
                      std::uint32_t pid, std::uint64_t upid);

// The enqueue-time lookup; empty (logged at 200) when the cache fails.
std::shared_ptr<system_audit::runtime_process_info> LookupQueuedProcess(
    QueuedEventContext& context, const char* class_name, std::uint64_t upid);

// The file handler's threshold: 300 when the service "QV.Tollcairn" exists,
// otherwise (and when that cannot be told) 50; logged.
std::uint32_t FileRateThreshold(QueuedEventContext& context);

// Ages of unresolved entries on the monotonic tick count.
inline constexpr std::uint64_t kUnresolvedWindowMs = 10000;
inline constexpr std::size_t kUnresolvedLimit = 10000;
inline constexpr unsigned kResolveTimerMs = 1000;

// Stamps of an unresolved entry: wall time for the log lines, ticks for age.
struct UnresolvedStamp {
  std::int64_t queued_at = 0;           // seconds since 1970
  std::uint64_t queued_tick_ms = 0;     // monotonic
  static UnresolvedStamp Now();
  // Older than the 10 s window.
  bool Expired() const;
};

// The parked entries of one handler, oldest first, at most kUnresolvedLimit.
template <class Entry>
class UnresolvedList {
 public:
  // Appends; at the limit the oldest entry is handed to `dropped` and removed.
  void Add(Entry entry, const std::function<void(const Entry&)>& dropped) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kUnresolvedLimit) {
      dropped(entries_.front());
      entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
  }
  std::list<Entry> TakeAll() {
    std::list<Entry> out;
    std::lock_guard lock(mutex_);
    out.swap(entries_);
    return out;
  }
  // The remaining entries go in front of what was added meanwhile.
  void PutBack(std::list<Entry>& remaining) {
    std::lock_guard lock(mutex_);
    entries_.splice(entries_.begin(), remaining);
    while (entries_.size() > kUnresolvedLimit) entries_.pop_front();
  }
  // One retry pass over the entries taken out: `step` handles an entry and
  // says whether it is done with (resolved or expired); the others go back as
  // PutBack puts them. Once `shutting_down` answers true the pass ends,
  // `canceled` is called and what is left of the pass is dropped.
  template <class ShuttingDown, class Canceled, class Step>
  void RetryPass(ShuttingDown shutting_down, Canceled canceled, Step step) {
    std::list<Entry> pending = TakeAll();
    for (auto it = pending.begin(); it != pending.end();) {
      if (shutting_down()) {
        canceled();
        return;
      }
      it = step(*it) ? pending.erase(it) : std::next(it);
    }
    PutBack(pending);
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

// One run of a handler's resolve timer: logs the list's `size` as
// "<class_name> resolve info: size = N" and runs `resolve`, or, while
// resolving is disabled, logs "... resolve info: disabled size = N". A
// failure is logged as "<class_name> unresolved info failed: ...".
void ResolveTimerTick(const char* class_name, bool enabled, std::size_t size,
                      const std::function<void()>& resolve);

// The resolve timer of one handler on a timer queue of its own.
class ResolveTimer {
 public:
  ResolveTimer() = default;
  ~ResolveTimer() { Stop(); }
  ResolveTimer(const ResolveTimer&) = delete;
  ResolveTimer& operator=(const ResolveTimer&) = delete;
  // First run after period_ms, then period_ms after each run's end; 0 starts
  // nothing.
  void Start(unsigned period_ms, std::function<void()> callback);
  // Waits for a running callback.
  void Stop();

 private:
  tool::system::timer_queue queue_;
  tool::system::timer timer_;
  std::function<void()> callback_;
  bool started_ = false;
};

}  // namespace VELTA::BL
