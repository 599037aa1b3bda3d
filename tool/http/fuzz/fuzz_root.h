// The fuzz targets' own host root, with a folder for temporary body files.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/host_root.h"
#include "platform/base/process_info.h"
#include "platform/fs/file.h"
#include "tool/http/body_store.h"

namespace http::fuzzing {

inline void UseOwnHostRoot(const char* name) {
  static const bool done = [name] {
    const auto root = std::filesystem::temp_directory_path() /
                      (std::string(name) + "-" + std::to_string(platform::GetCurrentProcessId()));
    std::filesystem::create_directories(root / "c");
    platform::SetHostRoot(root);
    platform::fs::CreateDirectories(L"C:\\temp\\");
    set_storage_settings({2, L"C:\\temp\\"});
    return true;
  }();
  (void)done;
}

}  // namespace http::fuzzing
