#include "connector/policy_section_names.h"

#include "settings/store/section_name.h"

namespace VELTA::CVN {

const std::vector<std::pair<std::wstring, std::int32_t>>& PolicySectionNames() {
  static const std::vector<std::pair<std::wstring, std::int32_t>> names = {
      {L"ApplicationPolicy", 1},
      {L"CreateProcessPolicy", 2},
      {L"QelServicePolicy", 3},
      {L"MessageBrokerPolicy", 4},
      {L"WindowsRegistryPolicy", 5},
      {L"LoadImagePolicyEdr", 6},
      {L"NetworkConnectionPolicyEdr", 7},
      {L"WindowsEventLogPolicyEdr", 8},
      {L"ProductPermissionPolicy", 10},
      {L"PasswordPolicy", 11},
      {L"MaintenancePolicy", 12},
      {L"SandBoxServerPolicy", 13},
      {L"ConnectionPolicy", 14},
      {L".QVCONN_QEL_SECTION", 15},
      {L"QuarantinePolicy", 16},
      {L"AccountLogonPolicy", 17},
      {L"WMIActivityPolicy", 18},
      {L"FileChangeNotificationPolicyEdr", 19},
      {L"NetworkIsolationPolicy", 20},
      {L"PreventionPolicy", 22},
      {L"SelfDefencePolicy", 23},
      {L"UserModeApiMonitorServicePolicy", 24},
      {L"NetworkIsolationProfilesPolicy", 26},
      {L"AutoStartEntriesNotifyPolicy", 27},
      {L"MdrServicePolicy", 28},
  };
  return names;
}

std::int32_t PolicySectionIdByName(const std::wstring& name) {
  for (const auto& [known, id] : PolicySectionNames()) {
    if (known == name) return id;
  }
  return 0;
}

const char* PolicySectionName(std::int32_t id) {
  // The product's section names, less the sections that have no policy.
  switch (id) {
    case 0:
    case 21:
    case 29:
    case 30:
    case 31:
      return "Invalid Policy Section";
    default:
      return id < 0 ? "Invalid Policy Section"
                    : Settings::SectionName(static_cast<std::uint32_t>(id));
  }
}

}  // namespace VELTA::CVN
