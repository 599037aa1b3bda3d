// Defines the serializers of every structure once for the whole program: the
// general sections and records here, the notification sections in
// instantiations_notifications.cpp, the network, registry and event-log ones in
// instantiations_network.cpp (three units, so none takes long to compile).
#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/crypt_key_pair.h"
#include "settings/settings_ser/event_log_settings.h"
#include "settings/settings_ser/exec_image_info.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/network_isolation.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/settings_ser/registry_network_settings.h"

namespace VELTA::Settings {

VELTA_SETTINGS_RECORD_FORMS(, ExecImageInfo);
VELTA_SETTINGS_SECTION_FORMS(, ApplicationSettings);
VELTA_SETTINGS_POLICY_FORMS(, ApplicationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, MaintenanceSettings);
VELTA_SETTINGS_POLICY_FORMS(, MaintenancePolicy);
VELTA_SETTINGS_SECTION_FORMS(, ProductPermissionSettings);
VELTA_SETTINGS_POLICY_FORMS(, ProductPermissionPolicy);
VELTA_SETTINGS_SECTION_FORMS(, PasswordSettings);
VELTA_SETTINGS_POLICY_FORMS(, PasswordPolicy);
VELTA_SETTINGS_SECTION_FORMS(, SelfDefenceSettings);
VELTA_SETTINGS_POLICY_FORMS(, SelfDefencePolicy);
VELTA_SETTINGS_SECTION_FORMS(, AccountLogonSettings);
VELTA_SETTINGS_POLICY_FORMS(, AccountLogonPolicy);
VELTA_SETTINGS_SECTION_FORMS(, WMIActivitySettings);
VELTA_SETTINGS_POLICY_FORMS(, WMIActivityPolicy);
VELTA_SETTINGS_RECORD_FORMS(, ArithmeticExpression);
VELTA_SETTINGS_RECORD_FORMS(, ConjunctionExpression);
VELTA_SETTINGS_SECTION_FORMS(, AutoStartEntriesNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, AutoStartEntriesNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, UserModeApiMonitorServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(, UserModeApiMonitorServicePolicy);
VELTA_SETTINGS_RECORD_FORMS(, CryptKeyPairSettings);

}  // namespace VELTA::Settings
