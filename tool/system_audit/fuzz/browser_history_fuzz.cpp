// A browser's history database is a file its user made: any bytes in its
// place must give rows or a logged failure, never a crash, an endless query
// or a row without its URL check.
#include <cstddef>
#include <cstdint>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/system_audit/browser_history_enumerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::testing::UseProcessHostRoot("browser-history-fuzz-");
  namespace fs = platform::fs;
  fs::DeleteFile(L"C:\\History");
  if (fs::WriteFileBytes(L"C:\\History", data, size) != ERROR_SUCCESS) return 0;
  for (const auto& row : system_audit::get_chrome_history("C:\\History"))
    if (row.visit_time == 0) __builtin_trap();
  for (const auto& row : system_audit::get_firefox_history("C:\\History"))
    if (row.visit_time % 10000000 != 0) __builtin_trap();
  return 0;
}
