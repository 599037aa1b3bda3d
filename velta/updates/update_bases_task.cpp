#include "velta/updates/update_bases_task.h"

#include <algorithm>
#include <cwctype>

#include "component/ozu/environment.h"
#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "platform/base/guid.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "qel/qel_env/environment_objects.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "settings/tasks/update_task_settings.h"
#include "storages/nelmorstorage.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/recursive_file_iterator.h"
#include "tool/system/winapi.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/registry_const_provider.h"
#include "velta/tasks/task_services.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/updater_services.h"
#include "velta/updates/updater_settings.h"

namespace VELTA::BL {

namespace {

constexpr const char* kBasesTaskSource = "velta\\detail\\updater\\updatebasestask";

std::string BasesNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string BasesHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

UpdateTaskServices* ServicesOf(const TaskCreation& creation) {
  return creation.services ? creation.services->GetUpdateTaskServices() : nullptr;
}

std::wstring TaskBasesFolderOf(const TaskCreation& creation) {
  return GetBasesTempFolder() + creation.rtid + L"\\";
}

std::map<std::wstring, std::wstring> EngineVariables(const std::wstring& task_bases_folder) {
  std::wstring program = platform::GetModuleFileName();
  const auto slash = program.find_last_of(L"\\/");
  program = slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1);
  return {{L"%Data%", GetUpdateFolder()},
          {L"%VIVI%", GetProductDataFolder() + L"Vivi\\"},
          {L"%BaseFolder%", task_bases_folder},
          {L"%DataFolder%", GetDataFolder()},
          {L"%SelfUpdateFolder%", GetUpdateFolder()},
          {L"%ProductFolder%", program}};
}

std::map<std::wstring, std::wstring> EngineVariables(const TaskCreation& creation) {
  return EngineVariables(TaskBasesFolderOf(creation));
}

std::shared_ptr<updater::IUpdateEngine> EngineFor(const TaskCreation& creation) {
  if (auto* services = ServicesOf(creation))
    return services->CreateUpdateEngine(EngineVariables(creation));
  return updater::CreateUpdateEngine(EngineVariables(creation));
}

std::string PatchListText(const std::vector<std::shared_ptr<PatchEntry>>& list) {
  std::string text = "[";
  for (const auto& r : list)
    text += "<'" + BasesNarrow(r->Name) + "', " + BasesNarrow(r->PatchCode) + ", " +
            std::to_string(r->State) + ">,";
  return text + "]";
}

}  // namespace

bool ParseFixName(const std::wstring& fix_name, std::int32_t* type, std::wstring* uid) {
  const auto brace = fix_name.find(L'{');
  if (brace == std::wstring::npos) return false;
  const std::wstring prefix = fix_name.substr(0, brace);
  std::int32_t t = 0;
  if (prefix == L"MP")
    t = 1;
  else if (prefix == L"CF")
    t = 2;
  else if (prefix == L"CFRECALL")
    t = 3;
  else
    return false;
  if (type) *type = t;
  if (uid) *uid = fix_name.substr(brace);
  return true;
}

UpdateBasesTask::UpdateBasesTask(const TaskCreation& creation)
    : TaskImpl(creation),
      UpdateTask(creation.rtid, EngineFor(creation)),
      task_bases_folder_(TaskBasesFolderOf(creation)),
      current_bases_folder_(GetCurrentBasesFolder()) {
  VELTA_BL_LOG(500) << "Task created: " << BasesNarrow(GetName()) << ", " << Ids();
}

// A running job holds its task, so no run is left when the task goes (and the
// last reference may go on the job's own thread, which must not wait for itself).
UpdateBasesTask::~UpdateBasesTask() = default;

UpdateTaskServices* UpdateBasesTask::UpdateServices() const {
  try {
    return Services().GetUpdateTaskServices();
  } catch (const std::exception&) {
    return nullptr;
  }
}

ProductEventWriter* UpdateBasesTask::UpdateEvents() {
  auto* services = UpdateServices();
  if (services == nullptr) return nullptr;
  try {
    return &services->GetEventNotifier();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "UpdateBasesTask: " << e.what();
    return nullptr;
  }
}

void UpdateBasesTask::SetModulesFlags(bool download_planned, bool install_critical,
                                      bool install_approved, bool check_modules) {
  download_planned_ = download_planned;
  install_critical_ = install_critical;
  install_approved_ = install_approved;
  check_modules_ = check_modules;
}

void UpdateBasesTask::CommitState(std::int32_t state, std::uint32_t error,
                                  const std::wstring& comment) {
  const std::uint32_t legacy = LegacyResultCode();
  VELTA_BL_LOG(500) << "Commiting task state: " << TaskStateName(state) << ", error = " << error
                    << ", code = " << legacy << ", comment = " << BasesNarrow(comment) << ", "
                    << Ids();
  try {
    auto& result =
        ResultHolderAs<Settings::TaskResultHolder<Settings::UpdateBasesResult>>().GetResult();
    result.ErrorCode = legacy;
    result.NothingToUpdate = legacy == kNothingToUpdate;
    result.DownloadedBytes = DownloadedBytes();
    result.SupdUpdated = supd_updated_.load();
    result.QuishellVerdict = QuishellVerdict();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "UpdateBasesTask::CommitState: " << e.what();
  }
  Task::CommitState(state, error, comment);
}

void UpdateBasesTask::RemoveTaskBasesFolder() {
  const DWORD status = files::remove_directory_tree(task_bases_folder_);
  VELTA_BL_LOG(200) << "Temporary folder removed '" << BasesNarrow(task_bases_folder_) << "', "
                    << Ids() << ": status=0x" << BasesHex(status);
}

void UpdateBasesTask::Run() {
  RunFrame(
      [this] {
        Prepare();
        if (deferred_start()) {
          ApplyPatches();
          CommitState(9, 0, L"update completed");
          ApplicationBasesUpdatedSignal signal;
          signal.rtid = GetRuntimeId();
          signal.bases = task_bases_folder_;
          signal.currentBases = current_bases_folder_;
          auto patches = std::make_shared<Settings::RecordList<Settings::Nelmor>>();
          {
            std::lock_guard lock(patches_mutex_);
            for (const auto& p : to_apply_) patches->push_back(p);
          }
          signal.patches = patches;
          signal.nothingToUpdate = LegacyResultCode() == kNothingToUpdate;
          if (auto* services = UpdateServices()) {
            services->PostBasesUpdated(signal);
          } else {
            VELTA_BL_LOG(200) << "UpdateBasesTask: no agent to hand the new bases to, " << Ids();
          }
        } else {
          RemoveTaskBasesFolder();
          CommitState(8, 1287, L"update failed");
        }
      },
      RunTexts{L"update completed", L"failed"},
      [this](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const Concurrency::task_canceled&) {
          // The frame commits the cancellation next: once it is seen, no
          // half-updated copy of the bases may stay behind.
          RemoveTaskBasesFolder();
          return false;
        } catch (const std::exception& e) {
          RemoveTaskBasesFolder();
          CommitFailure(e, 1287, L"failed");
          return true;
        } catch (...) {
          return false;
        }
      });
}

Settings::ConnectionOptions UpdateBasesTask::EffectiveConnectionOptions(const char* proxy_log,
                                                                        const char* auto_log,
                                                                        const char* none_log) {
  Settings::ConnectionSettings connection;
  auto* services = UpdateServices();
  if (services == nullptr || !services->ReadConnectionSettings(connection)) {
    VELTA_BL_LOG(200) << "unable to load connection settings";
  }
  const Settings::ConnectionOptions options = connection.Options.Get();
  if (options.ProxyUsage == Settings::ProxyUsageType::Manual) {
    VELTA_BL_LOG(400) << proxy_log;
  } else if (options.ProxyUsage == Settings::ProxyUsageType::AutoDetect) {
    VELTA_BL_LOG(400) << auto_log;
  } else {
    VELTA_BL_LOG(400) << none_log;
  }
  return options;
}

void UpdateBasesTask::Prepare() {
  for (const auto& folder :
       {current_bases_folder_, GetBasesTempFolder(), GetUpdateFolder() + L"Cache\\",
        GetPatchesFolder(), GetPatchesFolder() + L"Temp\\"})
    winapi::create_directories(folder);
  CopyCurrentBases(task_bases_folder_);
  {
    // The environment the engine's services expand their %Name% forms with.
    ozu::IServiceLocator* locator = Locator();
    locator->AddRef();  // the environment takes this reference over
    const auto environment =
        qel_env::CreateEnvironment(locator, EngineVariables(task_bases_folder_));
    CheckRegistration(
        ozu_utils::AddServices(locator, kEngineEnvironmentClass, {ozu::IEnvironment::kIid},
                               environment.get(), 0, false, ""),
        kBasesTaskSource, __LINE__, L"AddServices for IEnvironment failed.");
  }

  auto settings =
      SettingsHolderAs<Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>>().GetSettings();
  const std::wstring version = GetProductVersion();
  const std::wstring id_text = platform::FormatGuid(RegistryConstProvider::GetInstallId(),
                                                    platform::GuidFormat::kBracesUpper);
  const std::uint32_t language = RegistryConstProvider::GetInstallLcid();
  CreateUpdateEngineTask(settings, task_bases_folder_, version, id_text, language);

  const auto connection = EffectiveConnectionOptions(
      "Proxy settings will be used in self update from custom urls and from qv servers",
      "Auto detect proxy will be used in update from custom urls and from qv servers",
      "Proxy settings not set for self update");
  if (connection.ProxyUsage == Settings::ProxyUsageType::Manual ||
      connection.ProxyUsage == Settings::ProxyUsageType::AutoDetect) {
    settings.CommonSettings.ConnectionOptions.UseProxyForQVServers = true;
    settings.CommonSettings.ConnectionOptions.UseProxyForCustomSources = true;
  }
  CreateSelfUpdateTask(version, id_text, task_bases_folder_, CacheFolder(), GetUpdateFolder(),
                       settings.CommonSettings, connection);

  const auto& modules = settings.ModulesSettings;
  SetModulesFlags(modules.DownloadPlannedUpdatesInfo, modules.InstallCriticalUpdates,
                  modules.InstallApprovedUpdates, modules.CheckModulesUpdates);
  std::vector<std::wstring> installed;
  for (const auto& patch : GetInstalledPatches())
    if (patch) installed.push_back(patch->PatchCode);
  SetInstalledPatches(std::move(installed));
  LoadAvailablePatches();
}

void UpdateBasesTask::CreateUpdateEngineTask(const Settings::UpdateBasesSettings& settings,
                                             const std::wstring& base_folder,
                                             const std::wstring& version,
                                             const std::wstring& id_text,
                                             std::uint32_t language_id) {
  const auto connection = EffectiveConnectionOptions(
      "Proxy settings will be used in update from custom urls and from qv servers",
      "Auto detect proxy will be used in update from custom urls and from qv servers",
      "Proxy settings not set for update");
  auto common = settings.CommonSettings;
  if (connection.ProxyUsage == Settings::ProxyUsageType::Manual ||
      connection.ProxyUsage == Settings::ProxyUsageType::AutoDetect) {
    common.ConnectionOptions.UseProxyForQVServers = true;
    common.ConnectionOptions.UseProxyForCustomSources = true;
  }
  updater::UpdaterSettings engine_settings = UpdaterSettings();
  FillUpdaterSettings(engine_settings, base_folder, CacheFolder(), GetUpdateFolder(), common,
                      connection, L"index/u1901g.xml", L"updcfg2.xml");
  // The proxy of the downloads: the connection options converted, with the
  // stored password decrypted by the product's crypto provider.
  auto* services = UpdateServices();
  const auto proxy = ConvertProxySettings(connection, [services](const auto& encrypted) {
    try {
      return services ? services->DecryptPassword(encrypted) : std::wstring();
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "UpdateBasesTask: unable to decrypt the proxy password: " << e.what();
      return std::wstring();
    }
  });
  RegisterProxyServices(Locator(), proxy);
  RegisterProxyProviderObjects(Locator(), services ? services->GetProxyProvider() : nullptr,
                               services ? services->GetCryptoProvider() : nullptr);
  updater::EngineTaskParameters parameters;
  parameters.target = MakeUpdateTarget(version, LcidToLanguageTag(language_id), id_text,
                                       MakeUpdateComponentList(settings));
  updater::result_t result = 0;
  auto task = Engine().CreateTask(updater::EngineTaskKind::kBasesUpdate, engine_settings,
                                  parameters, Locator(), &result);
  if (!task || updater::Failed(result))
    throw ozu::ResultCodeException(kBasesTaskSource, __LINE__, result ? result : 0x8000004Bu,
                                   std::wstring_view(L"Can't create UpdateBasesTask"));
  SetBasesUpdateTask(std::move(task));
}

// The bases in use, copied whole into the task's folder: folders at the same
// places, files replacing what is there (hidden and read-only cleared first).
void UpdateBasesTask::CopyCurrentBases(const std::wstring& destination) {
  DWORD error = 0;
  const std::wstring& source = current_bases_folder_;
  if (source.empty() || destination.empty()) {
    error = ERROR_INVALID_PARAMETER;
  } else {
    try {
      winapi::create_directories(destination);
      for (winapi::recursive_file_iterator it(source, winapi::recursive_file_iterator::links::skip);
           !it.end() && error == 0; it.next()) {
        const std::wstring relative = it.full_path().substr(source.size());
        const std::wstring target = destination + relative;
        if (it.data().dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) {
          if (relative.empty())
            error = ERROR_PATH_NOT_FOUND;
          else
            winapi::create_directories(target + L"\\");
          continue;
        }
        const DWORD attributes = platform::fs::GetFileAttributes(target);
        if (attributes != platform::fs::INVALID_FILE_ATTRIBUTES &&
            (attributes &
             (platform::fs::FILE_ATTRIBUTE_HIDDEN | platform::fs::FILE_ATTRIBUTE_READONLY))) {
          error = platform::fs::SetFileAttributes(
              target, attributes & ~(platform::fs::FILE_ATTRIBUTE_HIDDEN |
                                     platform::fs::FILE_ATTRIBUTE_READONLY));
          if (error != 0) break;
        }
        error = platform::fs::CopyFile(it.full_path(), target, false);
      }
    } catch (const error::win32exception& e) {
      error = e.code();
    }
  }
  if (error != 0) {
    VELTA_BL_LOG(200) << "CopyCurrentBases: copy_files_v2 failed: '" << BasesNarrow(destination)
                      << "', with error = 0x" << BasesHex(error);
    error::throw_win32_error(error, kBasesTaskSource, __LINE__, "unable to copy current bases");
  }
}

updater::result_t UpdateBasesTask::progress(const updater::ProgressRecord& record) {
  const updater::result_t answer = UpdateTask::progress(record);
  if (updater::Failed(answer)) return answer;
  SetCompletePercent(static_cast<std::uint16_t>(record.progress));
  return 0;
}

updater::result_t UpdateBasesTask::PublishLegacy(const char* text, std::uint32_t code,
                                                 const std::wstring& message) {
  VELTA_BL_LOG(500) << text << code << ", bases changed?;" << (bases_changed_ ? "true" : "false")
                    << ", defloc=" << BasesNarrow(message);
  if (code == kNothingToUpdate) {
    supd_updated_ = bases_changed_.load();
    if (auto* events = UpdateEvents())
      events->WriteNothingToUpdate({GetRuntimeId(), bases_changed_.load()});
    bases_changed_ = false;
    VELTA_BL_LOG(500) << text << code << ", change bases changed?;"
                      << (bases_changed_ ? "true" : "false") << ", defloc=" << BasesNarrow(message)
                      << ", supd updated=" << (supd_updated_ ? "true" : "false");
  }
  return 0;
}

updater::result_t UpdateBasesTask::PublishResult(std::uint32_t code, const std::wstring& message) {
  PublishLegacy("UpdateBasesTask::PublishResult(): error code=", code, message);
  return UpdateTask::PublishResult(code, message);
}

updater::result_t UpdateBasesTask::PublishTaskLegacyResultCode(std::uint32_t code,
                                                               const std::wstring& message) {
  PublishLegacy("UpdateBasesTask::PublishTaskLegacyResultCode(): error code=", code, message);
  return UpdateTask::PublishTaskLegacyResultCode(code, message);
}

updater::result_t UpdateBasesTask::ObserveReceivedFiles(
    const std::vector<updater::FileCategory>& categories) {
  for (const auto& category : categories) {
    for (const auto& file : category.files) {
      if ((file.type == 0 || file.type == 2 || file.type == 3) && file.status != 0) {
        VELTA_BL_LOG(500) << "UpdateBasesTask::ObserveReceivedFiles: category="
                          << BasesNarrow(category.name) << " file='" << BasesNarrow(file.name)
                          << "'"
                          << " type=" << file.type << " has been changed, status=" << file.status;
        if (Stage() == 1 && EqualNoCase(file.name, L"updater.xml")) {
          VELTA_BL_LOG(500) << "UpdateBasesTask::ObserveReceivedFiles: self update stage. Don't "
                               "think that bases are changed";
        } else {
          bases_changed_ = true;
        }
        continue;
      }
      std::int32_t fix_type = 0;
      if (file.type == 1 && (file.status != 0 ||
                             (ParseFixName(file.fix_name, &fix_type, nullptr) && fix_type == 3))) {
        patches_downloaded_ = true;
        VELTA_BL_LOG(500) << "UpdateModulesTask::ObserveReceivedFiles: Patch downloaded: "
                          << BasesNarrow(file.name) << ", fix: " << BasesNarrow(file.fix_name);
      }
    }
  }
  return 0;
}

updater::result_t UpdateBasesTask::ShouldDownloadBase(const updater::ReceivedFile&) {
  return 0;
}

// --- Patches and maintenance packs ---

bool UpdateBasesTask::ShouldDownloadFile(const PatchEntry& record) const {
  for (const auto& code : installed_patches_) {
    if (EqualNoCase(code, record.PatchCode)) {
      VELTA_BL_LOG(500) << "UpdateBasesTask::ShouldDownloadFile(): Found installed patch: "
                        << BasesNarrow(code);
      return true;
    }
  }
  return false;
}

void UpdateBasesTask::RemoveInstalledFromAvailable(const std::wstring& uid) {
  available_.erase(std::remove_if(available_.begin(), available_.end(),
                                  [&](const auto& r) {
                                    return r->State != 3 && EqualNoCase(r->PatchCode, uid);
                                  }),
                   available_.end());
}

void UpdateBasesTask::LoadAvailablePatches() {
  try {
    Storages::NelmorStorage store(GetDataFolder() + L"nelmor.dat");
    if (!store.Open(true)) store.Create(true);
    std::lock_guard lock(patches_mutex_);
    available_.clear();
    for (const auto& r : store.ReadAvailable()) {
      auto record = std::make_shared<PatchEntry>(r.uid);
      record->State = r.type;
      record->Name = r.file_name;
      record->DisplayName = r.display_name;
      record->MoreInfoUrl = r.more_info_url;
      available_.push_back(record);
    }
    const bool verbose = detail::SettingsLogger().enabled(500);
    if (verbose) {
      VELTA_BL_LOG(400) << "All Available patches: " << PatchListText(available_);
    }
    available_.erase(
        std::remove_if(available_.begin(), available_.end(),
                       [&](const auto& r) { return r->State != 3 && ShouldDownloadFile(*r); }),
        available_.end());
    if (verbose) {
      VELTA_BL_LOG(400) << "Available patches: " << PatchListText(available_);
      std::string codes = "[";
      for (const auto& c : installed_patches_) codes += "'" + BasesNarrow(c) + "', ";
      VELTA_BL_LOG(400) << "Installed patches: " << codes << "]";
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Unable to load available patches" << e.what();
  }
}

std::shared_ptr<PatchEntry> UpdateBasesTask::ConstructNelmor(
    const updater::PatchDescriptor& patch, const updater::PatchProperties& properties) {
  std::int32_t type = 0;
  std::wstring uid;
  if (!ParseFixName(patch.fix_name, &type, &uid)) {
    VELTA_BL_LOG(300) << "UpdateBasesTask::ConstructNelmor: Failed to parse fix_name: "
                      << BasesNarrow(patch.fix_name);
    return nullptr;
  }
  auto record = std::make_shared<PatchEntry>(uid);
  record->State = type;
  record->Name = patch.name;
  if (const auto it = properties.find(L"KBURL"); it != properties.end())
    record->MoreInfoUrl = it->second;
  VELTA_BL_LOG(400) << "UpdateModulesTask::ConstructNelmor: " << BasesNarrow(record->Name)
                    << "; uid=" << BasesNarrow(uid) << "; type=" << type
                    << "; url=" << BasesNarrow(record->MoreInfoUrl);
  return record;
}

updater::result_t UpdateBasesTask::ShouldDownloadPatch(const updater::PatchDescriptor& patch,
                                                       const updater::PatchProperties& properties) {
  auto* services = UpdateServices();
  const std::optional<bool> mdr = services ? services->IsMdrActivated() : std::nullopt;
  if (!mdr) {
    VELTA_BL_LOG(300)
        << "UpdateBasesTask::ShouldDownloadPatch dont download patch because mdr is not integrated";
    return 1;
  }
  if (!*mdr) {
    VELTA_BL_LOG(300)
        << "UpdateBasesTask::ShouldDownloadPatch dont download patch because mdr is not activated";
    return 1;
  }
  auto record = ConstructNelmor(patch, properties);
  if (!record) return 1;
  {
    std::lock_guard lock(patches_mutex_);
    available_.push_back(record);
  }
  switch (record->State) {
    case 1:
      return ProcessMaintancePack(*record);
    case 2:
      return ProcessPatch(*record);
    case 3:
      ProcessPatchRecall(*record);
      return 1;
    default:
      VELTA_BL_LOG(500) << "UpdateBasesTask::ShouldDownloadPatch unknow type of patch="
                        << record->State;
      return 1;
  }
}

updater::result_t UpdateBasesTask::ProcessMaintancePack(const PatchEntry& record) {
  if (download_planned_) {
    if (auto* events = UpdateEvents())
      events->WriteNewPatchAvailable(
          PatchRecord{GetRuntimeId(), record.Name, record.MoreInfoUrl, 0});
  } else {
    VELTA_BL_LOG(400) << "UpdateBasesTask::ProcessMaintancePack: no downloadMaintanencePackInfo";
  }
  return 1;
}

updater::result_t UpdateBasesTask::ProcessPatch(const PatchEntry& record) {
  if (!check_modules_) {
    VELTA_BL_LOG(400) << "UpdateBasesTask::ProcessPatch: no checkModulesUpdates_";
    return 1;
  }
  if (ShouldDownloadFile(record)) {
    VELTA_BL_LOG(500) << "UpdateBasesTask::ProcessPatch: patch " << BasesNarrow(record.PatchCode)
                      << " already installed and will be removed from availables";
    std::lock_guard lock(patches_mutex_);
    RemoveInstalledFromAvailable(record.PatchCode);
    return 1;
  }
  if (install_critical_ || install_approved_) {
    VELTA_BL_LOG(500) << "UpdateBasesTask::ProcessPatch: patch need to install";
    return 0;
  }
  VELTA_BL_LOG(500) << "UpdateBasesTask::ProcessPatch: NotDownloadVerdict";
  if (auto* events = UpdateEvents())
    events->WriteCriticalPatchAvailable(
        PatchRecord{GetRuntimeId(), record.Name, record.MoreInfoUrl, 0});
  return 1;
}

void UpdateBasesTask::ProcessPatchRecall(const PatchEntry& record) {
  if (!ShouldDownloadFile(record)) {
    VELTA_BL_LOG(500)
        << "UpdateBasesTask::ProcessPatchRecall: patch not installed. don't download recall path";
    return;
  }
  if (install_critical_ || install_approved_) {
    VELTA_BL_LOG(500) << "UpdateBasesTask::ProcessPatchRecall: patch need to install";
  } else if (auto* events = UpdateEvents()) {
    events->WritePatchMustBeRecalled(
        PatchRecord{GetRuntimeId(), record.Name, record.MoreInfoUrl, 0});
  }
}

bool UpdateBasesTask::PatchFileExists(const PatchEntry& record) const {
  const std::wstring path = task_bases_folder_ + L"\\" + record.Name;
  DWORD status = 0;
  if (platform::fs::GetFileAttributes(path) == platform::fs::INVALID_FILE_ATTRIBUTES)
    status = platform::GetLastError();
  const bool available = status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND;
  VELTA_BL_LOG(400) << "Patch=" << BasesNarrow(path)
                    << ", available=" << (available ? "true" : "false") << ": "
                    << (available ? "will be installed" : "will be skipped") << ", status=0x"
                    << BasesHex(status);
  return available;
}

void UpdateBasesTask::ApplyPatches() {
  std::lock_guard lock(patches_mutex_);
  const std::wstring path = GetDataFolder() + L"nelmor.dat";
  Storages::NelmorStorage store(path);
  try {
    if (!store.Open(true)) store.Create(true);
    store.ClearAvailable();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300)
        << "UpdateBasesTask::ApplyPatches: failed to store available patches/MPs info in "
        << BasesNarrow(path) << "due to error: " << e.what();
  }
  for (const auto& r : available_) {
    VELTA_BL_LOG(400) << "Add available patch: <'" << BasesNarrow(r->Name) << "', "
                      << BasesNarrow(r->PatchCode) << ", " << r->State << ">";
    try {
      Storages::_Nelmor record;
      record.uid = r->PatchCode;
      record.type = r->State;
      record.file_name = r->Name;
      record.display_name = r->Name;
      record.more_info_url = r->MoreInfoUrl;
      store.AddAvailable(record);
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "UpdateBasesTask::ApplyPatches: failed to storea vailable patches/MPs="
                        << BasesNarrow(r->PatchCode) << " in " << BasesNarrow(path)
                        << "due to error: " << e.what();
    }
  }
  to_apply_.clear();
  if (install_critical_) {
    for (const auto& r : available_) {
      const bool installed = ShouldDownloadFile(*r);
      if (installed && r->State == 2) {
        VELTA_BL_LOG(300) << "Patch " << BasesNarrow(r->PatchCode)
                          << " already installed: skip installation";
      } else if (!installed && r->State == 3) {
        VELTA_BL_LOG(300) << "Patch " << BasesNarrow(r->PatchCode)
                          << " not installed: Recall patch will be skipped";
      } else if (r->State == 2) {
        if (PatchFileExists(*r)) to_apply_.push_back(r);
      } else if (r->State == 3) {
        to_apply_.push_back(r);
      }
    }
  }
  if (install_approved_) {
    for (const auto& r : available_) {
      if (ShouldDownloadFile(*r)) {
        VELTA_BL_LOG(300) << "Maintenance Pack " << BasesNarrow(r->PatchCode)
                          << " already installed: skip installation";
      } else if (r->State == 1 && PatchFileExists(*r)) {
        to_apply_.push_back(r);
      }
    }
  }
}

}  // namespace VELTA::BL
