// Reading a table that the host may grow between the size query and the
// read: the read is retried with the size the call reports.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/base/win_types.h"

namespace system_audit {

// How often a table read that answers "too small" is tried again with the
// size it reported before its error is raised.
inline constexpr int kTableReadRetries = 3;

// 8-byte aligned bytes, as the IP Helper tables need.
using table_buffer = std::vector<std::uint64_t>;

// Calls `read(buffer, &size)` with a buffer of at least `size` bytes while it
// answers `too_small` with a larger size, at most 1 + kTableReadRetries times
// after the size query; returns the last answer.
DWORD read_growing_table(const std::function<DWORD(void*, ULONG*)>& read, DWORD too_small,
                         table_buffer& buffer, ULONG& size);

}  // namespace system_audit
