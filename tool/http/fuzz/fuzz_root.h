// The fuzz targets' own host root, with a folder for temporary body files.
#pragma once

#include <string>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "tool/http/body_store.h"

namespace http::fuzzing {

inline void UseOwnHostRoot(const char* name) {
  static const bool done = [name] {
    platform::testing::UseProcessHostRoot(std::string(name) + "-");
    platform::fs::CreateDirectories(L"C:\\temp\\");
    set_storage_settings({2, L"C:\\temp\\"});
    return true;
  }();
  (void)done;
}

}  // namespace http::fuzzing
