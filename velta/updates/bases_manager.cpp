#include "velta/updates/bases_manager.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "settings/settings_ser/qel_settings.h"
#include "tool/system/files.h"
#include "tool/system/work_queue.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/event_processor.h"
#include "velta/messages/file_messages.h"
#include "velta/registry_const_provider.h"
#include "velta/sensor_api.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/bases_info.h"
#include "velta/updates/qel_segment.h"

namespace VELTA::BL {

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000ll;
constexpr std::uint32_t kSystemPid = 4;

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::int64_t NowSince1970() {
  return static_cast<std::int64_t>(platform::GetSystemTimeAsFileTime()) - kUnixEpochAsFileTime;
}

// Copies each file, overwriting; a failure is logged and the next one is tried.
void CopyFiles(const std::wstring& source_folder, const std::wstring& destination_folder,
               const std::vector<std::wstring>& names) {
  for (const auto& name : names) {
    const std::wstring source = source_folder + name;
    const std::wstring destination = destination_folder + name;
    if (const DWORD error = platform::fs::CopyFile(source, destination, false); error != 0) {
      VELTA_BL_LOG(300) << "CopyNewBases: failed to copy " << Narrow(source) << " to "
                        << Narrow(destination) << ": result=0x" << Hex(error);
    }
  }
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

}  // namespace

const std::vector<std::wstring>& RuleFilterFiles() {
  static const std::vector<std::wstring> files = {
      L"process.include.filters.xml",
      L"process.exclude.filters.xml",
      L"dll.include.filters.xml",
      L"dll.exclude.filters.xml",
      L"registry.include.filters.xml",
      L"registry.exclude.filters.xml",
      L"network.include.filters.xml",
      L"network.exclude.filters.xml",
      L"file.include.filters.xml",
      L"file.exclude.filters.xml",
      L"logonsession.include.filters.xml",
      L"logonsession.exclude.filters.xml",
      L"wel.filters.xml",
      L"consoleinput.include.filters.xml",
      L"consoleinput.exclude.filters.xml",
      L"detects.include.filters.xml",
      L"detects.exclude.filters.xml",
      L"mdr.process.include.filters.xml",
      L"mdr.process.exclude.filters.xml",
      L"mdr.dll.include.filters.xml",
      L"mdr.dll.exclude.filters.xml",
      L"mdr.registry.include.filters.xml",
      L"mdr.registry.exclude.filters.xml",
      L"mdr.registry.filters.xml",
      L"mdr.file.include.filters.xml",
      L"mdr.file.exclude.filters.xml",
      L"mdr.network.include.filters.xml",
      L"mdr.network.exclude.filters.xml",
      L"mdr.wel.filters.xml",
      L"mdr.wmi.filters.xml",
  };
  return files;
}

BasesManager::BasesManager(BasesManagerAgent& agent)
    : agent_(agent), qel_segment_check_(CheckQelSegment) {
  VELTA_BL_LOG(500) << "Read bases update time";
  // The stored value (or the installation time) is already in 100-ns units.
  update_time_ = static_cast<std::int64_t>(RegistryConstProvider::GetBasesUpdateTime());
  VELTA_BL_LOG(500) << "Read bases update time = " << update_time_ / 10000000;
}

BasesManager::~BasesManager() = default;

void BasesManager::Subscribe() {
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationBasesUpdatedSignal& signal) { OnBasesUpdated(signal); });
}

void BasesManager::Unsubscribe() {
  connection_.Disconnect();
  RegistryConstProvider::SetBasesUpdateTime(static_cast<std::uint64_t>(GetBasesUpdateTime()));
}

std::int64_t BasesManager::GetBasesUpdateTime() {
  std::lock_guard lock(mutex_);
  return update_time_;
}

void BasesManager::OnBasesUpdated(const ApplicationBasesUpdatedSignal& signal) {
  AcceptNewBases(signal.bases, signal.currentBases, signal.nothingToUpdate);
  agent_.ApplyPatches(signal);
}

void BasesManager::AcceptNewBases(const std::wstring& new_bases_folder,
                                  const std::wstring& current_bases_folder,
                                  bool nothing_to_update) {
  VELTA_BL_LOG(500) << "AcceptNewBases: begin newBasesFolder = " << Narrow(new_bases_folder)
                    << ", currentBasesFolder = " << Narrow(current_bases_folder)
                    << ", nothingToUpdate = " << (nothing_to_update ? "true" : "false");
  if (nothing_to_update) {
    if (const DWORD result = files::remove_directory_tree(new_bases_folder); result != 0) {
      VELTA_BL_LOG(300) << "AcceptNewBases: failed to remove new temporary bases folder "
                        << Narrow(new_bases_folder) << " error code " << result;
    } else {
      VELTA_BL_LOG(300) << "AcceptNewBases: temporary bases folder = " << Narrow(new_bases_folder)
                        << " removed";
    }
    VELTA_BL_LOG(500) << "AcceptNewBases: end";
    return;
  }

  std::lock_guard lock(mutex_);
  update_time_ = NowSince1970();
  VELTA_BL_LOG(500) << "Bases update time = " << update_time_ / 10000000;

  const std::wstring backup =
      GetBasesFolder() +
      platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
  DWORD error = platform::fs::MoveFileEx(current_bases_folder, backup, 0);
  const bool backed_up = error == 0;
  if (!backed_up) {
    VELTA_BL_LOG(300) << "AcceptNewBases: failed to copy current bases to the backup bases folder "
                      << Narrow(backup) << ", error = 0x" << Hex(error);
  }

  int attempts = 0;
  bool swapped = false;
  while (attempts < kSwapAttempts) {
    ++attempts;
    error = platform::fs::MoveFileEx(new_bases_folder, current_bases_folder, 0);
    if (error == 0) {
      swapped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(swap_pause_ms_));
  }

  bool keep_backup = false;
  if (swapped) {
    CopyNewBases();
    CheckQelSegmentIfEnabled();
    CopyNewFilterFiles();
    SpawnEchoFerrow(current_bases_folder);
    FireBasesChanged(current_bases_folder);
    UpdateFileControlFlagsRevision();
  } else {
    VELTA_BL_LOG(300) << "AcceptNewBases: failed to copy new bases '" << Narrow(new_bases_folder)
                      << "' to the current bases folder '" << Narrow(current_bases_folder)
                      << "', error=0x" << Hex(error) << ", count=0x" << Hex(attempts);
    DWORD restore_error = ERROR_FILE_NOT_FOUND;
    if (backed_up) restore_error = platform::fs::MoveFileEx(backup, current_bases_folder, 0);
    if (!backed_up || restore_error != 0) {
      // The backup then holds the only copy of the previous bases: it stays.
      keep_backup = backed_up;
      VELTA_BL_LOG(200) << "AcceptNewBases: can't restore current bases from backup folder"
                        << Narrow(backup) << ", error 0x" << Hex(restore_error);
    }
    if (const DWORD result = files::remove_directory_tree(new_bases_folder); result != 0) {
      VELTA_BL_LOG(300) << "AcceptNewBases: failed to remove temporary updated bases folder "
                        << Narrow(new_bases_folder) << " error code " << result;
    }
  }

  if (!keep_backup) {
    const DWORD result = files::remove_directory_tree(backup);
    if (result != 0 && result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND) {
      VELTA_BL_LOG(300) << "AcceptNewBases: failed to remove temporary backup bases folder "
                        << Narrow(backup) << " error code=0x" << Hex(result);
    }
  }
  VELTA_BL_LOG(500) << "AcceptNewBases: end";
}

namespace {

using platform::fs::FILE_ATTRIBUTE_DIRECTORY;
using platform::fs::FILE_ATTRIBUTE_REPARSE_POINT;
using platform::fs::INVALID_FILE_ATTRIBUTES;
using platform::fs::WIN32_FIND_DATAW;

bool IsFolder(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && entry.cFileName != L"." &&
         entry.cFileName != L"..";
}

std::uint64_t WriteTime(const WIN32_FIND_DATAW& entry) {
  return (std::uint64_t{entry.ftLastWriteTime.dwHighDateTime} << 32) |
         entry.ftLastWriteTime.dwLowDateTime;
}

// The sub-folders of a folder (no links), with their last write times.
std::vector<std::pair<std::wstring, std::uint64_t>> SubFolders(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, std::uint64_t>> found;
  WIN32_FIND_DATAW entry;
  auto search = platform::fs::FindFirstFile(folder + L"*", &entry);
  if (!search) return found;
  do {
    if (IsFolder(entry)) found.emplace_back(entry.cFileName, WriteTime(entry));
  } while (platform::fs::FindNextFile(search, &entry));
  return found;
}

}  // namespace

void BasesManager::RecoverInterruptedUpdate() {
  try {
    std::lock_guard lock(mutex_);
    const std::wstring bases = GetBasesFolder();
    const std::wstring current = GetCurrentBasesFolder();
    if (platform::fs::GetFileAttributes(current) == INVALID_FILE_ATTRIBUTES) {
      // Backups are named by a GUID of plain lower-case digits.
      std::wstring newest;
      std::uint64_t newest_time = 0;
      for (const auto& [name, time] : SubFolders(bases)) {
        if (name.size() != 36 || !platform::ParseGuid(name)) continue;
        if (newest.empty() || time > newest_time) {
          newest = name;
          newest_time = time;
        }
      }
      if (!newest.empty()) {
        const DWORD error = platform::fs::MoveFileEx(bases + newest, current, 0);
        if (error == 0) {
          VELTA_BL_LOG(300) << "RecoverInterruptedUpdate: current bases restored from the backup "
                            << Narrow(bases + newest);
        } else {
          VELTA_BL_LOG(200) << "RecoverInterruptedUpdate: can't restore current bases from the "
                               "backup "
                            << Narrow(bases + newest) << ", error 0x" << Hex(error);
        }
      }
    }
    const std::wstring temp = GetBasesTempFolder();
    for (const auto& [name, time] : SubFolders(temp)) {
      (void)time;
      const DWORD result = files::remove_directory_tree(temp + name);
      VELTA_BL_LOG(300) << "RecoverInterruptedUpdate: stale task bases folder "
                        << Narrow(temp + name) << " removed: status=0x" << Hex(result);
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "RecoverInterruptedUpdate: " << e.what();
  }
}

void BasesManager::CopyNewBases() {
  CopyFiles(GetCurrentBasesFolder(), GetQelFolder(), {L"qvsrl.dat"});
  CopyFiles(GetUpdateFolder(), GetQelFolder(),
            {L"qelcliwin32keys.dat", L"pqel_certs.pem", L"qc_velta39.xms", L"qh_velta39.xms"});
}

void BasesManager::CopyNewFilterFiles() {
  CopyFiles(GetCurrentBasesFolder(), GetDataFolder(), RuleFilterFiles());
}

void BasesManager::CheckQelSegmentIfEnabled() {
  Settings::QelServiceSettings settings;
  if (!agent_.ReadQelServiceSettings(settings)) {
    VELTA_BL_LOG(200) << "Unable to load QelServiceSettings";
    return;
  }
  if (!settings.Enable.Get()) {
    VELTA_BL_LOG(500) << "QelService disabled";
    return;
  }
  if (qel_segment_check_) {
    qel_segment_check_(
        GetUpdateFolder(), GetBasesTempFolder(), L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        L"The software works and processes data under relevant laws and uses the appropriate "
        L"infrastructure.",
        L"QEL region changed");
  }
}

void BasesManager::SpawnEchoFerrow(const std::wstring& current_bases_folder) {
  try {
    BasesInfo info;
    if (!ReadBasesInfo(current_bases_folder + L"ferrow.stt", info)) {
      VELTA_BL_LOG(300) << "SpawnEchoFERROW: Unable to read FERROW.stt";
      return;
    }
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    auto system = system_audit::runtime_process_cache::instance().find_by_pid(kSystemPid, now);
    if (!system) {
      VELTA_BL_LOG(200) << "SpawnEchoFERROW: Unable to find system pid=4";
      return;
    }
    const auto date = platform::FileTimeToSystemTime(platform::UnixSecondsToFileTime(info.date));
    if (!date) throw std::runtime_error("invalid bases date");
    const std::string name = "FERROWBASE-" + std::to_string(date->wYear) + "-" +
                             TwoDigits(date->wMonth) + "-" + TwoDigits(date->wDay) + "T" +
                             TwoDigits(date->wHour) + ":" + TwoDigits(date->wMinute) + ":" +
                             TwoDigits(date->wSecond) + "Z.txt";
    const std::wstring wide_name = platform::Utf8ToWide(name);
    const std::vector<std::uint8_t> id =
        tool::crypt::get_hash_provider()->salted_sha256(wide_name, {});
    system_audit::image_info file(wide_name, id, 0);
    VELTA_BL_LOG(500) << "SpawnEchoFERROW:\r\nPID         : " << system->pid()
                      << "\r\nUPID        : " << system->unique_pid()
                      << "\r\nFileName    : " << name << "\r\nFileUnqId   : " << HexBytes(id)
                      << "\r\n";
    auto event = Messages::MakeFileChanged(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - kUnixEpochAsFileTime), 1, 0, 0,
        system, std::move(file));
    agent_.GetMessageBrokerProxy().Process(event);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SpawnEchoFERROW: Unable to send FERROW base info: " << e.what();
  }
}

void BasesManager::FireBasesChanged(const std::wstring& current_bases_folder) {
  ApplicationBasesChangedSignal signal{current_bases_folder};
  agent_.GetWorkQueue().Post(signals::MakeFireTask(agent_.GetSignalCommutator(), signal));
}

void BasesManager::UpdateFileControlFlagsRevision() {
  auto sensor = agent_.GetSensorApi();
  if (!sensor) return;
  try {
    std::uint64_t previous = 0;
    std::uint64_t current = 0;
    sensor->QueryFileControlFlagsRevision(&previous);
    sensor->UpdateFileControlFlagsRevision();
    sensor->QueryFileControlFlagsRevision(&current);
    VELTA_BL_LOG(300) << "AcceptNewBases: file control flags revision has been updated: \r\n"
                      << "Previous Revision: 0x" << Hex(previous) << "\r\n"
                      << "New Revision     : 0x" << Hex(current) << "\r\n";
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "AcceptNewBases: unable to update file control flags revision: "
                      << e.what();
  }
}

}  // namespace VELTA::BL
