#include "platform/hostctl/product_folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "platform/base/file_mode.h"
#include "platform/fs/path.h"
#include "platform/hostctl/product_install.h"

namespace platform::hostctl {

namespace {

constexpr const wchar_t* kClosedFolders[] = {L"", L"\\Settings", L"\\Tasks", L"\\Quarantine"};
// SYSTEM and Administrators only, both the root's owner on the host.
constexpr mode_t kProductFolderMode = 0700;

}  // namespace

DWORD LayProductDataFolders(const Arguments&) {
  for (const wchar_t* below : kClosedFolders) {
    const auto host = fs::TryToHostPath(std::wstring(kProductDataFolder) + below);
    if (!host) return ERROR_CANNOT_MAKE;
    // The folders above are the machine's, open to read as on Windows.
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto above = host->parent_path();
         above != above.parent_path() && !std::filesystem::is_directory(above, ec);
         above = above.parent_path())
      missing.push_back(above);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!CreateDirectoryWithMode(*it, 0755)) return ERROR_CANNOT_MAKE;
    }
    // A folder laid before keeps what is in it and gets the descriptor.
    if (!CreateDirectoryWithMode(*host, kProductFolderMode)) return ERROR_CANNOT_MAKE;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::hostctl
