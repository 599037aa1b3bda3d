#include "tool/system_audit/table_read.h"

#include <algorithm>

namespace system_audit {

DWORD read_growing_table(const std::function<DWORD(void*, ULONG*)>& read, DWORD too_small,
                         table_buffer& buffer, ULONG& size) {
  DWORD status = too_small;
  for (int attempt = 0; attempt <= kTableReadRetries && status == too_small; ++attempt) {
    // A quarter more than asked for, so that a busy host's table still fits
    // when a few rows arrive before the read.
    const std::size_t bytes = static_cast<std::size_t>(size) + size / 4;
    buffer.assign(bytes / 8 + 1, 0);
    ULONG room = static_cast<ULONG>(std::min<std::size_t>(buffer.size() * 8, 0xFFFFFFFFu));
    status = read(buffer.data(), &room);
    size = room;
  }
  return status;
}

}  // namespace system_audit
