// The counters of a session: one shared page <root>/run/etw/s<incarnation>.stats
// of atomic u64 that every writer and consumer adds to and QUERY reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace platform::etw {

struct SessionCounters {
  std::atomic<std::uint64_t> events_lost;
  std::atomic<std::uint64_t> buffers_written;
  std::atomic<std::uint64_t> realtime_buffers_lost;
  std::atomic<std::uint64_t> log_buffers_lost;
  std::atomic<std::uint64_t> rejected;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::string StatsFileName(std::uint64_t incarnation);
// Creates the zeroed page (StartTraceW).
bool CreateStats(std::uint64_t incarnation, mode_t mode);
void RemoveStats(std::uint64_t incarnation);
// The mapped page of a session, kept for the life of the process; null when
// the file is missing or not writable by this process.
SessionCounters* Counters(std::uint64_t incarnation);

}  // namespace platform::etw
