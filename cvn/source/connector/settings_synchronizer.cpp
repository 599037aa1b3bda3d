#include "connector/settings_synchronizer.h"

#include <exception>
#include <initializer_list>

#include "connector/params_tool.h"
#include "connector/sdk_errors.h"
#include "connector/secure_settings_converters.h"
#include "connector/settings_object_converter.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN {
namespace {

constexpr char kSyncSource[] = "cvn\\source\\connector\\source\\settings_synchronizer";

// Fields whose values never reach the log: the Password section's hash and
// salt, the MdrService section's secrets.
constexpr std::initializer_list<const wchar_t*> kLogSecretFields = {
    L"PasswordHash", L"PasswordSalt", L"PrimarySecret", L"SecondarySecret"};

[[noreturn]] void RaiseSyncArgument(const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kSyncSource, line, nullptr,
                   argument);
}

[[noreturn]] void RaiseSyncNotFound(int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kItemNotFound, kSyncSource, line, nullptr, nullptr);
}

bool IsEmptyName(const wchar_t* text) {
  return text == nullptr || *text == L'\0';
}

template <std::int32_t Id, class S>
std::shared_ptr<Facade::DataObjectConverter> GenericConverter(
    const std::shared_ptr<logging::logger>& logger,
    const std::shared_ptr<Facade::SettingsManager>& settings) {
  return std::make_shared<Facade::SettingsObjectConverter<Id, S>>(logger, settings);
}

}  // namespace

std::wstring SettingsToLogText(const QVPAR::Params* params) {
  if (params == nullptr) return ParamsToString(params);
  try {
    QVSTD::AutoPtr<QVPAR::Params> copy;
    params->Clone(copy.out());
    for (const wchar_t* name : kLogSecretFields) {
      if (!copy->HasValue(name)) continue;
      QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
      QVPAR_CreateValuesFactory(factory.out());
      QVSTD::AutoPtr<QVPAR::Value> hidden;
      factory->CreateValue(QVPAR::EMPTY_T, hidden.out());
      copy->ReplaceValue(name, hidden.get());
    }
    return ParamsToString(copy.get());
  } catch (QVERR::Error* error) {
    if (error != nullptr) error->Release();
    return std::wstring();
  }
}

SettingsSynchronizer::SettingsSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                                           std::shared_ptr<Facade::SettingsManager> settings,
                                           std::shared_ptr<Facade::CryptoKeyProvider> keys)
    : TracerProvider(tracer),
      owner_(owner),
      settings_(std::move(settings)),
      keys_(std::move(keys)) {
  namespace S = Settings;
  const auto& log = logger();
  converters_ = {
      {L"ApplicationSettings", GenericConverter<1, S::ApplicationSettings>(log, settings_)},
      {L"CreateProcessSettings",
       GenericConverter<2, S::CreateProcessNotificationSettings>(log, settings_)},
      {L"QelServiceSettings", GenericConverter<3, S::QelServiceSettings>(log, settings_)},
      {L"WindowsRegistrySettings",
       GenericConverter<5, S::WindowsRegistryOperationNotificationSettings>(log, settings_)},
      {L"LoadImageSettingsEdr",
       GenericConverter<6, S::LoadImageNotificationSettings>(log, settings_)},
      {L"NetworkConnectionSettingsEdr",
       GenericConverter<7, S::NetworkConnectionNotificationSettings>(log, settings_)},
      {L"WindowsEventLogSettingsEdr",
       GenericConverter<8, S::WindowsEventLogNotificationSettings>(log, settings_)},
      {L"ProductPermissionSettings",
       GenericConverter<10, S::ProductPermissionSettings>(log, settings_)},
      {L"PasswordSettings", GenericConverter<11, S::PasswordSettings>(log, settings_)},
      {L"MaintenanceSettings", GenericConverter<12, S::MaintenanceSettings>(log, settings_)},
      {L"QuarantineSettings", GenericConverter<16, S::QuarantineSettings>(log, settings_)},
      {L"AccountLogonSettings", GenericConverter<17, S::AccountLogonSettings>(log, settings_)},
      {L"WMIActivitySettings", GenericConverter<18, S::WMIActivitySettings>(log, settings_)},
      {L"FileChangeNotificationSettsEdr",
       GenericConverter<19, S::FileChangeNotificationSettings>(log, settings_)},
      {L"NetworkIsolationSettings",
       GenericConverter<20, S::NetworkIsolationSettings>(log, settings_)},
      {L"PreventionSettings", GenericConverter<22, S::PreventionSettings>(log, settings_)},
      {L"SelfDefenceSettings", GenericConverter<23, S::SelfDefenceSettings>(log, settings_)},
      {L"UserModeApiMonitorSrvSettings",
       GenericConverter<24, S::UserModeApiMonitorServiceSettings>(log, settings_)},
      {L"NetworkIsolationProfilesSetts",
       GenericConverter<26, S::NetworkIsolationProfilesSettings>(log, settings_)},
      {L"AutoStartEntriesNotifySettings",
       GenericConverter<27, S::AutoStartEntriesNotificationSettings>(log, settings_)},
      {L"MdrServiceSettings", GenericConverter<28, S::MdrServiceSettings>(log, settings_)},
      // The sections holding passwords re-protect them on the way.
      {L"MessageBrokerSettings",
       std::make_shared<Facade::MessageBrokerSettingsObjectConverter>(log, settings_, keys_)},
      {L"SandboxSettings",
       std::make_shared<Facade::SandBoxServerSettingsObjectConverter>(log, settings_, keys_)},
      {L"ConnectionSettings",
       std::make_shared<Facade::ConnectionSettingsObjectConverter>(log, settings_, keys_)},
  };
  Log(LogLevel::kDebug) << "Settings synchronizer created";
}

SettingsSynchronizer::~SettingsSynchronizer() {
  Log(LogLevel::kDebug) << "Settings synchronizer destroyed";
  settings_.reset();
  converters_.clear();
}

void SettingsSynchronizer::GetSectionsList(wchar_t*** sections, std::size_t* count) {
  if (sections == nullptr) RaiseSyncArgument("pSections", __LINE__);
  if (count == nullptr) RaiseSyncArgument("pCount", __LINE__);
  Log(LogLevel::kDebug) << "Settings synchronizer get sections list";
  wchar_t** names = QVSTD_AllocArrayWSTR(converters_.size());
  std::size_t i = 0;
  for (const auto& entry : converters_) names[i++] = QVSTD_AllocWSTR(entry.first.c_str());
  wchar_t** previous = std::exchange(*sections, names);
  const std::size_t previous_count = std::exchange(*count, converters_.size());
  if (previous != nullptr) QVSTD_FreeArrayWSTR(previous, previous_count);
  Log(LogLevel::kDebug) << "Settings synchronizer get sections list end";
}

void SettingsSynchronizer::GetSection(const wchar_t* pszwSection, long reserved,
                                      QVPAR::Params** pparSettings) {
  if (IsEmptyName(pszwSection)) RaiseSyncArgument("pszwSection", __LINE__);
  if (pparSettings == nullptr) RaiseSyncArgument("pparSettings", __LINE__);
  const std::wstring name(pszwSection);
  Log(LogLevel::kDebug) << "Settings synchronizer get section " << name;
  try {
    const auto found = converters_.find(name);
    if (found == converters_.end()) {
      Log(LogLevel::kError) << "Settings section " << name << " is unknown.";
      RaiseSyncNotFound(__LINE__);
    }
    Log(LogLevel::kInfo) << "Try to get settings from bl to cvn. Section: " << name;
    found->second->GetFromProduct(reserved, pparSettings);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT GetSettings -" << SettingsToLogText(*pparSettings);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
    RaiseSyncNotFound(__LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kSyncSource, __LINE__);
  }
}

void SettingsSynchronizer::PutSection(const wchar_t* pszwSection, QVPAR::Params* parData,
                                      QVPAR::Params** pparUnsuported) {
  if (IsEmptyName(pszwSection)) RaiseSyncArgument("pszwSection", __LINE__);
  if (parData == nullptr) RaiseSyncArgument("parData", __LINE__);
  if (pparUnsuported == nullptr) RaiseSyncArgument("pparUnsuported", __LINE__);
  const std::wstring name(pszwSection);
  Log(LogLevel::kDebug) << "Settings synchronizer put section " << name;
  try {
    const auto found = converters_.find(name);
    if (found == converters_.end()) {
      Log(LogLevel::kError) << "Settings section " << name << " is unknown.";
      return;
    }
    Log(LogLevel::kInfo) << "Try to put settings from cvn to bl. Section: " << name;
    found->second->PutToProduct(parData, pparUnsuported);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT SetSettings -" << SettingsToLogText(parData);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
    RaiseSyncNotFound(__LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kSyncSource, __LINE__);
  }
}

bool SettingsSynchronizer::DeleteSection(const wchar_t* pszwSection) {
  if (IsEmptyName(pszwSection)) RaiseSyncArgument("pszwSection", __LINE__);
  Log(LogLevel::kError) << "Settings synchronizer delete section " << pszwSection
                        << " This function must never be called.";
  return false;
}

}  // namespace VELTA::CVN
