// The process flavours of the YARA scan: each selected process is dumped by
// the user-mode API monitor into the product's own temporary folder, the dump
// is classified like a file, and a dump with a matched rule is kept only as a
// zip archive in the backup storage. Dumps hold whole process memory: they
// never leave that folder, are never logged, and no dump or archive outlives
// the handling of its process (a file that cannot be deleted goes at restart).

#include "platform/base/text.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/concurrency.h"
#include "tool/system/impersonation.h"
#include "tool/system/path_pattern.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/zip/minizipper.h"
#include "velta/detail/storage_api.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/tasks/process_dump_services.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"
#include "velta/tasks/task_services.h"
#include "velta/tasks/yara_scanner_task.h"

namespace VELTA::BL {

namespace {

// Goes with size 0 in a record whose backup failed, so the match is still reported although no
// archive exists for it.
constexpr const wchar_t* kZeroUuid = L"00000000-0000-0000-0000-000000000000";

std::string DumpLogText(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// image name + "." + extension + "." + pid + "." + upid + ".dmp"
std::wstring DumpName(const std::wstring& image, std::uint32_t pid, std::uint64_t upid) {
  // For C:\Apps\tool.exe with pid 42 and upid 7 the result is tool.exe.42.7.dmp. An image without
  // an extension keeps both dots, as in tool..42.7.dmp.
  std::wstring name;
  std::wstring extension;
  tool::split_path(image, nullptr, nullptr, &name, &extension);
  if (!extension.empty() && extension.front() == L'.') extension.erase(0, 1);
  return name + L"." + extension + L"." + std::to_wstring(pid) + L"." + std::to_wstring(upid) +
         L".dmp";
}

}  // namespace

// Handles the selected processes one at a time, so the dump of one is released before the next is
// written. A failure stays with its process and is logged; a cancellation leaves by exception, and
// the records gathered so far are lost with it.
std::vector<YaraScannerTask::MemoryScanRecord> YaraScannerTask::ScanProcesses(
    const ProcessSelection& select) {
  const auto context = MakeScanContext();
  std::vector<MemoryScanRecord> records;
  ProcessDumpServices* dumps = nullptr;
  try {
    dumps = Services().GetProcessDumpServices();
  } catch (const ProductError&) {
  }
  // Without the dump service the list is empty, and the scan ends with no records instead of an
  // error.
  const auto processes = dumps != nullptr
                             ? dumps->EnumerateProcesses()
                             : std::vector<std::shared_ptr<system_audit::runtime_process_info>>();
  const std::wstring temp = GetProductDataFolder() + L"Temp\\";

  for (const auto& process : processes) {
    ThrowIfCanceled();
    if (!process) continue;
    const std::uint32_t pid = process->pid();
    const std::uint64_t upid = process->unique_pid();
    const std::wstring& image = process->image_path();
    const std::string which = "PID = " + std::to_string(pid) + ", UPID = " + std::to_string(upid);
    if (!select(pid, image)) {
      TaskLog(500, "Skipped: " + which + ", image = " + DumpLogText(image));
      continue;
    }
    TemporaryFileGuard dump;
    try {
      winapi::create_directories(temp);
      // The guard takes the path before the dump is written, so a dump left half-written by a
      // failure is covered too.
      dump.Reset(temp + DumpName(image, pid, upid));
      TaskLog(500, "Writing memory dump... [" + which + ", image = " + DumpLogText(image) +
                       "] path = " + DumpLogText(dump.path()));
      if (dumps == nullptr)
        throw ProductError(17, __FILE__, __LINE__, "User Mode Api Monitor not initialized");
      dumps->DumpProcessMemory(pid, kYaraDumpType, dump.path());
      ThrowIfCanceled();
      TaskLog(500, "Scanning... [" + which + "]");
      // ScanFile applies the settings' file size limit to dumps as well and logs its own failures;
      // both cases come back empty, just like a dump without a match.
      auto record = ScanFile(dump.path(), context);
      if (record) {
        TemporaryFileGuard archive;
        try {
          ThrowIfCanceled();
          // Skips the first character of the text and keeps 36, the length of a UUID with its four
          // hyphens.
          archive.Reset(temp + winapi::new_uuid().substr(1, 36) + L".zip");
          {
            // The inner block destroys the zipper before the archive's path goes to the backup
            // storage.
            zip::minizipper zipper(archive.path(), false, 9);
            TaskLog(500, "Compressing... path = " + DumpLogText(archive.path()));
            zipper.AddFile(dump.path());
          }
          ThrowIfCanceled();
          std::wstring user;
          try {
            // The user stays empty when the lookup fails; the backup goes ahead regardless.
            user = winapi::get_user_name();
          } catch (const std::exception&) {
          }
          const qb::object stored = Services().GetBackupStorage().Add(user, archive.path());
          TaskLog(500, "Backup: uuid = " + DumpLogText(stored.uuid) +
                           ", size = " + std::to_string(stored.size) + " byte(s).");
          records.push_back(MemoryScanRecord{image, stored.size, stored.uuid, record->context});
          TaskLog(500, "Cleanup: " + DumpLogText(archive.path()));
        } catch (const Concurrency::task_canceled&) {
          // Passed on ahead of the general handler, so that a cancellation is not recorded as a
          // failed backup.
          throw;
        } catch (const std::exception& e) {
          records.push_back(MemoryScanRecord{image, 0, kZeroUuid, record->context});
          TaskLog(300, "Failed to backup memory dump: " + which + ", reason = " + e.what() + ", " +
                           Ids());
        }
      }
      // Only announces the deletion: the guard acts when this iteration ends.
      TaskLog(500, "Cleanup: " + DumpLogText(dump.path()));
    } catch (const Concurrency::task_canceled&) {
      throw;
    } catch (const std::exception& e) {
      TaskLog(300, "Failed to dump/scan process memory: " + which + ", reason = " + e.what() +
                       ", " + Ids());
    }
  }
  return records;
}

void YaraScannerTask::AppendMemoryResults(const std::vector<MemoryScanRecord>& records) {
  auto& result = Result();
  for (const auto& record : records) {
    auto scan = std::make_shared<Settings::YaraScannerResult::ScanResult>(
        MakeScanResult(record.object_name, record.context));
    auto aux = std::make_shared<Settings::YaraScannerResult::AuxMemory>();
    aux->ObjectName = record.object_name;
    aux->Size = record.size;
    aux->UUID = record.uuid;
    // The two lists run in parallel: entry n of one describes the same object as entry n of the
    // other, so both must grow together. The process scan and the memory scan append to the same
    // lists, and a process selected by both appears twice.
    result.MemoryScanAux.push_back(std::move(aux));
    result.MemoryScanResult.push_back(std::move(scan));
  }
}

}  // namespace VELTA::BL
