// An indicator feed is a CSV file an administrator hands the console
// utility: every row becomes an OpenIOC document validated against the
// indicator schemas. Any file must convert or be refused with the reader's
// errors, whatever its quoting, columns and values.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>

#include "agent/feeds/convert_ioc.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = [] {
    const auto made = platform::testing::UseProcessHostRoot("feed-csv-fuzz-");
    std::filesystem::copy(IOC_SCHEMA_DIR, made / "c" / "Program",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    return made;
  }();
  std::filesystem::remove_all(root / "c" / "out");
  std::filesystem::create_directories(root / "c" / "out");
  if (platform::fs::WriteFileBytes(L"C:\\feed.csv", data, size) != ERROR_SUCCESS) return 0;
  try {
    (void)agent::feeds::ConvertFincertFeed(L"C:\\feed.csv", L"C:\\out\\", L"C:\\Program\\");
  } catch (const std::exception&) {
    // A file without the feed's columns is refused.
  }
  return 0;
}
