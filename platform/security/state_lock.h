// An exclusive lock on one table file of the security layer under the host
// root, held across a read-modify-write so that two processes changing the
// table at once both keep their change.
#pragma once

#include <filesystem>

namespace platform::security {

class StateFileLock {
 public:
  // Locks "<table>.lock" beside the table, making the table's folder
  // owner-only when it is missing. Without a lock file (no host root) the
  // lock is a no-op, as the table cannot be written either.
  explicit StateFileLock(const std::filesystem::path& table);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace platform::security
