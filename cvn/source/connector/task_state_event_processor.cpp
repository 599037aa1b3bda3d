// The task-state processor: reports task state changes of the main service to
// the management server, with the result of completed response tasks as a
// short text, as XML text and, when long or with output files, as a zip
// archive in hexadecimal text.
#include <stdexcept>

#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "cvn/source/connector/event_properties.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/module/ansi_files.h"
#include "settings/namespace_urns.h"
#include "settings/section_file.h"
#include "settings/tasks/task_result_holder.h"
#include "tool/zip/minizipper.h"

namespace VELTA::CVN::events {
namespace {

constexpr std::uint32_t kStarted = 3;
constexpr std::uint32_t kStopped = 5;
constexpr std::uint32_t kFailed = 8;
constexpr std::uint32_t kCompleted = 9;
// Counted in characters of the XML text, not bytes, and compared with "greater than": 40000
// characters still go out as text, 40001 make the result a long one.
constexpr std::size_t kLongResult = 40000;
constexpr std::size_t kReadBlock = 0x8000;

// Task types whose result has a class of its own. Process tests for the five before it asks for
// XML, and SerializeTaskResultXml throws for any other, so a new type has to be added in both
// places as well as in the switch that writes the short text.
constexpr std::uint32_t kRemoveFile = 0x1001;
constexpr std::uint32_t kExecuteCommand = 0x1004;
constexpr std::uint32_t kTerminateProcess = 0x1005;
constexpr std::uint32_t kScanIoc = 0x1006;
constexpr std::uint32_t kScanYara = 0x1007;

// The caller chooses T from the task type. The result is returned by value because the holder it
// is read from lives only as long as this call.
template <class T>
T ReadResult(const std::vector<std::uint8_t>& bytes) {
  auto container = cctool::Serialization::StlDTree::CreateContainer(bytes.data(), bytes.size());
  // Thrown rather than returned as an empty result, which would read as "0 file(s) removed."
  // Process catches it and still sends the state change.
  if (!container) throw std::runtime_error("task result unreadable");
  Settings::TaskResultHolder<T> holder;
  holder.Deserialize(*container);
  return holder.GetResult();
}

// Decodes the bytes as ReadResult does, then writes the holder itself into a new DOM document
// whose root element is named by root. Serialize has to come before Bytes, which takes the
// finished document.
template <class T>
std::wstring ResultXml(const std::vector<std::uint8_t>& bytes, const wchar_t* root) {
  auto container = cctool::Serialization::StlDTree::CreateContainer(bytes.data(), bytes.size());
  if (!container) throw std::runtime_error("task result unreadable");
  Settings::TaskResultHolder<T> holder;
  holder.Deserialize(*container);
  auto document = Settings::SectionDocument::Create(root, Settings::XmlBackEnd::Dom,
                                                    BL::detail::kSettingsNamespaceUrn);
  holder.Serialize(document.Root());
  const auto utf8 = document.Bytes();
  // The view carries its length, so the bytes need no terminating null. They are kept in a named
  // local because the view does not own them.
  return platform::Utf8ToWide(
      std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

// Writes no leading zeros and no prefix: 0x2F gives "2f".
std::wstring HexWord(std::uint32_t value) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  // The test comes after the first digit, so 0 gives "0" and not an empty text.
  do {
    // Digits come out lowest first, hence the insertion at the front: for 0x2F first "f", then
    // "2f".
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// The high and low 32 bits of the performance counter in hexadecimal: the
// names the archive's entry and the archive itself have always had.
std::wstring UniqueTempName() {
  std::int64_t count = 0;
  platform::kernel32::QueryPerformanceCounter(&count);
  // Made unsigned before the split, so that the shift brings in zeros from the top. A count of
  // 0x10000002A gives "1.2a".
  const auto value = static_cast<std::uint64_t>(count);
  return HexWord(static_cast<std::uint32_t>(value >> 32)) + L"." +
         HexWord(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}

// Removes a temporary file or (empty) folder; one that cannot go now goes
// at the next reboot.
void RemoveTemporary(const std::wstring& path, bool folder) {
  // A path that does not exist is no error: PackResult registers its file names before the files
  // are written and may return between the two.
  if (!platform::fs::PathExists(path)) return;
  // A read-only attribute would make the deletion fail, so it is cleared first.
  platform::fs::SetFileAttributes(path, platform::fs::FILE_ATTRIBUTE_NORMAL);
  const DWORD rc = folder ? platform::fs::RemoveDirectory(path) : platform::fs::DeleteFile(path);
  if (rc != 0) {
    // With the delay flag, an empty target means deletion at restart instead of a move.
    platform::fs::MoveFileEx(path, std::wstring(), platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

// A fresh folder of the temporary folder that only its creator may enter,
// named by a new UUID: nobody else can have put a file or a link in it
// beforehand, or look at the result while it is packed. Removed with what
// it holds.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::wstring temp = platform::fs::GetTempPath();
    // Without the separator the new folder's name would run into the last part of the temporary
    // path.
    if (temp.empty() || temp.back() != L'\\') temp += L'\\';
    path_ = temp + L"velta-result-" + platform::FormatGuid(platform::NewGuid(),
                                                          platform::GuidFormat::kPlainLower);
    if (platform::fs::CreateOwnerOnlyDirectory(path_) != 0) {
      path_.clear();
      // An exception from the constructor means the destructor does not run, so no removal is
      // tried for a folder that was not created.
      throw std::runtime_error("cannot create a private folder for the result");
    }
    // From here on path_ ends with a backslash: File appends names straight to it, and the
    // destructor cuts it off again to get the folder itself.
    path_ += L'\\';
  }
  // Files go before the folder, since RemoveDirectory refuses one that is not empty. The same
  // order holds for deletions put off until the reboot. Only names handed out by File are removed,
  // so a file created in the folder by other means would keep it in place.
  ~PrivateFolder() {
    for (const auto& file : files_) RemoveTemporary(path_ + file, false);
    RemoveTemporary(path_.substr(0, path_.size() - 1), true);
  }
  // A copy would remove the folder a second time, possibly while the first object still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // The path of a file of the folder, removed with it.
  std::wstring File(const std::wstring& name) {
    // Noted before the file exists, so that one left half written by a failure is removed too.
    files_.push_back(name);
    return path_ + name;
  }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};

// Writes a new file: an entry already there, a link included, is an error.
DWORD WriteNewFile(const std::wstring& path, const std::string& bytes) {
  DWORD error = 0;
  platform::fs::File file = platform::fs::File::Open(
      path, platform::fs::GENERIC_WRITE, 0, platform::fs::CREATE_NEW, 0, &error);
  // Falls back to 1 when Open gives no error code, so that 0 from this function means success and
  // nothing else.
  if (!file.valid()) return error != 0 ? error : 1;
  std::size_t written = 0;
  if (const DWORD rc = file.Write(bytes.data(), bytes.size(), &written); rc != 0) return rc;
  // A short write without an error code also counts as a failure; otherwise a cut-off XML file
  // would be packed as if whole.
  return written == bytes.size() ? 0 : 1;
}

// The returned path ends with a backslash, so the caller can append a plain file name. Throws when
// the system folder cannot be found, which makes Process go on without the output files.
std::wstring TasksFolder() {
  std::wstring folder;
  if (platform::fs::SHGetFolderPath(platform::fs::CSIDL_COMMON_APPDATA, &folder) != 0) {
    throw std::runtime_error("no common application data folder");
  }
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  return folder + L"Lumetrica Lab\\Ostrel Agent\\4.0\\Tasks\\";
}

}  // namespace

// Passing states such as Starting (2), Stopping (4) or Reloading (6) give false, and Process then
// sends nothing for them.
bool IsReportedTaskState(std::uint32_t state) {
  return state == kStarted || state == kStopped || state == kFailed || state == kCompleted;
}

// Of the states Process lets through, Started (3) becomes 1, Failed (8) becomes 3, Completed (9)
// becomes 4, and Stopped (5) reaches the default, 7. Failed and Completed stay distinct here,
// while ToAgentTaskState of the synchronizer folds them into one value.
long ManagementTaskState(std::uint32_t state) {
  switch (state) {
    case 3:
    case 4:
    case 6:
    case 7:
      return 1;
    case 8:
      return 3;
    case 9:
      return 4;
    default:
      return 7;
  }
}

std::wstring TaskStateName(std::uint32_t state) {
  // The state number is the index, so the order of the names must not change: 9 gives "Completed",
  // and 10 is past the end and gives "Invalid Task State".
  static constexpr const wchar_t* kNames[] = {
      L"Unknown", L"PreparedToStart", L"Starting",   L"Started", L"Stopping",
      L"Stopped", L"Reloading",       L"Recovering", L"Failed",  L"Completed"};
  return state < std::size(kNames) ? kNames[state] : L"Invalid Task State";
}

// Pairs each task type with its result class and root element name. The class must match the type,
// because it decides how the bytes are read. Throws for a type without a pair, so callers check
// the type first.
std::wstring SerializeTaskResultXml(std::uint32_t task_type,
                                    const std::vector<std::uint8_t>& result) {
  switch (task_type) {
    case kRemoveFile:
      return ResultXml<Settings::RemoveFileResult>(result, L"RemoveFile");
    case kExecuteCommand:
      return ResultXml<Settings::ExecuteCommandResult>(result, L"ExecuteCommand");
    case kTerminateProcess:
      return ResultXml<Settings::TerminateProcessResult>(result, L"TerminateProcess");
    case kScanIoc:
      return ResultXml<Settings::IocScannerResult>(result, L"ScanIoC");
    case kScanYara:
      return ResultXml<Settings::YaraScannerResult>(result, L"ScanYara");
    default:
      throw std::runtime_error("no result XML for the task type");
  }
}

// Writes the XML into a private folder, zips it together with the given files and reads the
// archive back as hexadecimal text. Failures noticed here are logged and give an empty text, but a
// folder that cannot be created throws, so callers have to handle both.
std::wstring PackResult(const TracerProvider& tracer, const std::wstring& xml,
                        const std::vector<std::wstring>& files) {
  // The using-declaration makes Log public in this small class, so that a free function can write
  // to the caller's log.
  struct Logging : TracerProvider {
    explicit Logging(const TracerProvider& tracer) : TracerProvider(tracer) {}
    using TracerProvider::Log;
  } log(tracer);
  // Declared first and so destroyed last, on every way out: the cleanup runs after the archive and
  // the file object below are gone.
  PrivateFolder folder;
  const std::wstring base = UniqueTempName();
  const std::wstring xml_path = folder.File(base + L".xml");
  const std::wstring zip_path = folder.File(base + L".zip");

  const std::string utf8 = platform::WideToUtf8(xml);
  if (WriteNewFile(xml_path, utf8) != 0) {
    log.Log(LogLevel::kError) << "Failed to save xml file";
    return {};
  }
  {
    // The inner block ends the archive object's life before the zip file is opened again for
    // reading.
    zip::minizipper archive(zip_path, false);
    archive.AddFile(xml_path);
    // These files belong to the caller. They are not registered with folder, so the cleanup leaves
    // them where they are.
    for (const auto& file : files) archive.AddFile(file);
  }
  DWORD error = 0;
  platform::fs::File file =
      platform::fs::File::Open(zip_path, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
                               platform::fs::OPEN_EXISTING, 0, &error);
  if (!file.valid()) {
    log.Log(LogLevel::kError) << "Failed to open cab file " << zip_path;
    return {};
  }
  std::uint64_t size = 0;
  // Size 0 is refused because its text would be empty, which callers take as a failure. The upper
  // limit keeps the archive below 4 GiB (4294967296 bytes).
  if (file.Size(&size) != 0 || size == 0 || size >= (1ull << 32)) {
    log.Log(LogLevel::kError) << "Failed to get file size";
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::wstring text;
  // Each byte becomes two characters, so 1000 bytes need 2000; reserving them at once avoids
  // repeated copying of a large text.
  text.reserve(static_cast<std::size_t>(size) * 2);
  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t total = 0;
  while (total < size) {
    std::size_t read = 0;
    // A read error and an early end of the file both leave the loop with total below size, which
    // is tested after it.
    if (file.Read(block.data(), block.size(), &read) != 0 || read == 0) break;
    for (std::size_t i = 0; i < read; ++i) {
      // High half first: the byte 0xA7 becomes "a7".
      text += static_cast<wchar_t>(kDigits[block[i] >> 4]);
      text += static_cast<wchar_t>(kDigits[block[i] & 0xF]);
    }
    total += read;
  }
  log.Log(LogLevel::kError) << "Readed " << total << " from " << size << " bytes";
  // Part of an archive could not be unpacked, so nothing is returned instead.
  if (total < size) return {};
  return text;
}

// The tasks manager may be null: Process then logs a warning for a completed task and sends its
// state without a result.
TaskStateEventProcessor::TaskStateEventProcessor(const TracerProvider& tracer,
                                                 Facade::ApplicationEventNotifier& notifier,
                                                 std::shared_ptr<Facade::TasksManager> tasks)
    : NotifyingProcessor(tracer, notifier), tasks_(std::move(tasks)) {
  Log(LogLevel::kInfo) << "TaskStateEventProcessor created";
}

// Keeps the text for each reason, so the display text is loaded once per code. The three listed
// reasons share one text, and any other is shown as its number: 5 gives "5".
std::wstring TaskStateEventProcessor::FailureText(std::uint32_t reason) {
  auto it = failure_texts_.find(reason);
  if (it != failure_texts_.end()) return it->second;
  const bool known = reason == 803 || reason == 808 || reason == 811;
  std::wstring text =
      known ? LoadDisplayText(DisplayText::kTaskFailureReason) : std::to_wstring(reason);
  failure_texts_.emplace(reason, text);
  return text;
}

// Handles events with id 4 and ignores the rest. For a failed or completed task it first gathers
// severity, short text and XML or archive; Started and Stopped go out with an empty description
// and information severity. Trouble with the result is caught and logged, so the notification at
// the end is still sent.
void TaskStateEventProcessor::Process(etw::event& event) {
  if (event.id() != 4) return;
  etw::extractor properties(event);
  const std::uint32_t first_state = ReadUint32(properties, L"taskState");
  ReadText(properties, L"ptid");
  if (!IsReportedTaskState(first_state)) return;

  const std::uint32_t reason = ReadUint32(properties, L"reason");
  const std::wstring rtid = ReadText(properties, L"rtid");
  const std::wstring ptid = ReadText(properties, L"ptid");
  const std::wstring task_name = ReadText(properties, L"taskName");
  const std::uint32_t task_type = ReadUint32(properties, L"taskType");
  const std::uint32_t state = ReadUint32(properties, L"taskState");
  long severity = kSeverityInformation;
  std::wstring result_text;
  std::wstring packed;
  std::wstring xml;
  bool long_result = false;

  if (state == kFailed) {
    severity = kSeverityError;
    result_text = LoadDisplayText(DisplayText::kTaskFailedDescription, {FailureText(reason)});
  } else if (state == kCompleted) {
    // Values set before an exception are kept: if the XML was made and a later step throws, the
    // XML is still sent.
    try {
      if (!tasks_) throw std::runtime_error("cannot get task result");
      Facade::Blob result;
      Facade::Blob statistics;
      if (tasks_->GetTaskResultByPersistentId(ptid, result, statistics) != 0) {
        throw std::runtime_error("cannot get task result");
      }
      // Other task types complete without XML and without a short text; asking
      // SerializeTaskResultXml for them would throw.
      if (task_type == kRemoveFile || task_type == kExecuteCommand ||
          task_type == kTerminateProcess || task_type == kScanIoc || task_type == kScanYara) {
        xml = SerializeTaskResultXml(task_type, result);
        long_result = xml.size() > kLongResult;
      }
      switch (task_type) {
        case kRemoveFile: {
          const auto n = ReadResult<Settings::RemoveFileResult>(result).Results.size();
          result_text = std::to_wstring(n) + L" file(s) removed.";
          // The task completed but found nothing to remove, which is reported as a warning rather
          // than an error.
          if (n == 0) severity = kSeverityWarning;
          break;
        }
        case kTerminateProcess: {
          const auto n =
              ReadResult<Settings::TerminateProcessResult>(result).TerminatedProcessList.size();
          result_text = std::to_wstring(n) + L" process(es) terminated.";
          if (n == 0) severity = kSeverityWarning;
          break;
        }
        case kScanIoc:
          if (ReadResult<Settings::IocScannerResult>(result).Results.empty()) {
            result_text = L"Indicators of compromise were not found";
          } else {
            result_text = L"Indicators of compromise were found";
            severity = kSeverityWarning;
          }
          break;
        case kScanYara: {
          const auto yara = ReadResult<Settings::YaraScannerResult>(result);
          // A match in either list, files or memory, is enough for the warning.
          if (yara.FilesScanResult.empty() && yara.MemoryScanResult.empty()) {
            result_text = L"YARA rule(s) not matched";
          } else {
            result_text = L"YARA rule(s) matched";
            severity = kSeverityWarning;
          }
          break;
        }
        case kExecuteCommand: {
          const auto command = ReadResult<Settings::ExecuteCommandResult>(result);
          std::vector<std::wstring> outputs;
          for (const auto* uuid : {&command.StandardOutputUUID, &command.StandardErrorUUID}) {
            // An empty name means that the command left no such output file.
            if (uuid->empty()) continue;
            // An output file is a plain name in the tasks folder, never a path.
            if (uuid->find_first_of(L"\\/:") != std::wstring::npos || *uuid == L"." ||
                *uuid == L"..") {
              // Leaves the switch before long_result is cleared, so a long XML is still packed
              // further down, just without output files.
              throw std::runtime_error("invalid output file name");
            }
            outputs.push_back(TasksFolder() + *uuid);
          }
          if (!outputs.empty()) {
            // Cleared before the call, so that the step after the switch does not pack the same
            // XML again without the output files, even if this packing fails or throws.
            long_result = false;
            packed = PackResult(*this, xml, outputs);
          }
          break;
        }
        default:
          break;
      }
    } catch (const std::exception& error) {
      // Serialization errors of an unreadable result are no runtime errors,
      // yet the state change goes out all the same.
      Log(LogLevel::kWarning) << "Failed to handle 'completed' state: PTID = " << ptid
                              << ", reason = " << error.what();
    }
  }
  if (long_result) {
    // A result that cannot be packed still leaves the state to go out.
    try {
      packed = PackResult(*this, xml, {});
    } catch (const std::exception& error) {
      Log(LogLevel::kWarning) << "Failed to pack the result: PTID = " << ptid
                              << ", reason = " << error.what();
      packed.clear();
    }
  }
  if (!packed.empty()) {
    // Its length only: the result may hold what the task found on the host.
    Log(LogLevel::kInfo) << "Zipped content of " << packed.size() << " characters";
    // The archive already contains the XML, so PARAM_8 and PARAM_9 are not both filled. When
    // packing gave nothing, the XML stays and goes out as text.
    xml.clear();
  }
  auto params = ParamsBuilder()
                    .Number(L"GNRL_EA_ID", 0)
                    .Text(L"GNRL_EA_PARAM_1", ptid)
                    .Text(L"GNRL_EA_PARAM_2", rtid)
                    .Text(L"GNRL_EA_PARAM_3", task_name)
                    .Text(L"GNRL_EA_PARAM_4", TaskStateName(state))
                    .Text(L"GNRL_EA_PARAM_5", std::to_wstring(reason))
                    .Text(L"GNRL_EA_DESCRIPTION", result_text)
                    .Number(L"GNRL_EA_SEVERITY", severity)
                    .Text(L"GNRL_EA_PARAM_8", packed)
                    .Text(L"GNRL_EA_PARAM_9", xml)
                    .Build();
  // Only a task that has just started gets a percentage, and it is 0.
  if (state == kStarted) {
    QVSTD::AutoPtr<QVPAR::IntValue> percent;
    QVPAR::CreateValue(0L, percent.out());
    params->AddValue(L"GNRL_COMPLETED_PERCENT", percent.get());
  }
  notifier().TaskStateChange(ptid, ManagementTaskState(state), params.get(),
                             QVSTD_GetPreciseTime());
}

}  // namespace VELTA::CVN::events
