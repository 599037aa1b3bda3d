/*
 * Copies the fixture images from the source tree into the demo folder one by one and stops at the
 * first failure, so images placed before it stay and a later call skips them.
 */
#include "platform/hostctl/demo_images.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs/attributes.h"
#include "platform/fs/file.h"

namespace platform::hostctl {

DWORD PlaceDemoImages() {
  const std::wstring folder = std::wstring(kDemoFolder) + L"\\";
  if (DWORD rc = fs::CreateDirectories(folder); rc != ERROR_SUCCESS) return rc;
  const struct {
    const char* source;
    const wchar_t* name;
  } images[] = {
      {"app64.exe", L"demo64.exe"}, {"app32.exe", L"demo32.exe"}, {"lib64.dll", L"demo64.dll"}};
  for (const auto& image : images) {
    const std::wstring target = folder + image.name;
    if (fs::GetFileAttributes(target) != fs::INVALID_FILE_ATTRIBUTES) continue;
    std::ifstream in(
        std::filesystem::path(VELTA_SOURCE_ROOT) / "tavsen/tests/data/pe" / image.source,
        std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // A stream that failed to open also yields no bytes, so a missing source and an empty one both
    // end here, before anything is written to the target.
    if (bytes.empty()) return ERROR_FILE_NOT_FOUND;
    if (DWORD rc = fs::WriteFileBytes(target, bytes.data(), bytes.size()); rc != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::hostctl
