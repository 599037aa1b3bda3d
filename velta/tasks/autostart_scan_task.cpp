#include "velta/tasks/autostart_scan_task.h"

#include <exception>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "settings/tasks/task_result_holder.h"
#include "tool/system/impersonation.h"
#include "tool/system/util.h"
#include "tool/system/velta_error.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/image_info_lookup.h"
#include "tool/system_audit/image_info_provider.h"
#include "velta/event_processor.h"
#include "velta/messages/process_messages.h"
#include "velta/tasks/autostart_scan_services.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_services.h"

namespace VELTA::BL {

namespace {

constexpr std::int32_t kFailed = 8;
constexpr std::int32_t kCompleted = 9;
constexpr std::uint32_t kCanceled = 1223;

namespace fs = platform::fs;

std::string Text(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

}  // namespace

system_audit::area_scanner::options MakeAutorunsScanOptions() {
  namespace areas = system_audit::autoruns::areas;
  system_audit::area_scanner::options options;
  for (std::uint32_t area = 1; area <= 17; ++area)
    options.areas.push_back(static_cast<areas::type>(area));
  for (const std::uint32_t area : {20u, 18u, 19u})
    options.areas.push_back(static_cast<areas::type>(area));
  options.flags = 0x40000003u;
  options.multi_threaded = false;
  return options;
}

bool AutoStartScanTask::Executable::operator<(const Executable& other) const {
  if (image_path != other.image_path) return image_path < other.image_path;
  if (command_line != other.command_line) return command_line < other.command_line;
  return !on_disk && other.on_disk;
}

AutoStartScanTask::AutoStartScanTask(const TaskCreation& creation) : TaskImpl(creation) {
  TaskLog(500, "Task created: " + Text(GetName()) + ", " + Ids());
}

AutoStartScanTask::~AutoStartScanTask() = default;

Settings::AutoStartScanResult& AutoStartScanTask::Result() const {
  return ResultHolderAs<Settings::TaskResultHolder<Settings::AutoStartScanResult>>().GetResult();
}

bool AutoStartScanTask::ProcessItemCallback(void* context,
                                            const system_audit::autoruns::entry& entry) {
  auto& scan = *static_cast<ScanContext*>(context);
  if (scan.token.is_canceled()) {
    TaskLog(500, "ProcessItemCallback canceled");
    return false;
  }
  std::vector<std::pair<std::wstring, std::wstring>> executables;
  for (const auto& file : entry.files) executables.emplace_back(file.path, file.note);
  if (TaskLogEnabled(500)) {
    TaskLog(500, " ProcessItemCallback: entry: " + std::to_string(entry.area) +
                     "\r\nKey: " + Text(entry.key) + "\r\nName: " + Text(entry.name) +
                     "\r\nValue: " + Text(FormatRegistryValue(entry.value_type, entry.value)) +
                     "\r\n" + Text(FormatAutorunExecutables(executables)) +
                     "OnDisk: " + (entry.on_disk ? "1" : "0"));
  }
  std::lock_guard lock(scan.mutex);
  if (scan.area_callback) scan.area_callback(static_cast<std::uint32_t>(entry.area));
  for (const auto& [path, command_line] : executables)
    scan.executables.insert(Executable{path, command_line, entry.on_disk, {}, {}});
  return true;
}

void AutoStartScanTask::OnAreaChanged(std::uint32_t area) {
  if (area == last_area_.load()) return;
  last_area_ = area;
  progress_ = static_cast<std::uint16_t>(progress_.load() + 5);
  SetCompletePercent(progress_.load());
}

void AutoStartScanTask::Run() {
  RunHandled([this] { Work(); }, {L"scan completed", L"exception occured"},
             [this](std::exception_ptr error) {
               try {
                 std::rethrow_exception(error);
               } catch (const Concurrency::task_canceled& e) {
                 TaskLog(300, std::string("Task execution canceled: ") + e.what() + ", " + Ids());
                 CommitResult(kCanceled, L"task execution canceled");
               } catch (const std::exception& e) {
                 // The 'Run As' logon's failure too: the scan never runs under it.
                 TaskLog(500, "Task: " + Text(GetName()) + ", failed, " + Ids());
                 SetBackTrace(e.what());
                 CommitState(kFailed, 1287, L"exception occured");
               }
               return true;
             });
}

bool AutoStartScanTask::ScanAreas(ScanContext& context) {
  system_audit::area_scanner scanner(MakeAutorunsScanOptions(), {});
  return scanner.scan(&AutoStartScanTask::ProcessItemCallback, &context, context.token);
}

void AutoStartScanTask::Work() {
  std::wstring user;
  try {
    user = winapi::get_user_name();
  } catch (const std::exception&) {
  }
  TaskLog(500, "User associated with the current thread: " + Text(user) + ", " + Ids());
  // The logon is checked, but the scan runs in the service's own context.
  if (HasRunAsCredential()) LogonRunAsUser();
  TaskLog(500, "Running task: " + Text(GetName()) + ", " + Ids());

  ScanContext context;
  context.token = GetCancellationToken();
  context.area_callback = [this](std::uint32_t area) { OnAreaChanged(area); };
  const std::string name = Text(GetName());
  if (!ScanAreas(context)) {
    TaskLog(500, "Task: " + name + " process scan canceled");
    CommitState(kFailed, kCanceled, L"Process scan canceled");
    return;
  }

  auto& result = Result();
  TaskLog(500, "Task: " + name + " process scan completed. Found entries: " +
                   std::to_string(context.executables.size()));
  result.FoundItemsCount = static_cast<std::uint32_t>(context.executables.size());
  winapi::wow64_fs_redirection_guard redirection;
  for (const Executable& found : context.executables) {
    if (context.token.is_canceled()) {
      TaskLog(500, "Task: " + name + " enrichment canceled");
      CommitState(kFailed, kCanceled, L"Enrichment canceled");
      return;
    }
    Executable executable = found;
    try {
      Describe(executable);
    } catch (const Concurrency::task_canceled&) {
      throw;
    } catch (const std::exception& e) {
      TaskLog(300, "Task: " + name + " failed to process entry=" + Text(executable.image_path) +
                       ": " + e.what());
      ++result.ErrorItemsCount;
    }
  }
  TaskLog(500, "Task: " + name + " completed");
  CommitState(kCompleted, 0, L"scan completed");
}

void AutoStartScanTask::Describe(Executable& executable) {
  auto& result = Result();
  const std::string name = Text(GetName());
  if (executable.on_disk) {
    HANDLE file =
        fs::CreateFileW(executable.image_path, fs::GENERIC_READ,
                        fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE | fs::FILE_SHARE_DELETE, nullptr,
                        fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
      TaskLog(500, "Task: " + name + " failed to open file: " + Text(executable.image_path) +
                       ", error: " + std::to_string(platform::GetLastError()));
    } else {
      struct Closer {
        HANDLE handle;
        ~Closer() { platform::CloseHandle(handle); }
      } closer{file};
      executable.md5 = system_audit::image_info_provider::get_file_md5(executable.image_path);
      executable.sha256 = system_audit::image_info_provider::get_file_sha256(executable.image_path);
      ++result.FileItemsCount;
    }
  } else {
    ++result.FilelessItemsCount;
  }

  auto event = std::make_shared<Messages::AutoStartEntry>();
  event->set_command_line(executable.command_line);
  event->set_not_on_disk(!executable.on_disk);
  auto image = std::make_shared<system_audit::image_info>();
  AutoStartScanServices* services = Services().GetAutoStartScanServices();
  auto cache = services != nullptr ? services->GetImageTrackChangesDatabase() : nullptr;
  const auto key = system_audit::caches::image_cache_key(executable.image_path, executable.sha256);
  if (cache && cache->get_image_info(key, *image)) {
    TaskLog(400, "Task: " + name + " ImgInfoCache got info: " + Text(image->file_path()));
  } else {
    try {
      *image = system_audit::image_info_provider::get_image_info_with_hashes(
          executable.image_path, key, executable.md5, executable.sha256);
      if (image->pe_type() != 0)
        system_audit::image_info_provider::collect_signature_info(executable.image_path, *image);
    } catch (const std::exception& e) {
      // A file that is not there (or fileless) still gets its event, with
      // the path and whatever digests there are.
      TaskLog(300, "Task: " + name + " no image information of " + Text(executable.image_path) +
                       ": " + e.what());
      *image = system_audit::image_info();
      image->set_file_path(executable.image_path);
      image->set_image_hash_md5(executable.md5);
      image->set_image_hash_sha256(executable.sha256);
    }
  }
  event->set_image(image);
  TaskLog(400, "Task: " + name + " Processed: Name: " + Text(image->file_path()) +
                   " Command: " + Text(executable.command_line) +
                   " Hash: " + system_audit::convertor::to_hex_string(executable.md5));
  ++result.ProcessedItemsCount;
  if (services == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Message Broker Proxy not initialized");
  services->GetMessageBrokerProxy().Process(event);
}

}  // namespace VELTA::BL
