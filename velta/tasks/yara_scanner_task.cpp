/*
 * Carries one scan from the rule archive in the settings to a committed task state. Run publishes
 * the settings through settings_ for the length of Work, and Work builds classifier_ before the
 * first scan; the scanning methods depend on both. Matches are gathered as records and enter the
 * shared result only once their stage has ended without cancellation. A rule file that does not
 * compile or an object that cannot be scanned is logged and passed over, while other errors and
 * cancellation travel as exceptions to the handler in Run, which picks the final code.
 */
#include "velta/tasks/yara_scanner_task.h"

#include <array>
#include <cctype>
#include <limits>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/concurrency.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/kernel.h"
#include "tool/system/path_pattern.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/yara_exception.h"
#include "tool/zip/minizipper.h"
#include "velta/tasks/file_enumerator.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_names.h"

namespace VELTA::BL {

namespace {

constexpr const char* kYaraSource = "velta/yarascannertask";
constexpr std::int32_t kFailed = 8;
constexpr std::int32_t kCompleted = 9;
// Serves twice: as the error of each skipped rule file, which the run survives, and as the task's
// own error when a YARA exception ends the run.
constexpr std::uint32_t kRuleCompilationError = 13;
// Thrown by ReadRuleName; LoadClassifier catches it and reports the file without a name.
constexpr std::uint32_t kRuleNameError = 21;
constexpr DWORD kNoUnitsCompiled = 4306;
constexpr DWORD kArchiveTooLarge = 223;  // ERROR_FILE_TOO_LARGE
constexpr std::size_t kRuleNameBytes = 1024;

namespace fs = platform::fs;

std::string Text(const std::wstring& text) {
  return platform::WideToUtf8(text);
}
std::wstring Wide(const std::string& text) {
  return platform::Utf8ToWide(text);
}

// Upper case and without a prefix, which the callers write themselves: 223 gives DF. A DWORD has
// at most eight digits, so the buffer suffices.
std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// "<none>" for 0 and for all ones, else the number.
template <class Number>
std::string NumberOrNone(Number value) {
  if (value == 0 || value == std::numeric_limits<Number>::max()) return "<none>";
  return std::to_string(value);
}

std::string TextOrNone(const std::wstring& text) {
  return text.empty() ? "<none>" : Text(text);
}

std::string JoinOrNone(const std::vector<std::wstring>& items) {
  if (items.empty()) return "<none>";
  std::string joined;
  for (const auto& item : items) {
    // The separator depends on the text so far, so "a" and "b" give "a;b" and empty leading items
    // leave no stray semicolon.
    if (!joined.empty()) joined += ";";
    joined += Text(item);
  }
  return joined;
}

// The file name without folder and extension.
std::wstring FileStem(const std::wstring& path) {
  std::wstring name;
  tool::split_path(path, nullptr, nullptr, &name, nullptr);
  return name;
}

// Closes a handle of platform/fs on every way out.
struct HandleCloser {
  // Both null and INVALID_HANDLE_VALUE mean that there is nothing to close, so ScanFile can store
  // the result of an open here before checking it. The struct owns its handle and must not be
  // copied, or the handle would be closed twice.
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) platform::CloseHandle(handle);
  }
};

// Whether the path matches one of the masks (the whole path, "*" and "?",
// case-insensitive).
bool MatchesAny(const std::vector<std::wstring>& masks, const std::wstring& path) {
  // An empty list matches nothing. Callers for whom an empty list means "everything" have to test
  // for that themselves, as ScanFiles does with Includes.
  for (const auto& mask : masks) {
    if (tool::wildcard_match(mask, path, false)) return true;
  }
  return false;
}

// Tries the alternatives in turn and takes what remains as UTF-8 text. If the variant gains
// another type, std::get throws std::bad_variant_access for it until a branch is added here.
std::wstring MetaText(const system_audit::yara::meta_value& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? L"true" : L"false";
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_wstring(*number);
  return Wide(std::get<std::string>(value));
}

// The run's rules folder, removed with its whole tree when the run ends; a
// failing removal is left alone.
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  ~TemporaryFolder() {
    // The path is empty until Hold is called, and then there is nothing to remove.
    if (!path_.empty()) files::remove_directory_tree(path_);
  }
  // A copy would remove the same tree a second time, possibly while the other owner still uses it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // Only records the path: the folder need not exist yet, and a path held earlier is forgotten
  // without being removed.
  void Hold(std::wstring path) { path_ = std::move(path); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A rule file opened for reading (share read); a failure ends the run.
HANDLE OpenRuleFile(const std::wstring& path) {
  // Sharing for reading alone keeps writers out while the rules are compiled and the name is read.
  // The caller owns the returned handle and puts it into a HandleCloser.
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr)
    throw error::win32exception(platform::GetLastError(), kYaraSource, __LINE__,
                                "cannot open a rule file");
  return file;
}

}  // namespace

std::unique_ptr<file_enumerator> MakeFileEnumerator(const std::wstring& target, bool recursive) {
  const std::size_t separator = target.find_last_of(L"\\/");
  const std::wstring folder =
      separator == std::wstring::npos ? L"" : target.substr(0, separator + 1);
  const std::wstring pattern =
      separator == std::wstring::npos ? target : target.substr(separator + 1);
  if (recursive) {
    return std::make_unique<winapi_file_enumerator<winapi::recursive_file_iterator>>(
        winapi::recursive_file_iterator(folder, pattern,
                                        winapi::recursive_file_iterator::links::follow));
  }
  return std::make_unique<winapi_file_enumerator<winapi::find_file_iterator>>(
      winapi::find_file_iterator(folder, pattern));
}

YaraScannerTask::YaraScannerTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + Text(GetName()) + ", " + Ids());
}

YaraScannerTask::~YaraScannerTask() = default;

// Gives a reference into the result holder, so whatever the stages append is in the task's result
// at once and stays there if a later stage fails.
Settings::YaraScannerResult& YaraScannerTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::YaraScannerResult>>().GetResult();
}

// Needs settings_, so it can be called only while Work runs. The context made here serves as a
// template: ScanFile copies it for each object.
system_audit::yara::scan_context YaraScannerTask::MakeScanContext() const {
  // YARA's fast-matching flag (SCAN_FLAGS_FAST_MODE).
  constexpr int kFastMode = 1;
  return system_audit::yara::scan_context(settings_->MaxRules, settings_->FastScan ? kFastMode : 0,
                                          settings_->Timeout, Text(settings_->TagHints),
                                          Text(settings_->IdHints));
}

void YaraScannerTask::Run() {
  TaskLog(500, "Running task: " + Text(GetName()) + ", " + Ids());
  // The task always runs in the service's own security context: no 'Run As'
  // logon and no impersonation.
  RunHandled(
      [this] {
        // A local copy of the settings, to which settings_ points. The pointer therefore has to be
        // cleared on both ways out of this lambda, or it would outlive its target.
        const Settings::YaraScannerSettings settings =
            SettingsHolderAs<Settings::TaskSettingsHolder<Settings::YaraScannerSettings>>()
                .GetSettings();
        settings_ = &settings;
        try {
          Work(settings);
        } catch (...) {
          settings_ = nullptr;
          // Needed here because Work releases the classifier itself only when it reaches its end.
          classifier_.reset();
          throw;
        }
        settings_ = nullptr;
      },
      {L"completed successfully", L"YARA scan failed"},
      [this](std::exception_ptr error) {
        try {
          // Rethrown to sort the error by type, with the general std::exception handler last so
          // that it takes only what the others leave. Each branch logs, stores the text as back
          // trace and commits a code of its own.
          std::rethrow_exception(error);
        } catch (const Concurrency::task_canceled& e) {
          TaskLog(400, std::string("Task execution canceled: ") + e.what() + ", " + Ids());
          // Stages finished before the cancellation have already written to the result, and
          // nothing here takes that back: file matches remain when the process scan is canceled.
          if (IsCancellationRequested()) TaskLog(500, "YARA: partial result appended, " + Ids());
          SetBackTrace(e.what());
          CommitResult(1223, L"task execution canceled");
        } catch (const ProductError& e) {
          TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
          SetBackTrace(e.what());
          CommitState(kFailed, ProductErrorToWin32(e.code()), L"YARA scan failed");
        } catch (const system_audit::yara::exception& e) {
          TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
          SetBackTrace(e.what());
          CommitState(kFailed, kRuleCompilationError, L"YARA scan failed: rule compilation error");
        } catch (const error::win32exception& e) {
          TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
          SetBackTrace(e.what());
          // Keeps the code given at the throw, so an oversized archive ends the task with 223 and
          // a rule set without a usable file with 4306.
          CommitState(kFailed, e.code(), L"YARA scan failed");
        } catch (const std::exception& e) {
          TaskLog(200, std::string("Task execution failed: ") + e.what() + ", " + Ids());
          SetBackTrace(e.what());
          CommitState(kFailed, 1287, L"YARA scan failed");
        }
        return true;
      });
}

void YaraScannerTask::Work(const Settings::YaraScannerSettings& settings) {
  if (settings.YaraRules.empty()) {
    // Commits the failure and returns normally, so the error handler in Run is not involved.
    CommitState(kFailed, ERROR_INVALID_PARAMETER, L"list of yara rules is empty");
    return;
  }
  // On 64-bit Windows a 32-bit process would otherwise see SysWOW64 in place of System32. Declared
  // before the rules folder, the guard is destroyed after it and so still holds while that folder
  // is removed.
  winapi::wow64_fs_redirection_guard redirection;

  TaskLog(500, "YARA: unpacking rules (files)...");
  // The folder goes with the run, also when the unpacking fails halfway.
  TemporaryFolder rules_folder;
  // RulesFolder gives the same path each time within a run, so this is the folder UnpackRules is
  // about to create, and its return value is not needed.
  rules_folder.Hold(RulesFolder());
  UnpackRules(settings);

  TaskLog(500, "YARA: loading classifier...");
  // Throws when no rule file compiles, so the code below can count on a classifier with at least
  // one unit.
  LoadClassifier(rules_folder.path());
  ThrowIfCanceled();

  TaskLog(500, "YARA: enumerating rules...");
  for (const auto& identifier : classifier_->rule_identifiers()) {
    TaskLog(500, "YARA: rule id = " + identifier);
    Result().Identifiers.push_back(Wide(identifier));
  }

  if (settings.ScanFiles) ScanAllFiles();

  if (settings.ScanProcesses) {
    ThrowIfCanceled();
    TaskLog(500, "YARA: scanning process(es)...");
    const auto& folders = settings.Folders;
    // Here an empty folder list selects no process, and the excludes are not consulted.
    auto records = ScanProcesses([&folders](std::uint32_t, const std::wstring& image) {
      return MatchesAny(folders, image);
    });
    // Checked before the results are appended, so a canceled stage adds none of its records.
    ThrowIfCanceled();
    TaskLog(400, "YARA: process(es) scan: " + std::to_string(records.size()) + " match(es).");
    AppendMemoryResults(records);
  }
  if (settings.ScanMemory) {
    ThrowIfCanceled();
    TaskLog(500, "YARA: scanning system memory...");
    const auto& folders = settings.Folders;
    const auto& excludes = settings.Excludes;
    auto records =
        ScanProcesses([&folders, &excludes](std::uint32_t pid, const std::wstring& image) {
          // Without folders every process qualifies except those excluded and those with an id
          // below 10: 4 is rejected, 10 is accepted. With folders the id plays no part, and an
          // exclude wins over a matching folder.
          if (folders.empty()) return pid >= 10 && !MatchesAny(excludes, image);
          return MatchesAny(folders, image) && !MatchesAny(excludes, image);
        });
    ThrowIfCanceled();
    TaskLog(400, "YARA: memory scan: " + std::to_string(records.size()) + " match(es).");
    AppendMemoryResults(records);
  }

  // Finding no match also counts as completed. The state is committed before the rules folder
  // goes, since that happens only when Work returns.
  CommitState(kCompleted, 0, L"completed successfully");
  classifier_.reset();
}

// The path ends in a backslash because UnpackRules appends the archive's name to it directly.
std::wstring YaraScannerTask::RulesFolder() const {
  // The run's own: its runtime id is a GUID of ours.
  return winapi::get_temp_path() + GetRuntimeId() + L"\\";
}

std::wstring YaraScannerTask::UnpackRules(const Settings::YaraScannerSettings& settings) {
  const std::string type = std::to_string(GetType());
  const std::wstring folder = RulesFolder();
  winapi::create_directories(folder);

  // The archive lies in the folder it is unpacked into, so it is removed together with the rules.
  // Its .zip ending keeps it out of the search for *.yar files.
  const std::wstring archive = folder + winapi::make_unique_name() + L".zip";
  {
    DWORD error = ERROR_SUCCESS;
    // Opened without any sharing, so the file has to be closed before minizipper can open it. The
    // enclosing block ends for that reason before the extraction starts.
    fs::File file = fs::File::Open(archive, fs::GENERIC_WRITE, 0, fs::CREATE_ALWAYS,
                                   fs::FILE_ATTRIBUTE_NORMAL, &error);
    if (!file) {
      TaskLog(200, "Task " + type + " failed: Unable to create file '" + Text(archive) +
                       "': error=0x" + Hex(error));
      throw error::win32exception(error, kYaraSource, __LINE__, "Unable to create cab file");
    }
    error = file.Write(settings.YaraRules.data(), settings.YaraRules.size());
    if (error != ERROR_SUCCESS) {
      TaskLog(200, "Task " + type + " failed: Unable to write data to file '" + Text(archive) +
                       "': error=0x" + Hex(error));
      throw error::win32exception(error, kYaraSource, __LINE__, "Unable to write data to cab file");
    }
  }

  TaskLog(400, "Task " + type + " decompressing zip to: " + Text(folder));
  // The archive comes from a task: it is bounded before anything is written,
  // and every entry lands directly in the folder under its file name.
  zip::extraction_limits limits;
  // Up to 10000 entries and 268435456 bytes (256 MiB) are accepted; exceeding a limit surfaces as
  // extraction_limit_error.
  limits.max_entries = kMaxRuleArchiveEntries;
  limits.max_bytes = kMaxRuleArchiveBytes;
  limits.check_declared_sizes = true;
  try {
    zip::minizipper(archive).ExtractAll(folder, limits);
  } catch (const zip::extraction_limit_error& e) {
    // Turned into a win32exception so that Run commits this code for the task. Other errors of the
    // extraction pass through unchanged.
    throw error::win32exception(kArchiveTooLarge, kYaraSource, __LINE__, e.what());
  }
  TaskLog(400, "Task " + type + " decompressed finished successfully");
  return folder;
}

// Compiles file by file, so that one bad file costs only itself. With a.yar and c.yar good and
// b.yar bad, a is compiled, b fails, a is compiled again into a new compiler, c follows, and the
// classifier takes the rules of a and c.
void YaraScannerTask::LoadClassifier(const std::wstring& folder) {
  TaskLog(500, "YARA: loading rules...");
  classifier_ = std::make_unique<system_audit::yara::classifier>();
  auto compiler = classifier_->create_compiler();

  // A compiler that failed once takes no more files: after a failure the
  // files compiled so far go into a fresh one.
  std::vector<std::wstring> compiled;
  // Used only to repeat files that compiled before. It is called from inside the catch block, so
  // an exception here is not treated as another skipped file but leaves LoadClassifier and ends
  // the run.
  auto add = [this](YR_COMPILER* into, const std::wstring& path) {
    HandleCloser file{OpenRuleFile(path)};
    classifier_->add_rules(into, file.handle, Text(path));
  };

  for (winapi::find_file_iterator entry(folder, L"*.yar"); !entry.end(); entry.next()) {
    // A folder whose name ends in .yar also fits the search pattern.
    if (IsFolderAttributes(entry->dwFileAttributes)) continue;
    const std::wstring path = entry.full_path();
    TaskLog(500, "YARA: processing file: " + Text(path));
    // Opened outside the try block: a file that cannot be opened ends the run, whereas one that
    // cannot be compiled is merely skipped.
    HandleCloser file{OpenRuleFile(path)};
    try {
      classifier_->add_rules(compiler.get(), file.handle, Text(path));
      // Added only after add_rules has succeeded, so the list holds exactly the files to repeat
      // and its length is the number of units in the current compiler.
      compiled.push_back(path);
      TaskLog(500, "YARA: unit added.");
    } catch (const std::exception& e) {
      // The failed compilation read through this same handle, so it goes back to the start before
      // ReadRuleName reads from the current position.
      fs::SetFilePointer(file.handle, 0, nullptr, 0);
      const std::wstring origin = FileStem(path);
      TaskLog(500, "YARA: file skipped, id = " + Text(origin) + ", reason = " + e.what());
      std::wstring name;
      try {
        // The name is that of the first rule in the file, whichever of its rules failed to
        // compile.
        name = ReadRuleName(file.handle);
      } catch (const ProductError& read_error) {
        // A file that does not begin with a rule (an import, a comment,
        // "private rule") is still reported, without a name.
        TaskLog(300, "YARA: rule name not read, id = " + Text(origin) +
                         ", reason = " + read_error.what());
      }
      // One entry stands for the whole file, however many rules it holds. Its origin is the file's
      // stem, so packer.yar is reported as packer, unlike matched rules, which carry the fixed
      // origin.
      auto skipped = std::make_shared<Settings::YaraScannerResult::SkippedRule>();
      skipped->Origin = origin;
      skipped->Name = name;
      skipped->Error = kRuleCompilationError;
      Result().SkippedRules.push_back(std::move(skipped));

      compiler = classifier_->create_compiler();
      for (const auto& earlier : compiled) add(compiler.get(), earlier);
    }
  }

  // Comes after the loop because a later failure could still replace the compiler.
  classifier_->take_rules(compiler.get());
  compiler.reset();
  TaskLog(500, "YARA: " + std::to_string(compiled.size()) + " unit(s) added.");
  // Reached both when the archive holds no .yar file and when every one was skipped. In the second
  // case the skipped files are already listed in the result.
  if (compiled.empty())
    throw error::win32exception(kNoUnitsCompiled, kYaraSource, __LINE__, "no units compiled");
}

std::wstring YaraScannerTask::ReadRuleName(HANDLE file) {
  std::array<char, kRuleNameBytes> bytes{};
  DWORD read = 0;
  // A single read from the handle's current position, so the caller must have it at the start of
  // the file. Whatever lies beyond the buffer is not looked at.
  if (!fs::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
      read == 0)
    throw ProductError(kRuleNameError, kYaraSource, __LINE__, "no data to read");
  const std::string text(bytes.data(), read);
  std::vector<std::string> words;
  std::size_t at = 0;
  // Collects at most two words, separated by whitespace of any kind, line breaks included: "rule
  // Foo : tag" yields "rule" and "Foo". The casts are needed because std::isspace is undefined for
  // negative char values.
  while (words.size() < 2) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) break;
    const std::size_t begin = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    words.push_back(text.substr(begin, at - begin));
  }
  if (words.empty() || words[0] != "rule")
    throw ProductError(kRuleNameError, kYaraSource, __LINE__, "'rule' keyword not found");
  // A file with nothing after the keyword gives an empty name, not an error; so does a name that
  // cannot be converted from UTF-8.
  if (words.size() < 2) return std::wstring();
  const auto name = platform::TryUtf8ToWide(words[1]);
  return name ? *name : std::wstring();
}

void YaraScannerTask::ScanAllFiles() {
  ThrowIfCanceled();
  std::vector<std::wstring> targets;
  if (settings_->Folders.empty()) {
    TaskLog(500, "YARA: enumerating drives...");
    for (const auto& drive : EnumerateDriveNames()) targets.push_back(drive + L"\\*");
  } else {
    targets = settings_->Folders;
  }
  const auto context = MakeScanContext();
  TaskLog(500, "YARA: scanning files...");
  TaskLog(500, std::string("YARA: fast scan = ") + (settings_->FastScan ? "true" : "false") +
                   ", recursive = " + (settings_->Recursive ? "true" : "false") +
                   ", max rules = " + NumberOrNone(settings_->MaxRules) +
                   ", file size limit = " + NumberOrNone(settings_->MaxFileSize) +
                   ", timeout = " + NumberOrNone(settings_->Timeout) +
                   ", filter [includes] = " + JoinOrNone(settings_->Includes) +
                   ", tag hint = " + TextOrNone(settings_->TagHints) +
                   ", id [rule name] hint = " + TextOrNone(settings_->IdHints));

  std::vector<FileScanRecord> records;
  for (const auto& target : targets) {
    ThrowIfCanceled();
    TaskLog(500, "YARA: processing path = " + Text(target));
    auto files = MakeFileEnumerator(target, settings_->Recursive);
    // The callback makes ScanFiles stop early and return what it has; it does not throw. The
    // cancellation is raised by the next ThrowIfCanceled, at the following target or after the
    // loop.
    auto found = ScanFiles(*files, context, [this] { return IsCancellationRequested(); });
    TaskLog(500, "YARA: " + std::to_string(found.size()) + " file(s) classified.");
    for (auto& record : found) records.push_back(std::move(record));
  }
  TaskLog(400, "YARA: files scan: " + std::to_string(records.size()) + " match(es).");
  // The last check before the result is touched: a canceled file scan reports none of its matches.
  ThrowIfCanceled();

  auto& result = Result();
  for (const auto& record : records) {
    auto scan = std::make_shared<Settings::YaraScannerResult::ScanResult>(
        MakeScanResult(record.file.path, record.context));
    auto aux = std::make_shared<Settings::YaraScannerResult::AuxFile>();
    aux->ObjectName = record.file.path;
    aux->Size = record.file.size;
    aux->MD5 = record.file.md5;
    aux->SHA256 = record.file.sha256;
    std::string rules;
    for (const auto& rule : record.context.results) {
      if (!rules.empty()) rules += ";";
      rules += rule.identifier;
    }
    TaskLog(500, "YARA: object = " + Text(record.file.path) +
                     ", size = " + std::to_string(record.file.size) +
                     ", MD5 = " + system_audit::convertor::to_hex_string(record.file.md5) +
                     ", SHA256 = " + system_audit::convertor::to_hex_string(record.file.sha256) +
                     ", rules classified = " + rules);
    // Both lists get their entry in the same pass, which keeps equal positions on the same file.
    result.FilesScanAux.push_back(std::move(aux));
    result.FilesScanResult.push_back(std::move(scan));
  }
}

std::vector<YaraScannerTask::FileScanRecord> YaraScannerTask::ScanFiles(
    file_enumerator& files, const system_audit::yara::scan_context& context,
    const std::function<bool()>& stop) {
  std::vector<FileScanRecord> records;
  // The enumerator already stands on its first entry, so emptiness is tested once here and the
  // loop advances only after handling an entry.
  if (files.at_end()) return records;
  for (;;) {
    const std::wstring path = files.current_path();
    // Includes count only when some are given, and excludes win over them: with the include *.exe
    // and the exclude *\temp\*, C:\temp\a.exe is skipped.
    const bool included = settings_->Includes.empty() || MatchesAny(settings_->Includes, path);
    if (!included || MatchesAny(settings_->Excludes, path)) {
      TaskLog(500, "YARA: file skipped (excluded), path = " + Text(path));
    } else {
      TaskLog(500, "YARA: processing file, path = " + Text(path));
      if (auto record = ScanFile(path, context)) records.push_back(std::move(*record));
    }
    // Asked between files only, so the file in progress is finished before a cancellation takes
    // effect.
    if (!files.move_next() || stop()) break;
  }
  return records;
}

// Shared by the file scan and the process scan, which passes its dumps. An empty return covers no
// match, too large and failed alike; callers can tell these apart only by the log.
std::optional<YaraScannerTask::FileScanRecord> YaraScannerTask::ScanFile(
    const std::wstring& path, const system_audit::yara::scan_context& context) {
  try {
    // The handle stays open during the scan, although scan_file is given the path, and keeps
    // writers out until the hashes are taken. A file that another program holds open for writing
    // cannot be opened this way and is logged as failed.
    HandleCloser file{fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                      fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE || file.handle == nullptr)
      throw error::win32exception(platform::GetLastError(), kYaraSource, __LINE__,
                                  "cannot open the file");
    std::int64_t size = 0;
    if (!fs::GetFileSizeEx(file.handle, &size))
      throw error::win32exception(platform::GetLastError(), kYaraSource, __LINE__,
                                  "cannot get the file size");
    const auto bytes = static_cast<std::uint64_t>(size);
    // Zero means no limit, and a file of exactly the limit is still scanned: with 1000, a file of
    // 1000 bytes passes and one of 1001 is skipped.
    if (settings_->MaxFileSize != 0 && bytes > settings_->MaxFileSize) {
      TaskLog(400, "YARA: file skipped (size limit exceeded), path = " + Text(path));
      return std::nullopt;
    }
    // The scan puts its results into the context it is given, so each file gets a copy and matches
    // of one file cannot show up under another.
    system_audit::yara::scan_context scan = context;
    if (!classifier_->scan_file(Text(path), scan) || !scan.has_results()) return std::nullopt;
    FileScanRecord record{ScannedFile{path, bytes, {}, {}}, std::move(scan)};
    // Hashes are computed only for files with a match, which spares the other files a second and
    // third read. An error here also ends in the handler below, and the file is then logged as
    // failed instead of reported.
    record.file.md5 = system_audit::image_info_provider::get_file_md5(file.handle);
    record.file.sha256 = system_audit::image_info_provider::get_file_sha256(file.handle);
    return record;
  } catch (const std::exception& e) {
    TaskLog(200, "YARA: failed to scan file, path = " + Text(path) + ", reason = " + e.what());
    return std::nullopt;
  }
}

Settings::YaraScannerResult::ScanResult YaraScannerTask::MakeScanResult(
    const std::wstring& object_name, const system_audit::yara::scan_context& context) {
  Settings::YaraScannerResult::ScanResult result;
  result.ObjectName = object_name;
  for (const auto& match : context.results) {
    auto rule = std::make_shared<Settings::YaraScannerResult::Rule>();
    rule->Origin = kYaraRuleOrigin;
    rule->Name = Wide(match.identifier);
    for (const auto& [id, value] : match.metas) {
      auto meta = std::make_shared<Settings::YaraScannerResult::Meta>();
      meta->Id = Wide(id);
      meta->Value = MetaText(value);
      // Metas are appended in the order given and not merged by id, so a repeated id yields
      // repeated entries.
      rule->Meta.push_back(std::move(meta));
    }
    for (const auto& string : match.matches) {
      auto found = std::make_shared<Settings::YaraScannerResult::Match>();
      // Counted from the start of the scanned file. For a process this is a position in its dump,
      // not an address in its memory.
      found->Offset = static_cast<std::int64_t>(string.offset);
      // Matched data can be arbitrary bytes, which Base64 carries as plain text: the two bytes MZ
      // become TVo=.
      found->Data = system_audit::convertor::to_base64_wstring(string.data);
      rule->Matches.push_back(std::move(found));
    }
    result.Rules.push_back(std::move(rule));
  }
  return result;
}

}  // namespace VELTA::BL
