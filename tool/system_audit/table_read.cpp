#include "tool/system_audit/table_read.h"

namespace system_audit {

DWORD read_growing_table(const std::function<DWORD(void*, ULONG*)>& read, DWORD too_small,
                         table_buffer& buffer, ULONG& size) {
  DWORD status = too_small;
  for (int attempt = 0; attempt <= kTableReadRetries && status == too_small; ++attempt) {
    buffer.assign((static_cast<std::size_t>(size) + 7) / 8 + 1, 0);
    status = read(buffer.data(), &size);
  }
  return status;
}

}  // namespace system_audit
