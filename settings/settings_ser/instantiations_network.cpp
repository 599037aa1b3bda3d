// Serializers of the network, registry and event-log sections and their
// records (see instantiations.cpp).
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

VELTA_SETTINGS_RECORD_FORMS(, PortRange);
VELTA_SETTINGS_RECORD_FORMS(, NetworkRule);
VELTA_SETTINGS_RECORD_FORMS(, NetworkProfile);
VELTA_SETTINGS_SECTION_FORMS(, WindowsRegistryOperationNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, WindowsRegistryOperationNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, NetworkConnectionNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, NetworkConnectionNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(, WinRegistryMatchRule);
VELTA_SETTINGS_RECORD_FORMS(, NetworkConnectionMatchRule);
VELTA_SETTINGS_SECTION_FORMS(, WindowsEventLogNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, WindowsEventLogNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(, WindowsEventLogMatchRule);
VELTA_SETTINGS_RECORD_FORMS(, LogicOperation);
VELTA_SETTINGS_RECORD_FORMS(, WindowsEventLogContext::CheckPoint);
VELTA_SETTINGS_RECORD_FORMS(, WindowsEventLogContext);

}  // namespace VELTA::Settings
