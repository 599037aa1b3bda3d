// Test support: the permission bits of a state file or folder, which tests compare with
// the owner-only modes the platform promises.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace platform::testing {

// The bits of the entry itself (a link is not followed); a missing entry fails the test and
// reads as 0.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no entry " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace platform::testing
