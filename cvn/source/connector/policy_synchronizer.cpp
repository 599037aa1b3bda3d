#include "connector/policy_synchronizer.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "connector/params_tool.h"
#include "connector/policy_object_converter.h"
#include "connector/policy_section_names.h"
#include "connector/qel_proxy_object_converter.h"
#include "connector/sdk_errors.h"
#include "connector/secure_policy_converters.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN {
namespace {

constexpr char kPolicySyncSource[] = "cvn\\source\\connector\\source\\policy_synchronizer";

// Policy fields whose values never reach the log: the Password policy's hash
// and salt, the MdrService policy's secrets.
constexpr std::initializer_list<const wchar_t*> kPolicySecretFields = {
    L"PasswordHash", L"PasswordSalt", L"PrimarySecret", L"SecondarySecret"};

[[noreturn]] void RaisePolicyArgument(const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kPolicySyncSource, line, nullptr,
                   argument);
}

[[noreturn]] void RaisePolicyNotFound(int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kItemNotFound, kPolicySyncSource, line, nullptr,
                   nullptr);
}

// Replaces the value of every secret field of the container by an empty one:
// its name stays, its value goes.
void HidePolicySecretValues(QVPAR::Params& params) {
  for (const wchar_t* name : kPolicySecretFields) {
    if (!params.HasValue(name)) continue;
    QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.out());
    QVSTD::AutoPtr<QVPAR::Value> hidden;
    factory->CreateValue(QVPAR::EMPTY_T, hidden.out());
    params.ReplaceValue(name, hidden.get());
  }
}

template <std::int32_t Id, class T>
std::unique_ptr<Facade::DataObjectConverter> PlainPolicyConverter(
    const std::shared_ptr<logging::logger>& logger,
    const std::shared_ptr<Facade::PolicyManager>& policies) {
  return std::make_unique<Facade::PolicyObjectConverter<Id, T>>(logger, policies);
}

}  // namespace

std::wstring PolicyToLogText(const QVPAR::Params* params) {
  if (params == nullptr) return ParamsToString(params);
  try {
    QVSTD::AutoPtr<QVPAR::Params> copy;
    params->Clone(copy.out());
    HidePolicySecretValues(*copy);
    // The child is the copy's own: hiding in it changes the copy only.
    if (auto value = GetChildParams(copy.get(), kPolicyValueName)) HidePolicySecretValues(*value);
    return ParamsToString(copy.get());
  } catch (QVERR::Error* error) {
    if (error != nullptr) error->Release();
    return std::wstring();
  }
}

PolicySynchronizer::PolicySynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                                       std::shared_ptr<Facade::PolicyManager> policies,
                                       std::shared_ptr<Facade::CryptoKeyProvider> keys)
    : TracerProvider(tracer), owner_(owner), policies_(std::move(policies)) {
  namespace S = Settings;
  const auto& log = logger();
  const auto& p = policies_;
  converters_.emplace(L"ApplicationPolicy", PlainPolicyConverter<1, S::ApplicationPolicy>(log, p));
  converters_.emplace(L"CreateProcessPolicy",
                      PlainPolicyConverter<2, S::CreateProcessNotificationPolicy>(log, p));
  converters_.emplace(L"QelServicePolicy", PlainPolicyConverter<3, S::QelServicePolicy>(log, p));
  converters_.emplace(L"MessageBrokerPolicy",
                      std::make_unique<Facade::MessageBrockerPolicyObjectConverter>(log, p, keys));
  converters_.emplace(
      L"WindowsRegistryPolicy",
      PlainPolicyConverter<5, S::WindowsRegistryOperationNotificationPolicy>(log, p));
  converters_.emplace(L"LoadImagePolicyEdr",
                      PlainPolicyConverter<6, S::LoadImageNotificationPolicy>(log, p));
  converters_.emplace(L"NetworkConnectionPolicyEdr",
                      PlainPolicyConverter<7, S::NetworkConnectionNotificationPolicy>(log, p));
  converters_.emplace(L"WindowsEventLogPolicyEdr",
                      PlainPolicyConverter<8, S::WindowsEventLogNotificationPolicy>(log, p));
  converters_.emplace(L"ProductPermissionPolicy",
                      PlainPolicyConverter<10, S::ProductPermissionPolicy>(log, p));
  converters_.emplace(L"PasswordPolicy", PlainPolicyConverter<11, S::PasswordPolicy>(log, p));
  converters_.emplace(L"MaintenancePolicy", PlainPolicyConverter<12, S::MaintenancePolicy>(log, p));
  converters_.emplace(L"SandBoxServerPolicy",
                      std::make_unique<Facade::SandboxPolicyObjectConverter>(log, p, keys));
  converters_.emplace(L"ConnectionPolicy",
                      std::make_unique<Facade::ConnectionPolicyObjectConverter>(log, p, keys));
  converters_.emplace(L".QVCONN_QEL_SECTION",
                      std::make_unique<Facade::QelProxyObjectConverter>(log, p));
  converters_.emplace(L"QuarantinePolicy", PlainPolicyConverter<16, S::QuarantinePolicy>(log, p));
  converters_.emplace(L"AccountLogonPolicy",
                      PlainPolicyConverter<17, S::AccountLogonPolicy>(log, p));
  converters_.emplace(L"WMIActivityPolicy", PlainPolicyConverter<18, S::WMIActivityPolicy>(log, p));
  converters_.emplace(L"FileChangeNotificationPolicyEdr",
                      PlainPolicyConverter<19, S::FileChangeNotificationPolicy>(log, p));
  converters_.emplace(L"NetworkIsolationPolicy",
                      PlainPolicyConverter<20, S::NetworkIsolationPolicy>(log, p));
  converters_.emplace(L"PreventionPolicy", PlainPolicyConverter<22, S::PreventionPolicy>(log, p));
  converters_.emplace(L"SelfDefencePolicy", PlainPolicyConverter<23, S::SelfDefencePolicy>(log, p));
  converters_.emplace(L"UserModeApiMonitorServicePolicy",
                      PlainPolicyConverter<24, S::UserModeApiMonitorServicePolicy>(log, p));
  converters_.emplace(L"NetworkIsolationProfilesPolicy",
                      PlainPolicyConverter<26, S::NetworkIsolationProfilesPolicy>(log, p));
  converters_.emplace(L"AutoStartEntriesNotifyPolicy",
                      PlainPolicyConverter<27, S::AutoStartEntriesNotificationPolicy>(log, p));
  converters_.emplace(L"MdrServicePolicy", PlainPolicyConverter<28, S::MdrServicePolicy>(log, p));
  Log(LogLevel::kDebug) << "Policy synchronizer created";
}

PolicySynchronizer::~PolicySynchronizer() {
  Log(LogLevel::kDebug) << "Policy synchronizer destroyed";
  policies_.reset();
  converters_.clear();
}

void PolicySynchronizer::GetSectionsList(wchar_t*** sections, std::size_t* count) {
  if (sections == nullptr) RaisePolicyArgument("pSections", __LINE__);
  if (count == nullptr) RaisePolicyArgument("pCount", __LINE__);
  Log(LogLevel::kDebug) << "Try to get section list.";
  wchar_t** names = QVSTD_AllocArrayWSTR(converters_.size());
  try {
    std::size_t i = 0;
    for (const auto& entry : converters_) names[i++] = QVSTD_AllocWSTR(entry.first.c_str());
  } catch (...) {
    QVSTD_FreeArrayWSTR(names, converters_.size());
    throw;
  }
  *sections = names;
  *count = converters_.size();
  Log(LogLevel::kDebug) << "Policy synchronizer get sections list end";
}

void PolicySynchronizer::GetSection(const wchar_t* pszwSection, long reserved,
                                    QVPAR::Params** pparSettings) {
  if (pszwSection == nullptr) RaisePolicyArgument("pszwSection", __LINE__);
  if (pparSettings == nullptr) RaisePolicyArgument("pparSettings", __LINE__);
  try {
    const std::wstring name(pszwSection);
    Log(LogLevel::kDebug) << "Policy synchronizer get sections:" << name;
    const auto found = converters_.find(name);
    if (found == converters_.end()) {
      Log(LogLevel::kError) << "Policy section " << name << " is unknown.";
      RaisePolicyNotFound(__LINE__);
    }
    Log(LogLevel::kInfo) << "Try to get policy from bl to cvn. Section: " << name;
    found->second->GetFromProduct(reserved, pparSettings);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT PolicySettings -" << PolicyToLogText(*pparSettings);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
    RaisePolicyNotFound(__LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kPolicySyncSource, __LINE__);
  }
}

void PolicySynchronizer::PutSection(const wchar_t* pszwSection, QVPAR::Params* parData,
                                    QVPAR::Params** pparUnsuported) {
  if (pszwSection == nullptr) RaisePolicyArgument("pszwSection", __LINE__);
  if (parData == nullptr) RaisePolicyArgument("parData", __LINE__);
  if (pparUnsuported == nullptr) RaisePolicyArgument("pparUnsuported", __LINE__);
  try {
    const std::wstring name(pszwSection);
    Log(LogLevel::kDebug) << "Policy synchronizer put sections:" << name;
    // Whatever the converter does not take goes back to the agent; for an
    // unknown section that is the whole input.
    parData->Clone(pparUnsuported);
    const auto found = converters_.find(name);
    if (found == converters_.end()) {
      Log(LogLevel::kError) << "Policy section " << name << " is unknown.";
      return;
    }
    // A policy's text goes to the call traces only, never to the level
    // that records decisive steps.
    Log(LogLevel::kInfo) << "Try to put policy from cvn to bl. Section: " << name;
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "IN PolicySettings -" << PolicyToLogText(parData);
    }
    found->second->PutToProduct(parData, pparUnsuported);
    if (auto record = Log(LogLevel::kDebug); record.active()) {
      record << "OUT PolicySettings -" << PolicyToLogText(parData);
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
    RaisePolicyNotFound(__LINE__);
  } catch (...) {
    RaiseUnexpected("Common error occured", kPolicySyncSource, __LINE__);
  }
}

bool PolicySynchronizer::DeleteSection(const wchar_t* pszwSection) {
  if (pszwSection == nullptr || *pszwSection == L'\0') {
    RaisePolicyArgument("pszwSection", __LINE__);
  }
  try {
    const std::wstring name(pszwSection);
    Log(LogLevel::kDebug) << "Policy synchronizer delete sections:" << name;
    const std::int32_t id = PolicySectionIdByName(name);
    if (id == 0) {
      Log(LogLevel::kError) << "Policy section " << name << " is unknown.";
      return false;
    }
    Log(LogLevel::kInfo) << "Try to remove policy section: " << name;
    // The service's answer is not looked at: the agent learns nothing of it.
    policies_->RemovePolicy(id);
    Log(LogLevel::kInfo) << "Policy section: " << name << " removed";
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Common error occured: " << error.what();
  } catch (...) {
    RaiseUnexpected("Common error occured", kPolicySyncSource, __LINE__);
  }
  return false;
}

}  // namespace VELTA::CVN
