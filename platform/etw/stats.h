// The counters of a session: one shared page <root>/run/etw/s<incarnation>.stats
// of atomic u64 that every writer and consumer adds to and QUERY reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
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
// Creates the zeroed page (StartTraceW), owner-only: another account could
// otherwise truncate it under the processes that have it mapped.
bool CreateStats(std::uint64_t incarnation);
void RemoveStats(std::uint64_t incarnation);
// Pages a process keeps mapped at most (one page each); a session's page
// goes once its session is gone and the room is needed.
inline constexpr std::size_t kMaxMappings = 128;
// The mapped page of a session; null when the file is missing, not ours,
// not owner-only or not exactly one page, or every slot holds a live session.
// The pointer stays valid memory for the life of the process.
SessionCounters* Counters(std::uint64_t incarnation);

}  // namespace platform::etw
