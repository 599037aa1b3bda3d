#include "connector/settings_modifier.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "connector/policy_section_names.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/store/default_holders.h"
#include "settings/store/section_name.h"
#include "tool/system/velta_error.h"

namespace VELTA::CVN {
namespace {

constexpr char kModifierSource[] = "cvn\\source\\connector\\source\\settings_modifier";
// The cloud-network proxies travel as their policy only (its converter
// writes the private-network file beside it); their settings section is
// not the server's to rewrite.
constexpr std::int32_t kQelProxySection = 15;

}  // namespace

SettingsModifier::SettingsModifier(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                                   std::shared_ptr<Facade::SettingsManager> settings)
    : TracerProvider(tracer), owner_(owner), settings_(std::move(settings)) {
  Log(LogLevel::kDebug) << "Settings modifier created";
}

void SettingsModifier::ModifySettings(const wchar_t* policy_section) {
  try {
    const std::int32_t policy_id =
        PolicySectionIdByName(policy_section != nullptr ? policy_section : L"");
    if (policy_id == kQelProxySection) {
      Log(LogLevel::kError) << "Settings modifier refuses section " << policy_section
                            << ": its settings are not modified";
      return;
    }
    const std::uint32_t id =
        BL::detail::MapPolicyToSettingsSection(static_cast<std::uint32_t>(policy_id));

    Facade::Blob blob;
    if (const std::int16_t code = settings_->GetSettings(static_cast<std::int32_t>(id), blob);
        code != 0) {
      throw ProductError(static_cast<std::uint16_t>(code), kModifierSource, __LINE__,
                         "unable to read settings");
    }
    const auto stored = cctool::Serialization::StlDTree::CreateContainer(blob.data(), blob.size());
    const auto holder = BL::detail::CreateDefaultSettingsHolder(id);
    holder->ReadFull(*stored);

    const auto effective = cctool::Serialization::StlDTree::CreateContainer();
    holder->WriteEffective(*effective);
    Facade::Blob modified;
    if (!cctool::Serialization::GetBinary(*effective, modified, false)) {
      throw std::runtime_error("Unable to get binary buffer with modified settings");
    }
    if (const std::int16_t code = settings_->SetSettings(static_cast<std::int32_t>(id), modified);
        code != 0) {
      throw ProductError(static_cast<std::uint16_t>(code), kModifierSource, __LINE__,
                         "unable to write settings");
    }
    Log(LogLevel::kDebug) << "Settings modifier changed section=" << Settings::SectionName(id);
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Settings modifier unable to transform policy to settings: "
                          << error.what();
  } catch (...) {
    RaiseUnexpected("Settings modifier unable to transform policy to settings", kModifierSource,
                    __LINE__);
  }
}

}  // namespace VELTA::CVN
