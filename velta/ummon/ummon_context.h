// What the API monitor channel needs of the rest of the service beyond the
// queued handlers' context: the creating-process store the process handler
// takes creation traces from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "velta/handlers/queued_event_context.h"

namespace VELTA::BL {

// Creation traces reported by creating processes, kept until the process
// handler sees the created process start; the oldest go beyond the limit.
class CreationTraceStore {
 public:
  static constexpr std::size_t kLimit = 10000;
  void Add(CreationTrace trace);
  // Takes the trace of the child of (creator pid, creator start) that started
  // at child_start.
  bool Take(std::uint32_t creator_pid, std::uint64_t creator_start, std::uint64_t child_start,
            CreationTrace* out);
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<CreationTrace> traces_;
};

class UserModeApiMonitorContext : public QueuedEventContext {
 public:
  // The creating-process store; the process handler's TakeCreationTrace reads it.
  virtual CreationTraceStore& CreationTraces() { return traces_; }
  bool TakeCreationTrace(std::uint32_t parent_pid, std::uint64_t parent_start,
                         std::uint64_t child_start, CreationTrace* out) override {
    return CreationTraces().Take(parent_pid, parent_start, child_start, out);
  }

 private:
  CreationTraceStore traces_;
};

}  // namespace VELTA::BL
