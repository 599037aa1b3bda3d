#include "settings/store/default_holders.h"

#include <stdexcept>
#include <string>

#include "settings/store/default_holders_half.h"
#include "settings/store/policy_applier.h"
#include "settings/store/section_table.h"

namespace VELTA::BL::detail {

using namespace VELTA::Settings;

std::shared_ptr<SettingsHolderBase> CreateDefaultSettingsHolder(std::uint32_t id) {
  if (auto holder = DefaultSettingsHolderFirst(id)) return holder;
  if (auto holder = DefaultSettingsHolderSecond(id)) return holder;
  throw std::runtime_error("unable to create settings: unknown settings section");
}

std::shared_ptr<PolicyHolderBase> CreateDefaultPolicyHolder(std::uint32_t id) {
  // ProxyProvider's policy section is 0, which no caller asks for.
  if (auto holder = DefaultPolicyHolderFirst(id)) return holder;
  if (auto holder = DefaultPolicyHolderSecond(id)) return holder;
  throw std::runtime_error("unable to create policy: unknown policy section");
}

std::uint32_t MapPolicyToSettingsSection(std::uint32_t policy_id) {
  const bool accepted = (policy_id >= 1 && policy_id <= 8) ||
                        (policy_id >= 10 && policy_id <= 24) ||
                        (policy_id >= 26 && policy_id <= 30);
  if (!accepted)
    throw std::runtime_error("unable to map policy to settings: unknown policy section");
  return policy_id;
}

}  // namespace VELTA::BL::detail

namespace VELTA::Settings {

const char* SectionName(std::uint32_t id) {
  switch (id) {
    case 0:
      return "Unknown";
    case 1:
      return "Application";
    case 2:
      return "CreateProcessNotification";
    case 3:
      return "QelService";
    case 4:
      return "MessageBroker";
    case 5:
      return "WindowsRegistryOperationNotification";
    case 6:
      return "LoadImageNotification";
    case 7:
      return "NetworkConnectionNotification";
    case 8:
      return "WindowsEventLogNotification";
    case 10:
      return "ProductPermission";
    case 11:
      return "Password";
    case 12:
      return "Maintenance";
    case 13:
      return "SandBox";
    case 14:
      return "Connection";
    case 15:
      return "QelProxy";
    case 16:
      return "Quarantine";
    case 17:
      return "AccountLogon";
    case 18:
      return "WMIActivity";
    case 19:
      return "FileChangeNotification";
    case 20:
      return "NetworkIsolation";
    case 21:
      return "ThreatsNotification";
    case 22:
      return "Prevention";
    case 23:
      return "SelfDefence";
    case 24:
      return "CodeInjection";
    case 26:
      return "NetworkIsolationProfiles";
    case 27:
      return "AutoStartEntriesNotification";
    case 28:
      return "MdrService";
    case 29:
      return "InteractiveInputNotification";
    case 30:
      return "ThreatDetectNotification";
    case 31:
      return "ProxyProvider";
    default:
      return "Invalid Policy Section";
  }
}

bool IsSettingsSection(std::uint32_t id) {
  switch (id) {
#define VELTA_SETTINGS_IS_SECTION(sid, S, P, policy_id) case sid:
    VELTA_SETTINGS_SECTION_TABLE(VELTA_SETTINGS_IS_SECTION)
#undef VELTA_SETTINGS_IS_SECTION
    return true;
    default:
      return false;
  }
}

}  // namespace VELTA::Settings
