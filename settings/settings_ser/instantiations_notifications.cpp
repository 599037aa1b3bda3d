// Serializers of the process, image, file, input and threat notification
// sections (see instantiations.cpp).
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

VELTA_SETTINGS_SECTION_FORMS(, CreateProcessNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, CreateProcessNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, LoadImageNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, LoadImageNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(, ExecImageMatchRule);
VELTA_SETTINGS_RECORD_FORMS(, LoadImageInfo);
VELTA_SETTINGS_RECORD_FORMS(, LoadImageMatchRule);
VELTA_SETTINGS_SECTION_FORMS(, FileChangeNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, FileChangeNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, InteractiveInputNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, InteractiveInputNotificationPolicy);
VELTA_SETTINGS_SECTION_FORMS(, ThreatDetectNotificationSettings);
VELTA_SETTINGS_POLICY_FORMS(, ThreatDetectNotificationPolicy);
VELTA_SETTINGS_RECORD_FORMS(, FileChangeMatchRule);
VELTA_SETTINGS_RECORD_FORMS(, InteractiveInputMatchRule);
VELTA_SETTINGS_RECORD_FORMS(, ThreatDetectMatchRule);

}  // namespace VELTA::Settings
