// The client of the central server's sandbox and the remediation of its
// detections (section 13): servers and how to reach them, the local request
// queue, the management-server account of the remediation action center, the
// remediation actions and the automatic indicator scan.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"
#include "settings/settings_ser/message_broker_settings.h"

namespace VELTA::Settings {

enum class SandboxActionType : std::int32_t {
  Unknown = 0,
  ScanCriticalAreas = 1,
  FindIdicatorOfCompromise = 2,
  NotifyLocalUser = 3,
  QuarantineObject = 4,
  ScanCriticalAreasAfterFoundIoC = 5,
  QuarantineObjectAfterFoundIoC = 6,
  IsolateCompromisedHost = 7,
};
// The names above; "Invalid Sandbox Action Type" otherwise.
const wchar_t* SandboxActionTypeToString(SandboxActionType type);

enum class SandboxScanSchedule : std::int32_t { Manual = 1, Immidiatly = 2, Postpone = 3 };
// "Manual", "Immidiatly", "Postpone"; "Invalid Sandbox IocScanner Schedule Type" otherwise.
const wchar_t* SandboxScanScheduleToString(SandboxScanSchedule schedule);

using SandboxActionList = std::vector<SandboxActionType>;

struct RemediationSettings {
  bool UseActions = true;
  // Performed in list order: notify the local user, then scan the critical areas.
  SandboxActionList Actions{SandboxActionType::NotifyLocalUser,
                            SandboxActionType::ScanCriticalAreas};
};

struct CvnAuthSettings {
  std::wstring CvnLogin;
  ByteVector CvnPassword;  // ciphertext of the service's crypto provider
};

struct ScanScheduleOptions {
  std::int32_t ScanArea = 2;  // 1 the system drive only, 2 the critical areas
  SandboxScanSchedule ScanSchedule = SandboxScanSchedule::Manual;
  std::int64_t ScanStartTime = 72000;  // seconds after midnight
  std::int64_t ScanEndTime = 25200;
  bool DetectNotAVirus = false;
};

inline constexpr const wchar_t* kDefaultSandboxQueuePath = L"%VELTAAPPDATA%\\Sandbox\\Queue\\";

template <template <class> class V, class Header>
struct SandBoxServerFields {
  V<bool> Enable{false};
  V<std::uint32_t> Timeout{5000};  // milliseconds
  V<RecordList<ServerAddress>> Servers;
  // On unless chosen off: a stored section without the key leaves it open.
  V<bool> UseTls{true};
  V<bool> UsePinnedCertificate{false};
  V<ByteVector> PinnedCertificate;
  V<std::wstring> RequestQueuePath{kDefaultSandboxQueuePath};
  V<std::uint32_t> MaxRequestQueueSize{104857600};  // bytes
  V<RemediationSettings> Remediation;
  V<CvnAuthSettings> CvnAuth;
  V<ScanScheduleOptions> Additional;
  Header Base;
  V<bool> UseProxy{false};
};
struct SandBoxServerSettings : SandBoxServerFields<LockableValue, BaseSettings> {};
struct SandBoxServerPolicy : SandBoxServerFields<PolicyValue, BasePolicy> {
  SandBoxServerPolicy() { RequestQueuePath.Value = L"%VELTAAPPDATA%\\Sandbox\\Queue"; }
};

// ---- key tables -----------------------------------------------------------------------------

// The action list is an array of 32-bit signed numbers.
namespace detail {
template <>
inline void PutValue<SandboxActionList>(const PutSlot& slot, const SandboxActionList& value, bool) {
  auto array = slot.CreateArray(static_cast<std::uint32_t>(value.size()));
  for (std::uint32_t i = 0; i < value.size(); ++i)
    array->Put(i, static_cast<std::int32_t>(value[i]));
}
template <>
inline void GetValue<SandboxActionList>(const GetSlot& slot, SandboxActionList& value, bool) {
  auto array = slot.GetArray();
  SandboxActionList items(array->Size());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    std::int32_t number = 0;
    array->Get(i, number);
    items[i] = static_cast<SandboxActionType>(number);
  }
  value.swap(items);
}
}  // namespace detail

template <>
struct Schema<RemediationSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"UseActions", 0, &RemediationSettings::UseActions),
                      MakeField(2, L"Actions", 0, &RemediationSettings::Actions)};
  }
};

template <>
struct Schema<CvnAuthSettings> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"CvnLogin", 0, &CvnAuthSettings::CvnLogin),
                      MakeField(2, L"CvnPassword", 0, &CvnAuthSettings::CvnPassword)};
  }
};
template <>
struct SecretKeys<CvnAuthSettings> : SecretKeyList<2> {};

template <>
struct Schema<ScanScheduleOptions> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ScanScheduleOptions;
    return std::tuple{MakeField(1, L"ScanArea", 0, &S::ScanArea),
                      MakeField(2, L"ScanSchedule", 0, &S::ScanSchedule),
                      MakeField(3, L"ScanStartTime", 0, &S::ScanStartTime),
                      MakeField(4, L"ScanEndTime", 0, &S::ScanEndTime),
                      MakeField(5, L"DetectNotAVirus", 0, &S::DetectNotAVirus)};
  }
};

template <class S, SerializerFamily Family>
struct SandBoxServerSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 2;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Enable", 0, &S::Enable),
                      MakeField(2, L"Timeout", 0, &S::Timeout),
                      MakeField(3, L"Servers", 0, &S::Servers),
                      MakeOptionalField(4, L"UseTls", 0, &S::UseTls),
                      MakeField(5, L"UsePinnedCertificate", 0, &S::UsePinnedCertificate),
                      MakeField(6, L"PinnedCertificate", 0, &S::PinnedCertificate),
                      MakeField(7, L"RequestQueuePath", 0, &S::RequestQueuePath),
                      MakeField(8, L"MaxRequestQueueSize", 0, &S::MaxRequestQueueSize),
                      MakeField(9, L"Remediation", 0, &S::Remediation),
                      MakeField(10, L"CvnAuth", 0, &S::CvnAuth),
                      MakeField(11, L"Additional", 0, &S::Additional),
                      MakeField(12, L"BaseSettings", 1, &S::Base),
                      MakeField(13, L"UseProxy", 2, &S::UseProxy)};
  }
};
template <>
struct Schema<SandBoxServerSettings>
    : SandBoxServerSchema<SandBoxServerSettings, SerializerFamily::Settings> {};
template <>
struct Schema<SandBoxServerPolicy>
    : SandBoxServerSchema<SandBoxServerPolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_RECORD_FORMS(extern, RemediationSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, CvnAuthSettings);
VELTA_SETTINGS_RECORD_FORMS(extern, ScanScheduleOptions);
VELTA_SETTINGS_SECTION_FORMS(extern, SandBoxServerSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, SandBoxServerPolicy);

}  // namespace VELTA::Settings
