// The identity under which the calling thread reaches files. A thread that
// impersonates another account opens files as that account, as on Windows,
// where the thread token decides every access check. platform/security sets it
// with the thread token; platform/fs applies it to every open.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

struct FsIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
  bool operator==(const FsIdentity&) const = default;
};

// nullopt: the thread uses the process identity.
const std::optional<FsIdentity>& ThreadFsIdentity();
void SetThreadFsIdentity(std::optional<FsIdentity> identity);

// Runs file-system calls of the calling thread under its file-system identity
// while it lives. As root this switches the thread's fsuid and fsgid (they are
// per thread on Linux, unlike the other ids); otherwise the caller must check
// access itself (see CheckIdentityAccess).
class ScopedFsIdentity {
 public:
  ScopedFsIdentity();
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

  // True when the thread's identity had to be switched in the kernel.
  bool switched() const { return switched_; }

 private:
  bool switched_ = false;
  int old_uid_ = -1;
  int old_gid_ = -1;
};

// For a process that cannot switch ids (not root): whether the thread's identity
// may open an existing file with the given read/write wishes, from its owner,
// group and mode bits. True when the thread has no identity of its own.
bool CheckIdentityAccess(std::uint32_t owner, std::uint32_t group, std::uint32_t mode, bool read,
                         bool write);

}  // namespace platform
