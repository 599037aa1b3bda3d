/*
 * Waits in flock until other holders let go of the lock file and releases the lock by closing the
 * descriptor; fd_ stays -1 when nothing was opened.
 */
#include "platform/security/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/base/file_mode.h"
#include "platform/base/host_state.h"

namespace platform::security {

StateFileLock::StateFileLock(const std::filesystem::path& table) {
  if (!CreateStateFolder(table.parent_path(), kOwnerOnlyFolderMode)) return;
  fd_ = OpenWithMode(table.string() + ".lock", O_RDWR | O_CREAT, kOwnerOnlyFileMode);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::security
