// The rule archives of the IoC and YARA scan tasks: every listed file is
// fetched, written to a temporary file in the tasks folder, checked (IoC
// documents) and packed into one zip archive, whose bytes go into the task
// settings. Nothing is left in the tasks folder, whatever fails.
#include <atomic>
#include <memory>
#include <stdexcept>

#include "dorran/agent_folders.h"
#include "dorran/dorran_log.h"
#include "dorran/json_reading.h"
#include "dorran/tasksettings.h"
#include "platform/base/process_info.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/zip/minizipper.h"

namespace tasksettings {

namespace {

namespace fs = platform::fs;
using namespace VELTA::Settings;
using json::value;

constexpr const char* kSource = "dorran\\tasksettings";

[[noreturn]] void Refuse(const char* text, int line) {
  throw VELTA::ProductError(5, 111, text, kSource, line);
}

// One fetched rule file, created new in the tasks folder and removed when
// its record is done, packed or not.
class TemporaryRuleFile {
 public:
  TemporaryRuleFile(std::wstring path, const std::vector<std::uint8_t>& content)
      : path_(std::move(path)) {
    DWORD error = ERROR_SUCCESS;
    fs::File file = fs::File::Open(
        path_, fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_NEW,
        fs::FILE_ATTRIBUTE_HIDDEN | fs::FILE_ATTRIBUTE_TEMPORARY | fs::FILE_FLAG_SEQUENTIAL_SCAN,
        &error);
    // A file of that name that was there before is not ours to remove.
    if (!file) throw error::win32exception(error, kSource, __LINE__, "failed to open a file");
    created_ = true;
    if (const DWORD written = file.Write(content.data(), content.size()); written != ERROR_SUCCESS)
      throw error::win32exception(written, kSource, __LINE__, "failed to write data to the file");
  }
  ~TemporaryRuleFile() {
    if (created_) fs::DeleteFile(path_);
  }
  TemporaryRuleFile(const TemporaryRuleFile&) = delete;
  TemporaryRuleFile& operator=(const TemporaryRuleFile&) = delete;

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  bool created_ = false;
};

// The archive being packed: removed on every way out unless its bytes were
// read back, which removes it through delete-on-close.
class RuleArchive {
 public:
  RuleArchive()
      : path_(VELTA::Agents::GetTasksFolder() + TemporaryName() + L".zip"),
        zipper_(std::make_unique<zip::minizipper>(path_, false, 9)) {}
  ~RuleArchive() {
    zipper_.reset();
    if (!read_back_) fs::DeleteFile(path_);
  }
  RuleArchive(const RuleArchive&) = delete;
  RuleArchive& operator=(const RuleArchive&) = delete;

  void Add(const std::wstring& file) {
    zipper_->AddFile(file);
    ++entries_;
  }
  std::size_t entries() const { return entries_; }

  // Closes the archive (its central directory is written) and reads it
  // whole; the file goes away when the read handle closes.
  std::vector<std::uint8_t> ReadBack() {
    zipper_.reset();
    DWORD error = ERROR_SUCCESS;
    fs::File file =
        fs::File::Open(path_, fs::GENERIC_READ, 0, fs::OPEN_EXISTING,
                       fs::FILE_FLAG_SEQUENTIAL_SCAN | fs::FILE_FLAG_DELETE_ON_CLOSE, &error);
    if (!file) throw error::win32exception(error, kSource, __LINE__, "failed to open a file");
    read_back_ = true;
    std::uint64_t size = 0;
    if (const DWORD e = file.Size(&size); e != ERROR_SUCCESS)
      throw error::win32exception(e, kSource, __LINE__, "failed to retrieve the file size");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t read = 0;
    if (const DWORD e = file.Read(bytes.data(), bytes.size(), &read);
        e != ERROR_SUCCESS || read != bytes.size())
      throw error::win32exception(e != ERROR_SUCCESS ? e : ERROR_HANDLE_EOF, kSource, __LINE__,
                                  "failed to read data from the file");
    return bytes;
  }

 private:
  std::wstring path_;
  std::unique_ptr<zip::minizipper> zipper_;
  std::size_t entries_ = 0;
  bool read_back_ = false;
};

// What differs between the rule lists.
struct RuleList {
  const char* member;        // the list's member in the settings object
  const wchar_t* type;       // the "fileType" of every record; null: plain ids
  const char* invalid_type;  // a record of another type
  const wchar_t* extension;  // of the temporary file
  const char* failure;       // the level-300 line of a record that failed
  const char* empty;         // nothing was packed
  bool inspect;              // IoC documents are validated and inspected
};

const RuleList kIocFileIds = {"fileIds",
                              nullptr,
                              nullptr,
                              L".ioc",
                              "IoC: settings processing failed: ",
                              "IoC container is empty",
                              true};
const RuleList kIocFiles = {"iocFiles",
                            L"ioc",
                            "file list contains invalid [not 'ioc'] records",
                            L".ioc",
                            "IoC: settings processing failed: ",
                            "IoC container is empty",
                            true};
const RuleList kYaraFiles = {"iocFiles",
                             L"yara",
                             "file list contains invalid [not 'yara'] records",
                             L".yara",
                             "YARA: settings processing failed: ",
                             "YARA container is empty",
                             false};

// Packs the listed files and returns the archive's bytes. A record that
// fails is logged and left out, and the settings' Timestamp becomes 0; a
// record of another type, or an archive with nothing in it, fails the whole
// list.
std::vector<std::uint8_t> PackRules(const taskcreate::FileFetcher& fetch, const value& settings,
                                    const RuleList& list, TaskBaseSettings& base,
                                    IocScannerSettings* inspected) {
  const web::json::array& records = settings.at(list.member).as_array();
  RuleArchive archive;
  const std::wstring folder = VELTA::Agents::GetTasksFolder();
  for (const value& record : records) {
    if (list.type && json::Text(record, "fileType") != list.type)
      Refuse(list.invalid_type, __LINE__);
    try {
      std::wstring name;
      std::wstring id;
      if (list.type) {
        id = json::Text(record, "fileId");
        // The id becomes a file name in the tasks folder.
        if (!IsSafeFileId(id)) throw std::invalid_argument("invalid file id");
        name = id;
      } else {
        id = platform::Utf8ToWide(record.as_string());
        name = TemporaryName();
      }
      const std::vector<std::uint8_t> content = fetch(id);
      TemporaryRuleFile file(folder + name + list.extension, content);
      if (inspected) InspectIocFile(file.path(), *inspected);
      archive.Add(file.path());
    } catch (const std::exception& e) {
      if (VELTA::dorran::LogEnabled(300))
        VELTA::dorran::Log(300, list.failure + std::string(e.what()));
      base.Timestamp = 0;
    }
  }
  // An archive without entries still has bytes; a scan without rules would
  // find nothing and report success.
  if (archive.entries() == 0) Refuse(list.empty, __LINE__);
  std::vector<std::uint8_t> bytes = archive.ReadBack();
  if (bytes.empty()) Refuse(list.empty, __LINE__);
  return bytes;
}

}  // namespace

std::wstring TemporaryName() {
  static std::atomic<std::uint64_t> sequence{0};
  return winapi::unique_name() + L"." + std::to_wstring(platform::GetCurrentProcessId()) + L"." +
         std::to_wstring(++sequence);
}

IocScannerSettings ParseIocFiles(const taskcreate::FileFetcher& fetch, const value& settings,
                                 IocFileList form) {
  IocScannerSettings result;
  result.IocData =
      PackRules(fetch, settings, form == IocFileList::kFileIds ? kIocFileIds : kIocFiles,
                result.BaseSettings, &result);
  return result;
}

YaraScannerSettings ParseYaraSettings(const taskcreate::FileFetcher& fetch, const value& settings) {
  YaraScannerSettings result;
  const value& yara = settings.at("yara");
  yara.as_object();  // a "yara" of another type throws like a missing one
  result.Folders = json::OptionalTexts(yara, "scanFilePath");
  result.Excludes = json::OptionalTexts(yara, "excludeScanFilePath");
  result.ScanFiles = json::OptionalFlag(yara, "scanFiles", false);
  result.ScanMemory = json::OptionalFlag(yara, "scanMemory", false);
  result.Recursive = true;
  result.MaxRules = 0;
  result.Timeout = 0;
  result.FastScan = false;
  result.MaxFileSize = 0;
  result.ScanProcesses = false;
  result.TagHints.clear();
  result.IdHints.clear();
  result.Includes.clear();
  if (!result.ScanFiles && !result.ScanMemory)
    Refuse("neither 'processes' nor 'files' nor 'memory' specified", __LINE__);
  result.YaraRules = PackRules(fetch, settings, kYaraFiles, result.BaseSettings, nullptr);
  return result;
}

}  // namespace tasksettings
