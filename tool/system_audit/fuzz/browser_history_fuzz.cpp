// A browser's history database is a file its user made: any bytes in its
// place must give rows or a logged failure, never a crash, an endless query
// or a row without its URL check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/host_root.h"
#include "platform/base/process_info.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/system_audit/browser_history_enumerator.h"

namespace {

// The run's own host root, removed when the process ends.
std::filesystem::path& OwnRoot() {
  static std::filesystem::path root;
  return root;
}

void UseOwnHostRoot() {
  static const bool done = [] {
    OwnRoot() = std::filesystem::temp_directory_path() /
                ("browser-history-fuzz-" + std::to_string(platform::GetCurrentProcessId()));
    std::filesystem::create_directories(OwnRoot() / "c");
    platform::SetHostRoot(OwnRoot());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(OwnRoot(), ec);
    });
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseOwnHostRoot();
  namespace fs = platform::fs;
  fs::DeleteFile(L"C:\\History");
  if (fs::WriteFileBytes(L"C:\\History", data, size) != ERROR_SUCCESS) return 0;
  for (const auto& row : system_audit::get_chrome_history("C:\\History"))
    if (row.visit_time == 0) __builtin_trap();
  for (const auto& row : system_audit::get_firefox_history("C:\\History"))
    if (row.visit_time % 10000000 != 0) __builtin_trap();
  return 0;
}
