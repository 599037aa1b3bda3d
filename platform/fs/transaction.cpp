/*
 * Keeps each transaction as a kernel object behind a handle and serves two kinds of request.
 * Deletions and folder removals are only checked and queued, while attribute changes and copies
 * reach the disk at once and leave an undo entry. Each request on a handle takes the transaction's
 * mutex and then asks Usable before it reads or changes the shared lists. Commit works through the
 * queue in request order, moving files and links aside by rename so that a later failure can still
 * put them back.
 */
#include "platform/fs/transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

// Sets the last error on success too, so the returned code and the last error agree on each path.
DWORD TxDone(DWORD code) {
  SetLastError(code);
  return code;
}

enum class State { kActive, kCommitted, kRolledBack };

struct Operation {
  bool directory;
  std::filesystem::path host;
  // Used only to recreate a removed folder when a commit fails; files and links are renamed back
  // and keep their own mode.
  mode_t mode = 0755;
};

class Transaction : public KernelObject {
 public:
  std::mutex mutex;
  State state = State::kActive;
  std::vector<Operation> operations;
  // Host paths queued for removal. They are still on disk until commit, so requests must look here
  // as well as at the file system.
  std::set<std::filesystem::path> removed;
  // The attributes before each change, in order of the changes; one path may appear several times.
  std::vector<std::pair<std::filesystem::path, DWORD>> attribute_undo;
  // Files copied in the transaction, removed when it does not commit.
  std::vector<std::filesystem::path> copied;

  // Under mutex.
  void UndoAttributesLocked() {
    // Newest first, so the oldest value wins: a file changed from A to B to C has the entries A,
    // B, and the undo writes B, then A.
    for (auto it = attribute_undo.rbegin(); it != attribute_undo.rend(); ++it) {
      SetHostFileAttributes(it->first, it->second);
    }
    attribute_undo.clear();
    for (auto it = copied.rbegin(); it != copied.rend(); ++it) DeleteHostFile(*it);
    copied.clear();
  }

  // Queued removals need no undo here, since nothing of them has reached the disk. After a commit
  // or rollback the state is no longer active and this does nothing.
  void OnLastHandleClosed() override {
    std::lock_guard lock(mutex);
    if (state == State::kActive) {
      UndoAttributesLocked();
      state = State::kRolledBack;
    }
  }
};

// Call with the mutex held, as it reads the state. Callers test for null themselves first, because
// taking the lock already dereferences the transaction.
DWORD Usable(const std::shared_ptr<Transaction>& tx) {
  if (!tx) return ERROR_INVALID_HANDLE;
  if (tx->state == State::kCommitted) return ERROR_TRANSACTION_ALREADY_COMMITTED;
  if (tx->state == State::kRolledBack) return ERROR_TRANSACTION_ALREADY_ABORTED;
  return ERROR_SUCCESS;
}

// For a missing a/b/c the answer is "file not found" if a/b is a folder, otherwise "path not
// found".
DWORD MissingCode(const std::filesystem::path& host) {
  std::error_code ec;
  return std::filesystem::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
}

// The process id keeps processes apart and the counter keeps commits within one process apart, as
// in 4711-0 and 4711-1.
std::filesystem::path StageFolder() {
  static std::atomic<unsigned> counter{0};
  return HostRoot() / "ktm" / (std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

}  // namespace

HANDLE CreateTransaction() {
  return InsertHandle(std::make_shared<Transaction>());
}

DWORD DeleteFileTransacted(std::wstring_view path, HANDLE handle) {
  auto tx = ReferenceHandleAs<Transaction>(handle);
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(path, &error);
  if (!host) return TxDone(error);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  struct stat st {};
  // A path already queued counts as missing although it is still on disk. lstat looks at a link
  // itself, so a dangling link can be deleted.
  if (tx->removed.count(*host) || ::lstat(host->c_str(), &st) != 0)
    return TxDone(MissingCode(*host));
  const bool is_link = S_ISLNK(st.st_mode);
  if (!is_link && S_ISDIR(st.st_mode)) return TxDone(ERROR_ACCESS_DENIED);
  if (!is_link) {
    const DWORD attributes = GetHostFileAttributes(*host);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return TxDone(ERROR_ACCESS_DENIED);
    }
    // Checked again at commit, since the file may be opened in between.
    if (DWORD e = CheckShareAccess(*host, DELETE, FILE_SHARE_ALL)) return TxDone(e);
  }
  tx->operations.push_back({false, *host});
  tx->removed.insert(*host);
  return TxDone(ERROR_SUCCESS);
}

DWORD RemoveDirectoryTransacted(std::wstring_view path, HANDLE handle) {
  auto tx = ReferenceHandleAs<Transaction>(handle);
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(path, &error);
  if (!host) return TxDone(error);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  struct stat st {};
  if (tx->removed.count(*host) || ::lstat(host->c_str(), &st) != 0)
    return TxDone(MissingCode(*host));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // is_directory follows the link, so a link to a file or to nothing is refused.
    if (!std::filesystem::is_directory(*host, ec)) return TxDone(ERROR_DIRECTORY);
  } else {
    if (!S_ISDIR(st.st_mode)) return TxDone(ERROR_DIRECTORY);
    // Empty once the entries removed in this transaction are gone.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*host, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!tx->removed.count(it->path())) return TxDone(ERROR_DIR_NOT_EMPTY);
    }
  }
  // The mask drops the file type bits: 040750 becomes 0750.
  tx->operations.push_back({true, *host, st.st_mode & 07777});
  tx->removed.insert(*host);
  return TxDone(ERROR_SUCCESS);
}

DWORD SetFileAttributesTransacted(std::wstring_view path, DWORD attributes, HANDLE handle) {
  auto tx = ReferenceHandleAs<Transaction>(handle);
  DWORD error = ERROR_SUCCESS;
  auto host = TryToHostPath(path, &error);
  if (!host) return TxDone(error);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  if (tx->removed.count(*host)) return TxDone(MissingCode(*host));
  // Read before the change, and recorded only once the change has succeeded, so a failed call
  // leaves no undo entry.
  const DWORD old = GetHostFileAttributes(*host, &error);
  if (old == INVALID_FILE_ATTRIBUTES) return TxDone(error);
  if (DWORD e = SetHostFileAttributes(*host, attributes)) return TxDone(e);
  tx->attribute_undo.emplace_back(*host, old);
  return TxDone(ERROR_SUCCESS);
}

DWORD CopyFileTransacted(std::wstring_view existing, std::wstring_view new_name,
                         bool fail_if_exists, HANDLE handle) {
  auto tx = ReferenceHandleAs<Transaction>(handle);
  DWORD error = ERROR_SUCCESS;
  auto from = TryToHostPath(existing, &error);
  if (!from) return TxDone(error);
  auto to = TryToHostPath(new_name, &error);
  if (!to) return TxDone(error);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  if (tx->removed.count(*from)) return TxDone(MissingCode(*from));
  if (tx->removed.count(*to)) return TxDone(ERROR_ACCESS_DENIED);  // its deletion is pending
  std::error_code ec;
  // Must be asked before the copy, after which the destination exists either way. A destination
  // that was already there is not listed, so the undo does not delete it.
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(*to, ec));
  if (DWORD e = CopyFile(existing, new_name, fail_if_exists)) return TxDone(e);
  if (!existed) tx->copied.push_back(*to);
  return TxDone(ERROR_SUCCESS);
}

DWORD CommitTransaction(HANDLE handle) {
  // Declared first and so destroyed last, after the mutex is released, on every return path.
  const ForgetResolvedPathsAfter forget;
  auto tx = ReferenceHandleAs<Transaction>(handle);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  // Files are first moved aside into a staging folder and folders removed; any
  // failure moves everything back, so the commit is all or nothing.
  const std::filesystem::path stage = StageFolder();
  // A failure here leaves the transaction active with its queue intact, so it can be committed
  // again or rolled back.
  if (!CreateStateFolder(stage.parent_path(), kOwnerOnlyFolderMode) ||
      !CreateStateFolder(stage, kOwnerOnlyFolderMode)) {
    // Say why (a full disk is not a refused access).
    return TxDone(Win32FromErrno(errno, ErrnoContext::kPath));
  }
  std::error_code ec;
  struct Applied {
    const Operation* op;
    // Empty for a folder removed with rmdir, which has to be made anew instead of renamed back.
    std::filesystem::path staged;
  };
  std::vector<Applied> done;
  DWORD failure = ERROR_SUCCESS;
  for (const auto& op : tx->operations) {
    struct stat st {};
    const bool is_link = ::lstat(op.host.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // A link to a folder is moved like a file, because rmdir does not accept links.
    if (!op.directory || is_link) {
      if (!is_link && !op.directory) failure = CheckShareAccess(op.host, DELETE, FILE_SHARE_ALL);
      if (failure) break;
      // Numbers keep files of the same name from different folders apart. Removed folders count
      // too: file, file, folder, file gives 0, 1 and 3.
      const std::filesystem::path staged = stage / std::to_string(done.size());
      if (::rename(op.host.c_str(), staged.c_str()) != 0) {
        failure = Win32FromErrno(errno);
        break;
      }
      done.push_back({&op, staged});
    } else {
      if (::rmdir(op.host.c_str()) != 0) {
        failure = Win32FromErrno(errno, ErrnoContext::kPath);
        break;
      }
      done.push_back({&op, {}});
    }
  }
  if (failure) {
    // In reverse, so that a folder exists again before the files that were in it are moved back.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->staged.empty()) {
        ::mkdir(it->op->host.c_str(), it->op->mode);
      } else {
        ::rename(it->staged.c_str(), it->op->host.c_str());
      }
    }
    std::filesystem::remove_all(stage, ec);
    // Only after the moves back, since a file whose attributes changed may also have been deleted
    // in this transaction. A failed commit ends the transaction.
    tx->UndoAttributesLocked();
    tx->state = State::kRolledBack;
    return TxDone(failure);
  }
  // The staged entries are links or plain files; removing them never follows a link.
  std::filesystem::remove_all(stage, ec);
  // Attribute changes and copies are already on disk, so keeping them only takes dropping their
  // undo entries.
  tx->attribute_undo.clear();
  tx->copied.clear();
  tx->state = State::kCommitted;
  return TxDone(ERROR_SUCCESS);
}

DWORD RollbackTransaction(HANDLE handle) {
  auto tx = ReferenceHandleAs<Transaction>(handle);
  if (!tx) return TxDone(ERROR_INVALID_HANDLE);
  std::lock_guard lock(tx->mutex);
  if (DWORD e = Usable(tx)) return TxDone(e);
  // The queued removals never touched the disk, so forgetting them is enough; only attributes and
  // copies need undoing.
  tx->operations.clear();
  tx->removed.clear();
  tx->UndoAttributesLocked();
  tx->state = State::kRolledBack;
  return TxDone(ERROR_SUCCESS);
}

}  // namespace platform::fs
