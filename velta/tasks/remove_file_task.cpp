/*
 * Deletes files named by path, or found by hash in a folder, and accounts for each one handled.
 * Work checks the sources and sends files to RemoveOne, directly or through Walk; RemoveOne
 * appends a result line and notes skips and failures in the task's flags. With several sources
 * these flags decide the final state, with a single one the returned codes do. CommitState turns
 * the lines into events, so they must be complete before the state is committed.
 */
#include "velta/tasks/remove_file_task.h"

#include <exception>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/recursive_file_iterator.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/wow64.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/sco_verifier.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kRemoveSource = "velta/removefiletask";

[[noreturn]] void SchemaViolation(const char* text) {
  ThrowSchemaViolation(text, kRemoveSource, __LINE__);
}

std::string DeleteErrorText(DWORD code) {
  return "0x" + std::to_string(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

RemoveFileTask::RemoveFileTask(const TaskCreation& creation) : TaskImpl(creation) {}

Settings::RemoveFileResult& RemoveFileTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::RemoveFileResult>>().GetResult();
}

void RemoveFileTask::Run() {
  RunFrame([this] { Work(); }, {L"files deleted", L"failed to delete a file"},
           [this](std::exception_ptr error) {
             // Handles ProductError alone, translating its code to a Win32 one. For other types
             // the answer is false, and the run frame deals with them.
             try {
               std::rethrow_exception(error);
             } catch (const ProductError& e) {
               CommitFailure(e, ProductErrorToWin32(e.code()), L"failed to delete a file");
               return true;
             } catch (...) {
               return false;
             }
           });
}

void RemoveFileTask::Work() {
  const Settings::RemoveFileSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::RemoveFileSettings>>().GetSettings();
  // Kept in a member because RemoveOne reads it for every file.
  check_sco_ = settings.CheckScoObjects;
  TaskLog(500, std::to_string(settings.SourceInfo.size()) + " source(s) to delete, check SCO = " +
                   (check_sco_ ? "true" : "false") + ", " + Ids());
  if (settings.SourceInfo.empty()) SchemaViolation("task's schema violation: no path specified");
  // All paths are checked before the first delete, so a bad third path stops the task while the
  // first two files are still there.
  for (const auto& source : settings.SourceInfo) CheckTaskPath(source->Path);

  if (settings.SourceInfo.size() >= 2) {
    if (GetCategory() == kGroupLocalCategory)
      SchemaViolation("task's schema violation: more than one path specified");
    for (const auto& entry : settings.SourceInfo) {
      const Settings::RemoveFileSource& source = *entry;
      const std::wstring path = winapi::to_long_path(source.Path);
      const DWORD attributes = winapi::get_file_attributes(path);
      if (IsFolderAttributes(attributes)) {
        // MatchHash accepts every file when the hash is empty, so without this check a folder
        // source would lose all its files.
        if (source.Hash.empty()) SchemaViolation("file hash is required");
        TaskLog(500, "Enumerating files: path = " + LogText(path) + " recursive = " +
                         (source.UseSubfolders ? "true" : "false") + ", " + Ids());
        // The returned code is not needed here: with several sources the outcome is read from
        // failed_ and skipped_ after the loop.
        Walk(path, source.UseSubfolders,
             [&](const std::wstring& file) { RemoveOne(file, source.Hash, source.Frequency); });
      } else {
        RemoveOne(path, source.Hash, source.Frequency);
      }
      ThrowIfCanceled();
    }
    // A failure outweighs a skip. One file deleted and one skipped gives state 9 with the text
    // about skipping; one failed delete among them gives state 8 with error 774.
    if (failed_)
      CommitState(8, 774, L"one or more files have not deleted");
    else
      CommitState(9, 0, skipped_ ? L"one or more files have skipped" : L"files deleted");
    return;
  }

  const Settings::RemoveFileSource& source = **settings.SourceInfo.begin();
  const std::wstring path = winapi::to_long_path(source.Path);
  const DWORD attributes = winapi::get_file_attributes(path);
  if (IsFolderAttributes(attributes)) {
    if (GetCategory() == kGroupLocalCategory)
      SchemaViolation("task's schema violation: directory path specified");
    if (source.Hash.empty()) SchemaViolation("file hash is required");
    TaskLog(500, "Enumerating files: path = " + LogText(path) +
                     " recursive = " + (source.UseSubfolders ? "true" : "false") + ", " + Ids());
    bool found = false;
    // One file deleted, or registered for deletion at restart, is enough for success. Files with
    // another hash return ERROR_NOT_FOUND and do not count.
    Walk(path, source.UseSubfolders, [&](const std::wstring& file) {
      if (RemoveOne(file, source.Hash, source.Frequency) == 0) found = true;
    });
    if (found)
      CommitState(9, 0, L"file(s) deleted");
    else
      CommitState(8, ERROR_NOT_FOUND, L"file(s) not found");
    return;
  }
  // For a single file its own code becomes the task's error, so a hash mismatch fails the task
  // with 1168, whereas among several sources it only counts as a skip.
  const std::uint32_t code = RemoveOne(path, source.Hash, source.Frequency);
  if (code == 0)
    CommitState(9, 0, L"file deleted");
  else
    CommitState(8, code, L"failed to delete a file");
}

template <class Each>
void RemoveFileTask::Walk(const std::wstring& folder, bool recursive, Each&& each) {
  if (!recursive) {
    winapi::wow64_fs_redirection_guard redirection;
    for (winapi::find_file_iterator it(folder); !it.end(); it.next()) {
      // Subfolders are passed over, so `each` gets files only.
      if (IsFolderAttributes(it->dwFileAttributes)) continue;
      each(it.full_path());
      ThrowIfCanceled();
    }
    return;
  }
  // A delete walk stays inside the folder: a link or mount point below it is
  // not entered, so a junction cannot point the task at files elsewhere.
  winapi::wow64_fs_redirection_guard redirection;
  for (winapi::recursive_file_iterator it(folder, winapi::recursive_file_iterator::links::skip);
       !it.end(); it.next()) {
    // Tested before the folder attribute, so that a link to a folder is logged and not silently
    // passed over as a folder.
    if (it.is_link()) {
      TaskLog(500, "Link skipped, path = " + LogText(it.full_path()) + ", " + Ids());
      continue;
    }
    if (IsFolderAttributes(it.data().dwFileAttributes)) continue;
    each(it.full_path());
    ThrowIfCanceled();
  }
}

bool RemoveFileTask::MatchHash(const std::wstring& file, const std::wstring& hash,
                               std::int32_t algorithm) {
  // An empty hash means the path alone names the file, which is then not read at all. Work lets
  // this happen only for sources that are not folders.
  if (hash.empty()) return true;
  const std::wstring actual = FileHash(file, algorithm);
  TaskLog(500,
          "Matching file: name = " + LogText(file) + ", hash = " + LogText(actual) + ", " + Ids());
  return SameHash(actual, hash);
}

// Goes from the hash to the critical check, the backup and the delete, so a file that is skipped
// is neither backed up nor touched.
std::uint32_t RemoveFileTask::RemoveOne(const std::wstring& file, const std::wstring& hash,
                                        std::int32_t algorithm) {
  // Every way out returns through this helper, so each file handled leaves exactly one line, and
  // the code returned is the one recorded.
  auto line = [&](std::uint32_t code, bool on_reboot) {
    Result().Results.push_back(std::make_shared<Settings::RemoveFileResult::Result>(
        Settings::RemoveFileResult::Result{code, file, on_reboot}));
    return code;
  };
  if (!MatchHash(file, hash, algorithm)) {
    skipped_ = true;
    TaskLog(500, "File skipped, path = " + LogText(file) + ", " + Ids());
    return line(ERROR_NOT_FOUND, false);
  }
  if (check_sco_) {
    if (auto* sco = Services().GetScoVerifier();
        sco != nullptr && sco->CheckFile(kScoAskComponent, ScoFile{file, {}}) == kScoCritical) {
      skipped_ = true;
      TaskLog(300, "File is considered critical, skipped, path = " + LogText(file) + ", " + Ids());
      return line(kScoObjectSkipped, false);
    }
  }
  // A failed backup does not keep the file: the delete goes ahead.
  try {
    std::wstring user;
    // A failed name lookup leaves the user empty, and the backup is still tried.
    try {
      user = winapi::get_user_name();
    } catch (const std::exception&) {
    }
    Services().GetBackupStorage().Add(user, file);
  } catch (const std::exception& e) {
    TaskLog(500, std::string("Failed to backup file: ") + e.what() + ", " + Ids());
  }
  DWORD error = 0;
  {
    winapi::wow64_fs_redirection_guard redirection;
    error = platform::fs::DeleteFile(file);
  }
  if (error == ERROR_SUCCESS) {
    TaskLog(400, "File deleted, path = " + LogText(file) + ", " + Ids());
    return line(0, false);
  }
  // Only these two errors are worth a second try at restart; any other goes straight to the
  // failure below.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    TaskLog(300, "Unable to delete a file, path = " + LogText(file) +
                     ", error = " + DeleteErrorText(error) + ", " + Ids());
    if (winapi::try_delete_native_file_on_reboot(file)) {
      TaskLog(400, "File registered to be deleted when the system restarts, path = " +
                       LogText(file) + ", " + Ids());
      // Code 0 makes the file count as deleted for the task's state; only the flag in its line
      // tells that it is still there until the restart.
      return line(0, true);
    }
    // From here the error reported is that of the failed registration, no longer that of the
    // delete.
    error = platform::GetLastError();
  }
  failed_ = true;
  TaskLog(200, "Failed to delete a file, path = " + LogText(file) +
                   ", error = " + DeleteErrorText(error) + ", " + Ids());
  return line(error, false);
}

void RemoveFileTask::CommitState(std::int32_t state, std::uint32_t error,
                                 const std::wstring& comment) {
  CommitStateWithObjectEvents(
      [this] {
        auto& events = Services().GetTaskAuditEvents();
        for (const auto& line : Result().Results) {
          const auto& r = *line;
          const ObjectRecord record{r.FileName, r.ErrorCode};
          // Tested first because a skip also has a non-zero code. It gives two events, skipped and
          // not removed, where every other line gives one.
          if (r.ErrorCode == kScoObjectSkipped) {
            events.WriteObjectRemovingSkipped(record);
            events.WriteObjectNotRemoved(record);
          } else if (r.ErrorCode != 0) {
            // Hash mismatches come here too. Lines with code 0, code 0 with the restart flag, and
            // 1168 give removed, need reboot and not removed.
            events.WriteObjectNotRemoved(record);
          } else if (r.DeleteOnReboot) {
            events.WriteObjectNeedReboot(ObjectRecord{r.FileName, 0});
          } else {
            events.WriteObjectRemoved(ObjectRecord{r.FileName, 0});
          }
        }
      },
      state, error, comment);
}

}  // namespace VELTA::BL
