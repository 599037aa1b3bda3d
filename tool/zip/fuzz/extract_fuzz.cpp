// Archives come from the central server and from task settings: any bytes
// must be refused or extracted into the destination alone, flat, within the
// entry and byte bounds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "tool/zip/minizipper.h"

namespace {

namespace fs = std::filesystem;

constexpr zip::extraction_limits kLimits{16, 256 << 10};

const fs::path& Root() {
  static const fs::path& root = []() -> const fs::path& {
    const fs::path& made = platform::testing::UseProcessHostRoot("tool_zip_extract_fuzz-");
    fs::create_directories(made / "c" / "in");
    return made;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path drive = Root() / "c";
  std::error_code ignored;
  fs::remove_all(drive / "out", ignored);
  if (platform::fs::WriteFileBytes(L"C:\\in\\a.zip", data, size) != 0) __builtin_trap();
  try {
    zip::minizipper archive(L"C:\\in\\a.zip");
    archive.ExtractAll(L"C:\\out\\x", kLimits);
  } catch (const std::exception&) {
    // Refused or damaged archives raise; what was written before must still
    // hold to the rules below.
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    const fs::path relative = entry.path().lexically_relative(drive);
    const std::string top = relative.begin()->string();
    if (top == "in") continue;
    if (top != "out") __builtin_trap();  // a byte outside the destination
    if (relative == "out" || relative == fs::path("out") / "x") continue;
    if (relative.parent_path() != fs::path("out") / "x" || !entry.is_regular_file())
      __builtin_trap();
    ++files;
    bytes += entry.file_size();
  }
  if (files > kLimits.max_entries || bytes > kLimits.max_bytes) __builtin_trap();
  return 0;
}
