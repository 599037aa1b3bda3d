/*
 * Moves files into and out of the quarantine store as tasks, each ending in a committed state: 9
 * with error 0 on success, 8 with an error code on failure. Every Run passes its work and a
 * success and a failure text to a run frame, with HandleStoreError to turn a QB::Error into a
 * failed state. Adding settles on one file, verifies it, stores it and only then may delete the
 * original; restoring reads the stored object first, because its path decides between a local and
 * a network restore. The thread's identity matters throughout: the store is called as the service,
 * while network copies are made under the task's own account.
 */
#include "velta/tasks/quarantine_tasks.h"

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "qb/qb_error.h"
#include "qb/qbapi.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/wow64.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/sco_verifier.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kAddSource = "velta/quarantineaddtask";
constexpr const char* kRestoreSource = "velta/quarantinerestoretask";
const char* Flag(bool value) {
  return value ? "true" : "false";
}

[[noreturn]] void AddSchemaViolation(const char* text) {
  ThrowSchemaViolation(text, kAddSource, __LINE__);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
// undefined. A high half of 1 and a low half of 5 give 4294967301.
std::uint64_t Ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The name serves log lines only, so a failed lookup gives an empty name and does not fail the
// task.
std::wstring CurrentUser() {
  try {
    return winapi::get_user_name();
  } catch (const std::exception&) {
    return std::wstring();
  }
}

// The id a delete or restore names: OUID, or the object of UUID when it is -1.
std::int64_t ObjectId(QBStorage& storage, std::int64_t ouid, const std::wstring& uuid) {
  // An OUID of 42 is returned as it is, without a store call and without looking at the uuid. With
  // -1 the uuid is checked before it reaches the store, and a store error from the lookup goes on
  // to the caller.
  if (ouid != -1) return ouid;
  CheckTaskUuid(uuid);
  return storage.GetRowByUuid(uuid).id;
}

// A restore target, and each folder on its way, must not be a link: the
// service writes it with its own rights.
void CheckNoLinkOnTheWay(const std::wstring& target) {
  for (std::size_t i = 3; i <= target.size(); ++i) {
    if (i != target.size() && target[i] != L'\\') continue;
    const DWORD attributes = platform::fs::GetFileAttributes(target.substr(0, i));
    // A part that does not exist yet is passed over, so a restore to a new file or into a new
    // folder is not refused.
    if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) continue;
    if (attributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT)
      throw error::win32exception(ERROR_INVALID_PARAMETER, kRestoreSource, __LINE__,
                                  "restore target behind a link: " + LogText(target));
  }
}

// Without a verifier the answer is false: an add then goes on, and a restore may replace the file.
bool IsCritical(ResponseTaskServices& services, const std::wstring& file) {
  auto* sco = services.GetScoVerifier();
  return sco != nullptr && sco->CheckFile(kScoAskComponent, ScoFile{file, {}}) == kScoCritical;
}

}  // namespace

std::uint32_t QBErrorToWin32(std::int32_t code) {
  if (code == 317) return ERROR_NOT_FOUND;
  if (code == 320) return ERROR_ALREADY_EXISTS;
  return 1287;
}

template <std::int32_t Code>
bool QuarantineTask<Code>::HandleStoreError(std::exception_ptr error) {
  // Rethrowing is how the type of a stored exception is learned. Any other type is swallowed here
  // and answered with false, which leaves the error to the run frame.
  try {
    std::rethrow_exception(error);
  } catch (const QB::Error& e) {
    TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + this->Ids());
    this->SetBackTrace(e.FullDescription());
    // CommitState is virtual, so for the add task this lands in its own override. Store code 317,
    // for example, ends as state 8 with error 1168.
    this->CommitState(8, QBErrorToWin32(e.qb_code()), L"quarantine internal error");
    return true;
  } catch (...) {
    return false;
  }
}

// The member's body is in this source file, so each task id needs its instantiation here; a
// further quarantine task without one would not link.
template class QuarantineTask<0x1002>;
template class QuarantineTask<0x1003>;
template class QuarantineTask<0x100B>;
template class QuarantineTask<0x100D>;

// The add task.

void QuarantineAddTask::Run() {
  RunFrame([this] { Work(); }, {L"file quarantined", L"failed to quarantine file"},
           [this](std::exception_ptr e) { return HandleStoreError(e); });
}

void QuarantineAddTask::CommitState(std::int32_t state, std::uint32_t error,
                                    const std::wstring& comment) {
  // Only the skip of a critical object takes the second way, which supplies its own event writer.
  // Every other outcome goes straight to the base class.
  if (error != kScoObjectSkipped) {
    Task::CommitState(state, error, comment);
    return;
  }
  CommitStateWithEvents(
      [this] {
        const auto& result =
            ResultHolderAs<Settings::TaskResultHolder<Settings::QuarantineAddResult>>().GetResult();
        // A skipped file never entered the store and has no id, so -1 stands in its place, which
        // becomes the largest unsigned 64-bit value. The name comes from the result and must be
        // there before the commit.
        Services().GetQuarantineEvents().WriteQuarantineObjectSkipped(QuarantineFailureRecord{
            result.Name, static_cast<std::uint64_t>(-1), 15, kScoObjectSkipped});
      },
      state, error, comment);
}

// Settles the target, then runs the checks, the store call, the result and the optional delete in
// that order. A mismatch or a critical file commits its state and returns early, before the store
// is touched; other failures leave as exceptions for the run frame.
void QuarantineAddTask::Work() {
  const Settings::QuarantineAddSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::QuarantineAddSettings>>()
          .GetSettings();
  auto& result =
      ResultHolderAs<Settings::TaskResultHolder<Settings::QuarantineAddResult>>().GetResult();
  const auto algorithm = static_cast<std::int32_t>(settings.HashAlgorithm);
  CheckTaskPath(settings.Path);
  std::wstring target = winapi::to_long_path(settings.Path);
  const DWORD attributes = winapi::get_file_attributes(target);
  if (IsFolderAttributes(attributes)) {
    // A task of the local category may name only a file. Other categories may name a folder, but
    // then the hash is what picks the file, so it cannot be empty.
    if (GetCategory() == kGroupLocalCategory)
      AddSchemaViolation("task's schema violation: directory path specified");
    if (settings.Hash.empty()) AddSchemaViolation("file hash is required");
    TaskLog(500, "Enumerating files: path = " + LogText(target) + ", " + Ids());
    std::wstring found;
    {
      winapi::wow64_fs_redirection_guard redirection;
      // The first match ends the loop: if the second of three files has the hash, the third is
      // never read. Subfolders are passed over by the attribute test.
      for (winapi::find_file_iterator it(target); !it.end() && found.empty(); it.next()) {
        if (!IsFolderAttributes(it->dwFileAttributes)) {
          const std::wstring hash = FileHash(it.full_path(), algorithm);
          TaskLog(500, "Matching file: name = " + LogText(it.full_path()) +
                           ", hash = " + LogText(hash) + ", " + Ids());
          if (SameHash(hash, settings.Hash)) found = it.full_path();
        }
        // Hashing a large folder can take long, so a cancellation is noticed after every entry.
        ThrowIfCanceled();
      }
    }
    if (found.empty()) {
      CommitState(8, ERROR_NOT_FOUND, L"file not found");
      return;
    }
    target = found;
  } else if (!settings.Hash.empty()) {
    // For a file named by path the hash is optional and acts as a guard: if the content has
    // changed since the task was made, the file is left alone.
    const std::wstring hash = FileHash(target, algorithm);
    TaskLog(500, "File hash: " + LogText(hash) + ", " + Ids());
    if (!SameHash(hash, settings.Hash)) {
      CommitState(8, ERROR_NOT_FOUND, L"file hash does not match");
      return;
    }
  }
  // Asks about the path as the settings give it, not its long form. A file found in a folder lies
  // under that path, so the answer holds for it too.
  const bool network = IsNetworkPath(settings.Path);
  if (!network && settings.CheckScoObjects && IsCritical(Services(), target)) {
    TaskLog(500, "Object was skipped be: " + LogText(target) + ", network = false, " + Ids());
    // The name is stored before the commit because CommitState reads it from the result for the
    // skip event.
    result.Name = target;
    SetBackTrace("file is system critical object");
    CommitState(8, kScoObjectSkipped, L"quarantine sco object");
    return;
  }
  TaskLog(500, "Object being quarantined: " + LogText(target) + ", network = " + Flag(network) +
                   ", " + Ids());
  // The store copies as the service: it must never read for a 'Run As'
  // account what that account itself cannot read.
  if (HasRunAsToken()) {
    // Only the success of the open counts; nothing is read through this handle, and it is closed
    // at the end of the block, before the store is called. Sharing everything lets the open
    // succeed on a file that others are using.
    DWORD error = 0;
    platform::fs::File readable =
        platform::fs::File::Open(target, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_ALL,
                                 platform::fs::OPEN_EXISTING, 0, &error);
    if (!readable)
      throw error::win32exception(error, kAddSource, __LINE__, "cannot open file for reading");
  }
  QBStorage& storage = Services().GetQuarantineStorage();
  qb::object object;
  if (!network) {
    // The service identity lasts for this block only, so the delete of the original further down
    // does not run under it.
    QB::Unimpersonated service;
    winapi::wow64_fs_redirection_guard redirection;
    object = storage.Add(GetAccount(), target);
  } else {
    TaskLog(500, "Retrieving attributes: " + LogText(target) + ", " + Ids());
    // Attributes and times are read from the original, since the store gets its content from a
    // local copy that has a creation time of its own.
    const DWORD file_attributes = winapi::get_file_attributes(target);
    TaskLog(500, "Obtaining file time: " + LogText(target) + ", " + Ids());
    FILETIME created, accessed, written;
    {
      HANDLE file = platform::fs::CreateFileW(target, platform::fs::GENERIC_READ,
                                              platform::fs::FILE_SHARE_ALL, nullptr,
                                              platform::fs::OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE || file == nullptr)
        throw error::win32exception(platform::GetLastError(), kAddSource, __LINE__,
                                    "cannot open file to retrieve the file time");
      const BOOL got = platform::fs::GetFileTime(file, &created, &accessed, &written);
      // The error is saved before CloseHandle, which may overwrite the thread's last error.
      const DWORD error = platform::GetLastError();
      platform::CloseHandle(file);
      if (!got)
        throw error::win32exception(error, kAddSource, __LINE__,
                                    "cannot retrieve the date and time that a file or directory "
                                    "was created, last accessed, and last modified");
    }
    // The local copy goes on every way out, also when the store call throws.
    TemporaryFileGuard temp(MakeQuarantineTempPath());
    TaskLog(500, "Copying file to: " + LogText(temp.path()) + ", " + Ids());
    // Copied before the switch to the service identity, because the service account may have no
    // rights on the share. Only the store call below needs the service.
    winapi::copy_file(target, temp.path());
    {
      QB::Unimpersonated service;
      object = storage.AddNetworkObject(GetAccount(), target, temp.path(), file_attributes,
                                        Ticks(created), Ticks(accessed), Ticks(written));
    }
    TaskLog(500, "Deleting temporary file: " + LogText(temp.path()) + ", " + Ids());
    winapi::delete_file(temp.path());
    // Released only once the delete has returned; if the delete throws, the guard still holds the
    // path.
    temp.Release();
  }
  // Filled in before the original is deleted, so the result names the stored object even when that
  // delete fails.
  result.Ouid = object.id;
  result.Uuid = object.uuid;
  result.Name = object.name;
  result.Path = object.path;
  result.Size = object.size;
  result.DeleteOnReboot = false;
  if (settings.Remove) {
    const DWORD error = platform::fs::DeleteFile(target);
    if (error == ERROR_SUCCESS) {
      // Three outcomes: gone now, in use and so registered for deletion at the next restart, or
      // any other error, which fails the task. Only the second sets DeleteOnReboot.
      TaskLog(500, "Initial object deleted., " + Ids());
    } else if (error == ERROR_SHARING_VIOLATION) {
      winapi::delete_native_file_on_reboot(target);
      result.DeleteOnReboot = true;
      TaskLog(500, "Initial object going to be deleted on reboot., " + Ids());
    } else {
      throw error::win32exception(error, kAddSource, __LINE__, "cannot delete a file");
    }
  }
  CommitState(9, 0, L"file quarantined");
}

// The restore task.

void QuarantineRestoreTask::Run() {
  // The whole run acts as the service; the network copy alone as the task's
  // 'Run As' account.
  QB::Unimpersonated service;
  TaskLog(500, "User associated with the current thread: " + LogText(CurrentUser()) + ", " + Ids());
  TaskLog(500, "Running task: " + LogText(GetName()) + ", as = " + LogText(CurrentUser()) + ", " +
                   Ids());
  RunHandled([this] { Work(); }, {L"object restored", L"failed to restore object from quarantine"},
             [this](std::exception_ptr e) { return HandleStoreError(e); });
}

void QuarantineRestoreTask::Work() {
  const Settings::QuarantineRestoreSettings settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::QuarantineRestoreSettings>>()
          .GetSettings();
  QBStorage& storage = Services().GetQuarantineStorage();
  // Resolved to an id once; the steps below use that id and not the uuid.
  const std::int64_t id = ObjectId(storage, settings.OUID, settings.UUID);
  qb::object object;
  try {
    object = storage.GetRowById(id);
  } catch (const QB::Error& e) {
    // The object is read before the store's restore, which would have told
    // of a missing one: the run tells it the same way (35, no name).
    Services().GetQuarantineEvents().WriteQuarantineObjectNotRestored(QuarantineFailureRecord{
        std::wstring(), static_cast<std::uint64_t>(id), QBErrorReason(e.qb_code()), e.qb_code()});
    // Goes on to HandleStoreError, which commits the failed state; the event above is written in
    // addition to that.
    throw;
  }
  // Joined without a separator, so the stored path has to end in one.
  const std::wstring source = object.path + object.name;
  const bool network = IsNetworkPath(source);
  TaskLog(500, "Object being restored: path = " + LogText(source) + ", network = " + Flag(network) +
                   ", " + Ids());
  // A network object goes back to where it came from: the path, action and location of the
  // settings are used for local objects only.
  const std::wstring restored =
      network ? RestoreToNetworkPath(id, source)
              : RestoreLocal(id, settings.Path, static_cast<std::int32_t>(settings.Action),
                             static_cast<std::int32_t>(settings.RestoreLocation));
  ResultHolderAs<Settings::TaskResultHolder<Settings::QuarantineRestoreResult>>()
      .GetResult()
      .Restored = restored;
  CommitState(9, 0, L"object restored");
}

std::wstring QuarantineRestoreTask::RestoreLocal(std::int64_t id, const std::wstring& path,
                                                 std::int32_t action, std::int32_t location) {
  QBStorage& storage = Services().GetQuarantineStorage();
  // The service writes where the task says: the target is resolved and
  // checked before anything is written.
  if (location == QB::kCallerFolder || location == QB::kCallerPath) CheckTaskPath(path);
  // Resolving and restoring take the same id, path, action and location, so the checks in between
  // look at the place the restore is asked to write to. Keep both argument lists alike.
  const std::wstring target = storage.ResolveRestorePath(id, path, action, location);
  CheckNoLinkOnTheWay(target);
  // Only a replace of an existing file can overwrite a critical one, so the verifier is not asked
  // in other cases.
  if (action == QB::kReplace && platform::fs::PathExists(target) && IsCritical(Services(), target))
    throw error::win32exception(kScoObjectSkipped, kRestoreSource, __LINE__,
                                "restore target is a system critical object: " + LogText(target));
  winapi::wow64_fs_redirection_guard redirection;
  return storage.Restore(id, path, action, location, false);
}

std::wstring QuarantineRestoreTask::RestoreToNetworkPath(std::int64_t id,
                                                         const std::wstring& source) {
  // Works in two steps because two identities are needed: the store writes a local file as the
  // service, then the 'Run As' account copies it to the share.
  TemporaryFileGuard temp(MakeQuarantineTempPath());
  TaskLog(500, "Restoring to: " + LogText(temp.path()) + ", " + Ids());
  Services().GetQuarantineStorage().Restore(id, temp.path(), QB::kReplace, QB::kCallerPath, false);
  {
    winapi::impersonation_guard impersonation;
    // The logon comes before the token test, so that a token it yields is found there. With no
    // token the copy is made as the service.
    if (HasRunAsCredential()) LogonRunAsUser();
    if (HasRunAsToken()) {
      TaskLog(500, "Running task: " + LogText(GetName()) + ", as = " + LogText(GetAccount()) +
                       ", " + Ids());
      impersonation.impersonate(*GetRunAsToken());
    }
    TaskLog(500, "Copying file to: " + LogText(source) + ", " + Ids());
    winapi::copy_file(temp.path(), source);
  }
  TaskLog(500, "Deleting temporary file: " + LogText(temp.path()) + ", " + Ids());
  // The object is already back in place here, so a failed delete is only logged. The guard is then
  // not released and still covers the file.
  if (platform::fs::DeleteFile(temp.path()) == ERROR_SUCCESS) {
    temp.Release();
  } else {
    TaskLog(300, "Failed to delete temporary file: " + std::to_string(platform::GetLastError()) +
                     ", path = " + LogText(temp.path()) + ", " + Ids());
  }
  return source;
}

// The delete task.

void QuarantineDeleteTask::Run() {
  TaskLog(500, "Running task: " + LogText(GetName()) + ", " + Ids());
  RunHandled(
      [this] {
        const Settings::QuarantineDeleteSettings settings =
            SettingsHolderAs<Settings::TaskSettingsHolder<Settings::QuarantineDeleteSettings>>()
                .GetSettings();
        QBStorage& storage = Services().GetQuarantineStorage();
        // A store error from the uuid lookup or from the removal itself ends in HandleStoreError.
        storage.Remove(ObjectId(storage, settings.OUID, settings.UUID));
        CommitState(9, 0, L"object deleted");
      },
      {L"object deleted", L"failed to delete object from quarantine"},
      [this](std::exception_ptr e) { return HandleStoreError(e); });
}

// The get task.

void QuarantineGetTask::Run() {
  TaskLog(500, "Running task: " + LogText(GetName()) + ", " + Ids());
  RunHandled(
      [this] {
        const Settings::QuarantineGetSettings settings =
            SettingsHolderAs<Settings::TaskSettingsHolder<Settings::QuarantineGetSettings>>()
                .GetSettings();
        CheckTaskUuid(settings.UUID);
        QBStorage& storage = Services().GetQuarantineStorage();
        const qb::object object = storage.GetRowByUuid(settings.UUID);
        const std::wstring folder = GetTasksFolder();
        winapi::create_directories(folder);
        // The unique name keeps files retrieved earlier from being replaced. It is appended
        // directly, so the tasks folder has to end in a separator.
        const std::wstring written = storage.Restore(object.id, folder + winapi::make_unique_name(),
                                                     QB::kReplace, QB::kCallerPath, false);
        auto& result =
            ResultHolderAs<Settings::TaskResultHolder<Settings::QuarantineGetResult>>().GetResult();
        result.Path = written;
        // The written file has a generated name, so the uuid and the original name go back with it
        // to tell what it is.
        result.UUID = object.uuid;
        result.Name = object.name;
        CommitState(9, 0, L"file retrieved");
      },
      {L"file retrieved", L"failed to retrieve a file from quarantine"},
      [this](std::exception_ptr e) { return HandleStoreError(e); });
}

}  // namespace VELTA::BL
