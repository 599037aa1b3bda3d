// Where the quarantine store and restored files live and which limits the
// quarantine feature watches (section 16). The limits are MiB; the feature
// turns them into 64-bit byte counts.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

template <template <class> class V, class Header>
struct QuarantineFields {
  V<std::wstring> StorePath{L"%VELTAAPPDATA%\\Quarantine\\"};
  V<bool> CheckSizeLimit{false};
  V<std::uint32_t> SizeLimit{200};
  V<bool> CheckFreeSpaceThreshold{true};
  V<std::uint32_t> FreeSpaceThreshold{50};
  V<std::wstring> RestorePath{L"%VELTAAPPDATA%\\Restored\\"};
  Header Base;
};
struct QuarantineSettings : QuarantineFields<LockableValue, BaseSettings> {};
struct QuarantinePolicy : QuarantineFields<PolicyValue, BasePolicy> {};

// A MiB limit as bytes; 4096 MiB and more do not fit in 32 bits.
constexpr std::uint64_t MebibytesToBytes(std::uint32_t mebibytes) {
  return static_cast<std::uint64_t>(mebibytes) << 20;
}

template <class S, SerializerFamily Family>
struct QuarantineSchema : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr SerializerFamily kFamily = Family;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"StorePath", 0, &S::StorePath),
                      MakeField(2, L"CheckSizeLimit", 0, &S::CheckSizeLimit),
                      MakeField(3, L"SizeLimit", 0, &S::SizeLimit),
                      MakeField(4, L"CheckFreeSpaceThreshold", 0, &S::CheckFreeSpaceThreshold),
                      MakeField(5, L"FreeSpaceThreshold", 0, &S::FreeSpaceThreshold),
                      MakeField(6, L"RestorePath", 0, &S::RestorePath),
                      MakeField(7, L"BaseSettings", 1, &S::Base)};
  }
};
template <>
struct Schema<QuarantineSettings>
    : QuarantineSchema<QuarantineSettings, SerializerFamily::Settings> {};
template <>
struct Schema<QuarantinePolicy> : QuarantineSchema<QuarantinePolicy, SerializerFamily::Policy> {};

VELTA_SETTINGS_SECTION_FORMS(extern, QuarantineSettings);
VELTA_SETTINGS_POLICY_FORMS(extern, QuarantinePolicy);

}  // namespace VELTA::Settings
