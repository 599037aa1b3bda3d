// The per-open state of handles made by NtOpenFile: the open options, an
// oplock request waiting for its break and the position of a folder scan.
// Internal to platform/fs.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace platform::fs {
struct IO_STATUS_BLOCK;
}

namespace platform::fs::detail {

struct NtOpenState {
  ULONG options = 0;  // FILE_* open options the handle was opened with
  DWORD access = 0;
  ULONG share = 0;
  std::mutex mutex;
  // The folder scan: names in the order the scan hands them out, the next
  // one, and the name pattern of the first query.
  bool scan_started = false;
  std::vector<std::string> scan_names;
  std::size_t scan_next = 0;
  std::wstring scan_pattern;
};

// Completes a pending oplock request of the open (the handle is closing) and
// forgets it. Called with the host descriptor before it is closed.
void CloseNtState(NtOpenState& state, int fd);

}  // namespace platform::fs::detail
