#include "connector/policy_section_names.h"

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
  switch (id) {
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
    default:
      return "Invalid Policy Section";
  }
}

}  // namespace VELTA::CVN
