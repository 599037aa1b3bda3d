#include "velta/tasks/get_file_task.h"

#include <exception>

#include "platform/base/error.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr const char* kGetFileTaskSource = "velta/getfiletask";
constexpr std::uint32_t kFileNotMatched = 1168;
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kSharingViolation = 32;

std::wstring MakePayloadPath() {
  return winapi::get_temp_path() + winapi::make_unique_name() + L".payload";
}

}  // namespace

GetFileTask::GetFileTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + LogText(GetName()) + ", " + Ids());
}

Settings::GetFileSettings& GetFileTask::GetSettings() const {
  return SettingsHolderAs<Settings::TaskSettingsHolder<Settings::GetFileSettings>>().GetSettings();
}

Settings::GetFileResult& GetFileTask::GetResult() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::GetFileResult>>().GetResult();
}

void GetFileTask::Run() {
  RunFrame([this] { Work(); }, {L"file retrieved", L"failed to retrieve a file"},
           [this](std::exception_ptr error) {
             try {
               std::rethrow_exception(error);
             } catch (const ProductError& e) {
               CommitFailure(e, ProductErrorToWin32(e.code()), L"failed to retrieve a file");
               return true;
             } catch (const error::HresultException& e) {
               CommitFailure(e, static_cast<std::uint32_t>(e.hresult()), L"failed to retrieve a file");
               return true;
             } catch (...) {
               return false;
             }
           });
}

void GetFileTask::CommitState(std::int32_t state, std::uint32_t error,
                              const std::wstring& comment) {
  CommitStateWithEvents(
      [&] {
        auto& events = Services().GetTaskAuditEvents();
        if (state == 9)
          events.WriteObjectGet(ObjectRecord{GetResult().Path, error});
        else
          events.WriteObjectGetFailed(ObjectRecord{GetSettings().Path, error});
      },
      state, error, comment);
}

void GetFileTask::Work() {
  Settings::GetFileSettings settings = GetSettings();
  // A path from outside names a file of this host or a share, never a device
  // or an object of the object manager.
  CheckTaskPath(settings.Path);
  const std::wstring path = winapi::to_long_path(settings.Path);
  settings.Path = path;
  const DWORD attributes = winapi::get_file_attributes(path);
  if (IsDirectoryAttribute(attributes))
    FolderMode(settings, path);
  else
    FileMode(settings, path);
}

std::wstring GetFileTask::HashText(const std::wstring& path,
                                   const Settings::GetFileSettings& settings) {
  const std::wstring hash = settings.HashAlgorithm == Settings::TaskHashAlgorithm::Md5
                                ? FileMd5Text(path)
                                : FileSha256Text(path);
  TaskLog(500, "File hash: " + LogText(hash) + ", " + Ids());
  return hash;
}

void GetFileTask::ReadableOrCopied(const std::wstring& file, bool network,
                                   TemporaryFileGuard& temporary, std::wstring& working) {
  try {
    CheckFileReadable(file);
  } catch (const error::win32exception& e) {
    // Under a 'Run As' account the driver would read past the file's access
    // list for an account that may not read it: only a file held by another
    // process is copied then, a denied one stays denied.
    const bool held = e.code() == kSharingViolation;
    const bool denied = e.code() == kAccessDenied && !HasRunAsToken();
    if (network || !(held || denied)) throw;
    temporary.Reset(MakePayloadPath());
    TaskLog(500, "File locked, copying to: " + LogText(temporary.path()) + ", " + Ids());
    CopyFileThroughDriver(file, temporary.path());
    working = temporary.path();
  }
}

void GetFileTask::FolderMode(const Settings::GetFileSettings& settings,
                             const std::wstring& folder) {
  if (GetCategory() == kGroupLocalCategory)
    ThrowSchemaViolation("task's schema violation: directory path specified", kGetFileTaskSource, 276);
  if (settings.Hash.empty()) ThrowSchemaViolation("file hash is required", kGetFileTaskSource, 281);
  TaskLog(500, "Enumerating files: path = " + LogText(folder) + ", " + Ids());
  for (winapi::find_file_iterator it = OpenDirectoryIterator(folder);; it.next()) {
    if (it.end()) {
      CommitState(8, kFileNotMatched, L"no matches have found");
      return;
    }
    if (IsDirectoryAttribute(it->dwFileAttributes)) continue;
    const std::wstring file = it.full_path();
    const bool network = IsNetworkPath(file);
    TaskLog(500, "Matching file: " + LogText(file) + ", " + Ids());
    std::wstring working = file;
    // A copy made for an entry that does not match goes with the guard.
    TemporaryFileGuard temporary;
    ReadableOrCopied(file, network, temporary, working);
    if (EqualsNoCase(settings.Hash, HashText(working, settings))) {
      CheckFileSizeLimit(working, settings.MaxFileSize);
      Retrieved(file, working, network, temporary, L"file found and retrieved");
      return;
    }
    ThrowIfCanceled();
  }
}

void GetFileTask::FileMode(const Settings::GetFileSettings& settings, const std::wstring& path) {
  std::wstring working = path;
  const bool network = IsNetworkPath(path);
  TaskLog(500, "Retrieving file: " + LogText(path) + ", " + Ids());
  TemporaryFileGuard temporary;
  ReadableOrCopied(path, network, temporary, working);
  CheckFileSizeLimit(working, settings.MaxFileSize);
  if (!settings.Hash.empty() && !EqualsNoCase(settings.Hash, HashText(working, settings))) {
    CommitState(8, kFileNotMatched, L"file hash does not match");
    return;
  }
  Retrieved(path, working, network, temporary, L"file retrieved");
}

void GetFileTask::Retrieved(const std::wstring& path, const std::wstring& working, bool network,
                            TemporaryFileGuard& temporary, const std::wstring& comment) {
  if (network) {
    temporary.Reset(MakePayloadPath());
    TaskLog(500, "Network file, copying to: " + LogText(temporary.path()) + ", " + Ids());
    winapi::copy_file(working, temporary.path());
  }
  auto& result = GetResult();
  result.UUID = FileUuid(working);
  result.Path = path;
  result.TemporaryPath = temporary.Release();
  CommitState(9, 0, comment);
}

}  // namespace VELTA::BL
