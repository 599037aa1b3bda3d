// The settings sections by id: for each id its settings structure, its policy
// structure and the policy section that governs it.
//
// A section joins the store by one line in VELTA_SETTINGS_SECTION_TABLE (and
// the include of the header that defines its structures): the default holder
// factories, the typed accessors of the settings manager, the file names and
// the first-start defaults all follow from it. Ids without a line have no
// holder: creating one fails with "unknown settings section".
#pragma once

#include <cstdint>
#include <type_traits>

#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/event_log_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/store/holders.h"
#include "settings/store/policy_applier.h"
#include "settings/store/section_name.h"

// X(id, settings structure, policy structure or NoPolicy, policy section id)
// The policy section equals the section id, except for ProxyProvider (0, no
// policy). Maintenance names its own id but has no policy class, so no policy
// holder can be made for it and it is never locked.
// The table in two halves: the default holders of each half are compiled in
// a unit of their own (default_holders_first.cpp, default_holders_second.cpp).
#define VELTA_SETTINGS_SECTION_TABLE_FIRST(X)                                                    \
  X(1, ApplicationSettings, ApplicationPolicy, 1)                                                \
  X(2, CreateProcessNotificationSettings, CreateProcessNotificationPolicy, 2)                    \
  X(3, QelServiceSettings, QelServicePolicy, 3)                                                  \
  X(4, MessageBrokerSettings, MessageBrokerPolicy, 4)                                            \
  X(5, WindowsRegistryOperationNotificationSettings, WindowsRegistryOperationNotificationPolicy, \
    5)                                                                                           \
  X(6, LoadImageNotificationSettings, LoadImageNotificationPolicy, 6)                            \
  X(7, NetworkConnectionNotificationSettings, NetworkConnectionNotificationPolicy, 7)            \
  X(8, WindowsEventLogNotificationSettings, WindowsEventLogNotificationPolicy, 8)                \
  X(10, ProductPermissionSettings, ProductPermissionPolicy, 10)                                  \
  X(11, PasswordSettings, PasswordPolicy, 11)                                                    \
  X(12, MaintenanceSettings, NoPolicy, 12)                                                       \
  X(13, SandBoxServerSettings, SandBoxServerPolicy, 13)                                          \
  X(14, ConnectionSettings, ConnectionPolicy, 14)                                                \
  X(15, QelProxySettings, QelProxyPolicy, 15)
#define VELTA_SETTINGS_SECTION_TABLE_SECOND(X)                                        \
  X(16, QuarantineSettings, QuarantinePolicy, 16)                                     \
  X(17, AccountLogonSettings, AccountLogonPolicy, 17)                                 \
  X(18, WMIActivitySettings, WMIActivityPolicy, 18)                                   \
  X(19, FileChangeNotificationSettings, FileChangeNotificationPolicy, 19)             \
  X(20, NetworkIsolationSettings, NetworkIsolationPolicy, 20)                         \
  X(22, PreventionSettings, PreventionPolicy, 22)                                     \
  X(23, SelfDefenceSettings, SelfDefencePolicy, 23)                                   \
  X(24, UserModeApiMonitorServiceSettings, UserModeApiMonitorServicePolicy, 24)       \
  X(26, NetworkIsolationProfilesSettings, NetworkIsolationProfilesPolicy, 26)         \
  X(27, AutoStartEntriesNotificationSettings, AutoStartEntriesNotificationPolicy, 27) \
  X(28, MdrServiceSettings, MdrServicePolicy, 28)                                     \
  X(29, InteractiveInputNotificationSettings, InteractiveInputNotificationPolicy, 29) \
  X(30, ThreatDetectNotificationSettings, ThreatDetectNotificationPolicy, 30)         \
  X(31, ProxyProviderSettings, NoPolicy, 0)
#define VELTA_SETTINGS_SECTION_TABLE(X) \
  VELTA_SETTINGS_SECTION_TABLE_FIRST(X) VELTA_SETTINGS_SECTION_TABLE_SECOND(X)

namespace VELTA::Settings {

#define VELTA_SETTINGS_SECTION_TRAITS(id, S, P, policy_id) \
  template <>                                              \
  struct SectionTraits<S> {                                \
    static constexpr std::uint32_t kId = id;               \
    static constexpr std::uint32_t kPolicyId = policy_id;  \
    using Policy = P;                                      \
  };
VELTA_SETTINGS_SECTION_TABLE(VELTA_SETTINGS_SECTION_TRAITS)
#undef VELTA_SETTINGS_SECTION_TRAITS

// The policy section of a policy class, found in the table.
template <class P>
constexpr std::uint32_t PolicySectionIdOf() {
  std::uint32_t found = 0;
#define VELTA_SETTINGS_POLICY_ID(id, S, Pol, policy_id) \
  if constexpr (std::is_same_v<P, Pol>) found = policy_id;
  VELTA_SETTINGS_SECTION_TABLE(VELTA_SETTINGS_POLICY_ID)
#undef VELTA_SETTINGS_POLICY_ID
  return found;
}

template <class P>
struct PolicyTraits {
  static constexpr std::uint32_t kId = PolicySectionIdOf<P>();
  static_assert(kId != 0, "a policy class without a line in the section table");
};

}  // namespace VELTA::Settings
