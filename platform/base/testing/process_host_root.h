// A host root of the process's own, for fuzz targets and benchmarks, which run
// without a test fixture. The first call makes it under the temporary folder,
// named by the prefix and the process id, points the platform and child
// processes (through VELTA_HOST_ROOT) at it, and has it removed when the
// process exits normally; a crash leaves it for a look. Later calls return
// the same root, whatever their prefix.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/host_root.h"

namespace platform::testing {

namespace process_host_root_detail {

struct Owned {
  std::filesystem::path root;
  pid_t owner = 0;
};

inline Owned& Current() {
  static Owned owned;
  return owned;
}

// A forked child that exits through exit() runs this too: only the process
// that made the root removes it.
inline void RemoveAtExit() {
  const Owned& owned = Current();
  if (owned.owner != ::getpid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(owned.root, ignored);
}

}  // namespace process_host_root_detail

inline const std::filesystem::path& UseProcessHostRoot(const std::string& prefix) {
  using namespace process_host_root_detail;
  static const bool made = [&prefix] {
    Owned& owned = Current();
    owned.root = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    // A root left by a crashed process that had the same id.
    std::filesystem::remove_all(owned.root);
    std::filesystem::create_directories(owned.root / "c");
    owned.owner = ::getpid();
    // Registered after `Current()`'s object is made, so it runs before that
    // object is destroyed.
    std::atexit(RemoveAtExit);
    ::setenv("VELTA_HOST_ROOT", owned.root.c_str(), 1);
    SetHostRoot(owned.root);
    return true;
  }();
  (void)made;
  return Current().root;
}

}  // namespace platform::testing
