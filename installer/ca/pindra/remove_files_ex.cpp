// RemoveFilesEx, ScheduleRemoveFilesOnRollbackEx and RemoveFilesExDeferred:
// the package's RemoveFileEx table, with conditions, wildcards, the 64-bit
// file system view and rollback rows.
#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/msi/install.h"
#include "tool/system/codepage.h"
#include "tool/system/wow64.h"

namespace remove_ex {

struct FileToRemove {
  std::wstring file_name;
  std::wstring directory;
  bool x64 = false;
};

class FileToRemoveActionData : public setup::CustomActionData {
 public:
  explicit FileToRemoveActionData(const FileToRemove& file) : CustomActionData(L';', L'=') {
    Add(L"FileName", file.file_name);
    Add(L"DirProperty", file.directory);
    Add(L"X64", file.x64 ? L"1" : L"0");
  }
  explicit FileToRemoveActionData(const std::wstring& text) : CustomActionData(text, L';', L'=') {}
  FileToRemove Get() const {
    return {CustomActionData::Get(L"FileName"), CustomActionData::Get(L"DirProperty"),
            CustomActionData::Get(L"X64") == L"1"};
  }
};

class FilesToRemoveActionData : public setup::CustomActionData {
 public:
  explicit FilesToRemoveActionData(const std::vector<FileToRemove>& files)
      : CustomActionData(L'|', L'*') {
    std::vector<std::wstring> texts;
    for (const auto& file : files) texts.push_back(FileToRemoveActionData(file).ToString());
    AddArray(L"File", texts);
  }
  explicit FilesToRemoveActionData(const std::wstring& text) : CustomActionData(text, L'|', L'*') {
    for (const std::wstring& entry : GetArray(L"File"))
      files.push_back(FileToRemoveActionData(entry).Get());
  }
  std::vector<FileToRemove> files;
};

namespace remove_file_ex {

class FileSystemRedirectorBase {
 public:
  explicit FileSystemRedirectorBase(logging::ILog& log) : log_(L"FileSystemRedirector", log) {}
  virtual ~FileSystemRedirectorBase() = default;

 protected:
  logging::ScopedLogger log_;
};

class AutoFileSystemRedirector : public FileSystemRedirectorBase {
 public:
  explicit AutoFileSystemRedirector(logging::ILog& log) : FileSystemRedirectorBase(log) {
    log_.Log(L"Disabling WOW64 file system redirection...");
  }
  ~AutoFileSystemRedirector() override { log_.Log(L"Restoring WOW64 file system redirection..."); }

 private:
  winapi::wow64_fs_redirection_guard guard_;
};

class FakeFileSystemRedirector : public FileSystemRedirectorBase {
 public:
  explicit FakeFileSystemRedirector(logging::ILog& log) : FileSystemRedirectorBase(log) {
    log_.Log(L"Leaving WOW64 file system redirection...");
  }
  ~FakeFileSystemRedirector() override { log_.Log(L"Restoring WOW64 file system redirection..."); }
};

std::unique_ptr<FileSystemRedirectorBase> CreateFileSystemRedirector(bool x64, logging::ILog& log) {
  if (x64) return std::make_unique<AutoFileSystemRedirector>(log);
  return std::make_unique<FakeFileSystemRedirector>(log);
}

// The folder, and the file when it is named without wildcards; the name is
// one component.
void CheckFileToRemove(const FileToRemove& file) {
  if (file.file_name.empty() || file.file_name.find_first_of(L"\\/") != std::wstring::npos ||
      file.file_name == L"." || file.file_name == L"..")
    throw utility::InputRefused(L"file to remove", file.directory + file.file_name,
                                L"the name is not one file name");
  utility::CheckLocalPath(file.directory, L"folder of a file to remove");
  if (file.file_name.find_first_of(L"*?") == std::wstring::npos)
    utility::CheckLocalPath(file.directory + file.file_name, L"file to remove");
}

void RemoveFiles(const FileToRemove& file, logging::ILog& log) {
  log.Log(L"Processing '" + file.directory + file.file_name + L"'...");
  const auto redirector = CreateFileSystemRedirector(file.x64, log);
  std::vector<std::wstring> paths;
  if (file.file_name.find_first_of(L"*?") != std::wstring::npos) {
    paths = utility::EnumeratedFiles(file.directory, file.file_name, log).paths();
  } else {
    paths.push_back(file.directory + file.file_name);
  }
  for (const std::wstring& path : paths) utility::RemovableFile(path, log).Remove();
}

}  // namespace remove_file_ex

}  // namespace remove_ex

namespace setup::tables {

class RemoveFileEx : public Table {
 public:
  explicit RemoveFileEx(Session& session) : Table(session, L"RemoveFileEx"), session_(session) {
    while (auto record = Next()) FetchRecord(*record);
  }
  std::vector<remove_ex::FileToRemove> files, rollback_files, folders, rollback_folders;

 private:
  void FetchRecord(const Record& record) {
    remove_ex::FileToRemove file;
    file.file_name = Text(record, L"FileName");
    if (const auto bar = file.file_name.rfind(L'|'); bar != std::wstring::npos)
      file.file_name = file.file_name.substr(bar + 1);
    file.directory =
        utility::EnsureTrailingBackslash(session_.GetProperty(Text(record, L"DirProperty")));
    file.x64 = Text(record, L"X64") == L"1";
    if (file.directory.empty()) return;
    const std::wstring path = file.directory + file.file_name;
    std::wstring condition = Text(record, L"Condition");
    if (condition.empty()) condition = L"1";
    {
      logging::ScopedLogger log(L"setup::tables::RemoveFileEx::EvaluatesToTrue", log_);
      const int result = session_.EvaluateCondition(condition);
      if (result == platform::msi::MSICONDITION_ERROR)
        throw Exception(
            kInvalidDataCode,
            L"RemoveFileEx validation failed: Bad condition for removing file '" + path + L"'!");
      if (result != platform::msi::MSICONDITION_TRUE) {
        log.Log(L"Condition evaluates to false (" + path + L").");
        return;
      }
      log.Log(L"Condition evaluates to true (" + path + L").");
    }
    logging::ScopedLogger log(L"setup::tables::RemoveFileEx::FetchRecord", log_);
    const bool rollback = Text(record, L"Rollback") == L"1";
    if (!file.file_name.empty()) {
      log.Log(L"Details for removing file(s) '" + path + (rollback ? L"' on rollback" : L"'") +
              L" was successfully read.");
      (rollback ? rollback_files : files).push_back(file);
    } else {
      log.Log(L"Details for removing folder '" + file.directory +
              (rollback ? L"' on rollback" : L"'") + L" was successfully read.");
      (rollback ? rollback_folders : folders).push_back(file);
    }
  }

  Session& session_;
};

}  // namespace setup::tables

namespace remove_ex {

UINT ScheduleRemoval(pindra::MSIHANDLE install, const wchar_t* name, bool rollback) {
  setup::Session session(install, name);
  try {
    {
      const setup::tables::RemoveFileEx table(session);
      const auto& files = rollback ? table.rollback_files : table.files;
      if (files.empty()) {
        session.log.Log(rollback ? L"No extra files to remove on rollback."
                                 : L"No extra files to remove.");
      } else {
        setup::ScheduleDeferredAction(
            session, rollback ? L"RemoveFilesExRollback" : L"RemoveFilesExDeferred",
            FilesToRemoveActionData(files).ToString());
      }
    }
    const setup::tables::RemoveFileEx again(session);
    if ((rollback ? again.rollback_folders : again.folders).empty())
      session.log.Log(rollback ? L"No extra directories to remove on rollback."
                               : L"No extra directories to remove.");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace remove_ex

PINDRA_EXPORT UINT RemoveFilesEx(pindra::MSIHANDLE install) {
  return remove_ex::ScheduleRemoval(install, L"RemoveFilesEx", false);
}

PINDRA_EXPORT UINT ScheduleRemoveFilesOnRollbackEx(pindra::MSIHANDLE install) {
  return remove_ex::ScheduleRemoval(install, L"ScheduleRemoveFilesOnRollbackEx", true);
}

PINDRA_EXPORT UINT RemoveFilesExDeferred(pindra::MSIHANDLE install) {
  setup::Session session(install, L"RemoveFilesExDeferred");
  try {
    const remove_ex::FilesToRemoveActionData data(session.GetCustomActionData());
    for (const auto& file : data.files) remove_ex::remove_file_ex::CheckFileToRemove(file);
    for (const auto& file : data.files) remove_ex::remove_file_ex::RemoveFiles(file, session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"general error:" + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
