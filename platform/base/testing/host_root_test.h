// Test support: each test gets its own host root and a clean platform state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace platform::testing {

// Makes a fresh temporary host root, points the platform (and child processes,
// through VELTA_HOST_ROOT) at it, and removes it afterwards. The OS identity,
// clock and environment block are reset on both ends.
class ScopedHostRoot {
 public:
  ScopedHostRoot();
  ~ScopedHostRoot();
  ScopedHostRoot(const ScopedHostRoot&) = delete;
  ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string previous_env_;
  bool had_env_ = false;
};

class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& host_root() const { return scoped_->path(); }
  std::filesystem::path drive_c() const { return host_root() / "c"; }

 private:
  std::unique_ptr<ScopedHostRoot> scoped_;
};

}  // namespace platform::testing
