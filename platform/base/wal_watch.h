// Whether anyone committed to an SQLite database in write-ahead-log mode
// since a moment, told without a read of the database: the header of the
// log's index (the "-shm" file every connection of every process shares)
// changes with every committed transaction, a restart of the log included.
// The index is read through the connection's own mapping of it: a second
// descriptor of the file, once closed, would release the connection's locks
// on it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace platform {

class WalCommitWatch {
 public:
  // The index header as it stood at a moment; an empty mark matches nothing.
  struct Mark {
    std::uint8_t header[48] = {};
    bool taken = false;
    friend bool operator==(const Mark&, const Mark&) = default;
  };

  // Finds the connection's mapping of the index, which it keeps from its
  // first read through the log to its close: call after that read, and
  // again after a failure. False when there is none.
  bool Map(sqlite3* db) {
    if (index_ != nullptr) return true;
    sqlite3_file* file = nullptr;
    if (db == nullptr ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr)
      return false;
    void volatile* region = nullptr;
    // The index's first region (32 KiB), without making one.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr)
      return false;
    index_ = static_cast<const volatile std::uint8_t*>(region);
    return true;
  }

  // The header now; empty before Map succeeded. Take it before a read: a
  // commit after it shows as a change.
  Mark Take() const {
    Mark mark;
    if (index_ == nullptr) return mark;
    for (std::size_t i = 0; i < sizeof(mark.header); ++i) mark.header[i] = index_[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    mark.taken = true;
    return mark;
  }

 private:
  const volatile std::uint8_t* index_ = nullptr;
};

}  // namespace platform
