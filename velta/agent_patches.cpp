// Patches of the product: starting the patch program with what an update
// brought, following the records it leaves, and the aggregated product status.
#include <algorithm>
#include <cwctype>
#include <iomanip>
#include <sstream>

#include "platform/base/guid.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/msi/patches.h"
#include "platform/security/process.h"
#include "platform/threading/sync.h"
#include "settings/status/installed_patches.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/edr_status.h"
#include "velta/registry_const_provider.h"
#include "velta/sensor_id.h"
#include "velta/service.h"

namespace VELTA::BL {

namespace {

std::string PatchNarrow(const std::wstring& text) {
  return platform::WideToAnsi(text);
}

// The installer's codes of the product's applied patches; false when the
// installer cannot answer.
bool EnumInstalledPatchCodes(std::vector<std::wstring>* codes) {
  for (DWORD index = 0;; ++index) {
    std::wstring code, transforms;
    const UINT rc =
        platform::msi::MsiEnumPatches(Settings::kProductCode, index, &code, &transforms);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) return false;
    codes->push_back(std::move(code));
  }
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// A patch file name from an update goes between quotes into the patch
// program's list: a bare name only, nothing that could end the quotes, split
// the list or point elsewhere.
bool IsPlainPatchFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return std::none_of(name.begin(), name.end(), [](wchar_t c) {
    return c == L'"' || c == L';' || c == L'\\' || c == L'/' || c == L':' || c < 0x20 || c == 0x7F;
  });
}

bool IsGuidText(const std::wstring& code) {
  return code.size() == 38 && code.front() == L'{' && code.back() == L'}' &&
         platform::ParseGuid(code).has_value();
}

void Append(std::wstring& list, const std::wstring& item) {
  if (item.empty()) return;
  if (!list.empty()) list += L";";
  list += item;
}

}  // namespace

const char* GetPatchTypeName(std::int32_t type) {
  switch (type) {
    case 0:
      return "Unknown";
    case 1:
      return "MaintenancePack";
    case 2:
      return "Patch";
    case 3:
      return "PatchRecall";
    default:
      return "Invalid Patch Type";
  }
}

std::wstring GetNelmorStoragePath() {
  return GetDataFolder() + L"nelmor.dat";
}

void SystemMonitorAgent::SetPatchProgramFolder(std::wstring folder) {
  std::lock_guard lock(patches_mutex_);
  patch_program_folder_ = std::move(folder);
}

void SystemMonitorAgent::SetAppliedPatchStore(std::unique_ptr<AppliedPatchStoreOpener> opener) {
  std::lock_guard lock(patches_mutex_);
  patch_store_opener_ = std::move(opener);
}

namespace {
std::mutex& DefaultPatchStoreMutex() {
  static std::mutex mutex;
  return mutex;
}
SystemMonitorAgent::AppliedPatchStoreOpenerFactory& DefaultPatchStoreOpener() {
  static SystemMonitorAgent::AppliedPatchStoreOpenerFactory factory;
  return factory;
}
}  // namespace

void SystemMonitorAgent::SetDefaultAppliedPatchStoreOpener(AppliedPatchStoreOpenerFactory factory) {
  std::lock_guard lock(DefaultPatchStoreMutex());
  DefaultPatchStoreOpener() = std::move(factory);
}

std::unique_ptr<AppliedPatchStore> SystemMonitorAgent::OpenPatchStore(const std::wstring& path) {
  std::lock_guard lock(patches_mutex_);
  if (!patch_store_opener_) {
    std::lock_guard default_lock(DefaultPatchStoreMutex());
    if (DefaultPatchStoreOpener()) patch_store_opener_ = DefaultPatchStoreOpener()();
  }
  return patch_store_opener_ ? patch_store_opener_->Open(path) : nullptr;
}

bool SystemMonitorAgent::ApplyPatches(const std::wstring& rtid,
                                      const Settings::RecordList<Settings::Nelmor>& entries,
                                      const std::wstring& bases_folder) {
  if (entries.empty()) {
    VELTA_BL_LOG(400) << "ApplyPatches: no new patches downloaded or need to be recalled";
    return false;
  }
  std::vector<std::wstring> installed;
  if (!EnumInstalledPatchCodes(&installed)) {
    VELTA_BL_LOG(300) << "ApplyPatches: unable to get installed patches";
    installed.clear();
  }
  std::wstring install, remove;
  for (const auto& entry : entries) {
    if (!entry) continue;
    switch (entry->State) {
      case 2:
        if (!IsPlainPatchFileName(entry->Name)) {
          VELTA_BL_LOG(300) << "ApplyPatches: skipped patch with unsafe file name '"
                            << PatchNarrow(entry->Name) << "'";
          break;
        }
        Append(install, entry->Name);
        break;
      case 3: {
        if (!IsGuidText(entry->PatchCode)) {
          VELTA_BL_LOG(300) << "ApplyPatches: skipped antipatch with malformed code '"
                            << PatchNarrow(entry->PatchCode) << "'";
          break;
        }
        const bool present = std::any_of(installed.begin(), installed.end(), [&](const auto& code) {
          return EqualNoCase(code, entry->PatchCode);
        });
        if (present) {
          Append(remove, entry->PatchCode);
        } else {
          VELTA_BL_LOG(300) << "ApplyPatches: antipatch '" << PatchNarrow(entry->PatchCode)
                            << "' not installed";
        }
        break;
      }
      default:
        VELTA_BL_LOG(300) << "ApplyPatches: unexpected module type="
                          << GetPatchTypeName(entry->State);
        break;
    }
  }
  VELTA_BL_LOG(400) << "ApplyPatches:\r\npatches to install: " << PatchNarrow(install)
                    << "\r\npatches to remove: " << PatchNarrow(remove);
  if (install.empty() && remove.empty()) {
    VELTA_BL_LOG(400) << "ApplyPatches: no new patches installed or need to be recalled";
    return false;
  }
  std::wstring command_line;
  if (!install.empty()) command_line += L"/u \"" + install + L"\" ";
  if (!remove.empty()) command_line += L"/x \"" + remove + L"\" ";
  command_line += L"/t " + rtid + L" ";
  command_line += L"/f \"" + bases_folder + L"\"";

  std::wstring folder;
  {
    std::lock_guard lock(patches_mutex_);
    folder = patch_program_folder_;
  }
  if (folder.empty()) {
    folder = platform::GetModuleFileName();
    const auto last = folder.find_last_of(L"\\/");
    folder = last == std::wstring::npos ? std::wstring() : folder.substr(0, last + 1);
  }
  const std::wstring program = folder + L"patch.exe";
  VELTA_BL_LOG(400) << "ApplyPatches: command line: " << PatchNarrow(program) << " "
                    << PatchNarrow(command_line);
  // The whole list goes to the patch program; a line no process can take is
  // refused rather than cut.
  if (command_line.size() > platform::security::kMaxCommandLine) {
    VELTA_BL_LOG(200) << "ApplyPatches: command line too long (" << command_line.size()
                      << " characters), patch.exe not started";
    return false;
  }
  // The patch program stops the service; it must be stoppable first.
  ::Service::EnableStopServiceSCM(true);
  platform::security::ProcessHandle process;
  const DWORD rc = platform::security::CreateProcess(
      program, command_line, platform::security::CREATE_NO_WINDOW, &process);
  if (rc != ERROR_SUCCESS) {
    std::ostringstream hex;
    hex << std::hex << std::uppercase << rc;
    VELTA_BL_LOG(200) << "ApplyPatches: patch.exe failed to run, win32error=0x" << hex.str();
    return false;
  }
  VELTA_BL_LOG(400) << "ApplyPatches: patch.exe started";
  process.Close();
  applied_patches_pending_ = true;
  patch_installation_start_ =
      platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
  return true;
}

void SystemMonitorAgent::ProcessAppliedPatchesInfo(std::int64_t now) {
  if (IsShuttingDown()) {
    VELTA_BL_LOG(300) << "ProcessAppliedPatchesInfo skipped: shutdown in progress";
    return;
  }
  if (!applied_patches_pending_.load() || now - patch_installation_start_.load() <= 9) return;
  VELTA_BL_LOG(500) << "ProcessAppliedPatchesInfo: enter.";
  try {
    const std::wstring path = GetNelmorStoragePath();
    std::unique_ptr<AppliedPatchStore> store = OpenPatchStore(path);
    if (!store) {
      VELTA_BL_LOG(500) << "ProcessAppliedPatchesInfo: database was not created "
                        << PatchNarrow(path);
      applied_patches_pending_ = false;
      return;
    }
    std::vector<AppliedPatchRecord> records = store->ReadAppliedPatches();
    if (records.empty()) {
      VELTA_BL_LOG(500) << "ProcessAppliedPatchesInfo: database is empty.";
      applied_patches_pending_ = false;
      return;
    }
    auto* publisher = FindView<PatchEventPublisherView>(FeatureSlot::kMessageBroker);
    std::size_t remaining = records.size();
    for (const AppliedPatchRecord& stored : records) {
      AppliedPatchRecord record = stored;
      try {
        if (publisher == nullptr)
          throw ProductError(17, __FILE__, __LINE__, "Message Broker not initialized");
        bool updated = false;
        if (publisher->PublishAllPatchEvents(record, &updated)) {
          store->RemoveAppliedPatch(record.rtid);
          --remaining;
          VELTA_BL_LOG(400) << "ProcessAppliedPatchesInfo: record removed for rtid="
                            << PatchNarrow(record.rtid);
        } else if (updated) {
          VELTA_BL_LOG(400) << "ProcessAppliedPatchesInfo: updating record for rtid="
                            << PatchNarrow(record.rtid);
          store->UpdateAppliedPatch(record);
        }
      } catch (const std::exception& e) {
        VELTA_BL_LOG(200) << "DirectorImpl::ProcessAppliedPatchesInfo: rtid="
                          << PatchNarrow(record.rtid) << " error occurred: " << e.what();
        try {
          store->RemoveAppliedPatch(record.rtid);
        } catch (const std::exception&) {
        }
        --remaining;
      }
    }
    if (remaining > 0) {
      VELTA_BL_LOG(400) << "ProcessAppliedPatchesInfo: patching is not complete (" << remaining
                        << ")";
      return;
    }
    HANDLE done = platform::threading::OpenEvent(L"Global\\ProcessAppliedPatchesInfoDone");
    if (done != nullptr) {
      platform::threading::SetEvent(done);
      VELTA_BL_LOG(400) << "ProcessAppliedPatchesInfo: 'ProcessAppliedPatchesInfoDone' event set";
      platform::CloseHandle(done);
    } else {
      VELTA_BL_LOG(400) << "ProcessAppliedPatchesInfo: 'ProcessAppliedPatchesInfoDone' event "
                           "isn't available, win32err="
                        << platform::GetLastError();
    }
  } catch (const ProductError& e) {
    VELTA_BL_LOG(200) << "ProcessAppliedPatchesInfo: error occurred: " << e.what();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ProcessAppliedPatchesInfo: unknown error occurred: " << e.what();
  }
}

void SystemMonitorAgent::GetProductAggregatedStatus(Settings::ProductAggregatedStatus& status) {
  status = Settings::ProductAggregatedStatus{};
  // Each source on its own: a missing feature hides only its own part.
  auto guarded = [](const char* what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      VELTA_BL_LOG(500) << "GetProductAggregatedStatus: " << what << ": " << e.what();
    }
  };
  guarded("sandbox", [&] {
    auto* sandbox = dynamic_cast<SandboxStatusView*>(&GetSandbox());
    if (sandbox != nullptr) status.SandboxStatus = sandbox->GetSandboxStatus();
  });
  guarded("isolation", [&] {
    if (auto* isolation = FindView<IsolationStatusView>(FeatureSlot::kNetworkIsolation))
      status.IsolationStatus = isolation->GetIsolationStatus();
  });
  guarded("edr", [&] {
    if (auto* edr = FindView<EdrStatusService>(FeatureSlot::kEdrStatusService)) {
      const EdrStatus s = edr->GetEdrStatus();
      status.EdrStatus = {s.connected,           s.enabled,  s.node, s.malfunctioned,
                          s.integration_started, s.installed};
      const EdrTesselStatus t = edr->GetEdrTesselStatus();
      status.EdrBrevaneStatus = {t.kill_chain_enabled, t.telemetry_collected, t.component_installed,
                                 t.malfunctioned};
    }
  });
  auto& info = status.ProductInfo;
  guarded("bases", [&] {
    if (auto* bases = FindView<BasesDateView>(FeatureSlot::kBasesManager))
      info.BasesUpdateTime = static_cast<std::int64_t>(bases->GetBasesDate() / 10'000'000);
  });
  guarded("system", [&] {
    info.Version = GetProductVersionW();
    info.InstallId = platform::FormatGuid(RegistryConstProvider::GetInstallId(),
                                          platform::GuidFormat::kBracesUpper);
    info.MachineId = GetMachineGuidString();
    info.SensorId = platform::FormatGuid(SensorId(), platform::GuidFormat::kBracesUpper);
    info.InstallLcid = RegistryConstProvider::GetInstallLcid();
    info.InstalledPlatform = RegistryConstProvider::GetInstallPlatformType();
    info.InstallDate = RegistryConstProvider::GetInstallTime();
  });
  try {
    std::vector<std::wstring> codes;
    if (EnumInstalledPatchCodes(&codes)) {
      Settings::RecordList<Settings::Nelmor> list;
      for (const auto& code : codes) {
        auto entry = std::make_shared<Settings::Nelmor>(code);
        entry->State = 2;
        auto property = [&](const wchar_t* name, std::wstring* value) {
          return platform::msi::MsiGetPatchInfoEx(code, Settings::kProductCode, nullptr,
                                                  platform::msi::MSIINSTALLCONTEXT_MACHINE, name,
                                                  value) == ERROR_SUCCESS;
        };
        std::wstring date;
        if (property(platform::msi::INSTALLPROPERTY_INSTALLDATE, &date)) {
          std::int32_t number = 0;
          if (!date.empty()) number = static_cast<std::int32_t>(std::stol(date));
          entry->InstallDate = number;
          info.ModulesUpdateTime = std::max(info.ModulesUpdateTime, entry->InstallDate);
        }
        property(platform::msi::INSTALLPROPERTY_DISPLAYNAME, &entry->DisplayName);
        property(platform::msi::INSTALLPROPERTY_MOREINFOURL, &entry->MoreInfoUrl);
        list.push_back(std::move(entry));
      }
      info.InstalledPatches = std::move(list);
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(400) << "Unable to get product installed patches: " << e.what();
  }
  try {
    const std::wstring path = GetNelmorStoragePath();
    std::unique_ptr<AppliedPatchStore> store = OpenPatchStore(path);
    if (!store) {
      VELTA_BL_LOG(400) << "Unable to open: " << PatchNarrow(path);
    } else {
      auto available = store->ReadAvailablePatches();
      if (available.empty()) {
        VELTA_BL_LOG(400) << "Available patch database is empty.";
      } else {
        auto installed_code = [&](const std::wstring& code) {
          return std::any_of(info.InstalledPatches.begin(), info.InstalledPatches.end(),
                             [&](const auto& p) { return p && p->PatchCode == code; });
        };
        Settings::RecordList<Settings::Nelmor> kept;
        for (const auto& entry : available) {
          if (!entry) continue;
          if (entry->State == 1 || (entry->State == 2 && !installed_code(entry->PatchCode)) ||
              (entry->State == 3 && installed_code(entry->PatchCode))) {
            kept.push_back(entry);
          }
        }
        info.AvailablePatches = std::move(kept);
      }
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read available patches: " << e.what();
  }
  {
    // The local wall-clock time read as if it were UTC.
    const std::uint64_t local =
        platform::FileTimeToLocalFileTime(platform::CurrentClock()->NowFileTime());
    info.AvBasesDateTime = platform::FileTimeToUnixSeconds(local);
  }
  guarded("mdr", [&] {
    auto* mdr = dynamic_cast<MdrServiceView*>(GetMdrService().get());
    if (mdr == nullptr) return;
    const bool connected = mdr->IsEnabled();
    const std::wstring node = mdr->GetNode();
    status.MdrStatus.Enabled = true;
    status.MdrStatus.Malfunctioned = node.empty();
    if (connected) status.MdrStatus.Node = node;
  });
}

}  // namespace VELTA::BL
