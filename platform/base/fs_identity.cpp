/*
 * Keeps one optional identity per thread and applies it in two ways: a scope object switches the
 * kernel's file-system ids when the process is root, and a mode-bit check stands in when it is
 * not.
 */
#include "platform/base/fs_identity.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

namespace {
thread_local std::optional<FsIdentity> t_identity;
}

const std::optional<FsIdentity>& ThreadFsIdentity() {
  return t_identity;
}

void SetThreadFsIdentity(std::optional<FsIdentity> identity) {
  t_identity = std::move(identity);
}

ScopedFsIdentity::ScopedFsIdentity() {
  // Leaves switched_ false, so the destructor restores nothing.
  if (!t_identity || ::geteuid() != 0) return;
  // setfsgid first: once fsuid is no longer 0 the thread may not change it.
  old_gid_ = ::setfsgid(static_cast<gid_t>(t_identity->gid));
  old_uid_ = ::setfsuid(static_cast<uid_t>(t_identity->uid));
  switched_ = true;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (!switched_) return;
  ::setfsuid(static_cast<uid_t>(old_uid_));
  ::setfsgid(static_cast<gid_t>(old_gid_));
}

bool CheckIdentityAccess(std::uint32_t owner, std::uint32_t group, std::uint32_t mode, bool read,
                         bool write) {
  if (!t_identity) return true;
  const FsIdentity& id = *t_identity;
  if (id.uid == 0) return true;
  std::uint32_t bits;
  // The first matching class decides alone: with mode 0640 the owner gets 6 (read and write), a
  // group member 4 (read only) and others 0, and an owner denied here does not fall back to the
  // group bits.
  if (id.uid == owner) {
    bits = (mode >> 6) & 7;
  } else if (id.gid == group ||
             std::find(id.groups.begin(), id.groups.end(), group) != id.groups.end()) {
    bits = (mode >> 3) & 7;
  } else {
    bits = mode & 7;
  }
  if (read && !(bits & 4)) return false;
  if (write && !(bits & 2)) return false;
  return true;
}

}  // namespace platform
