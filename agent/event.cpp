// The event command: one telemetry notification of the main service on or off.
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "settings/store/default_holders.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

namespace {

// The two fields of a notification section the command touches.
struct SwitchFields {
  vs::LockableValue<bool>* enable;
  vs::LockableValue<std::uint64_t>* revision;
};

template <class T>
SwitchFields FieldsOf(vs::SettingsHolderBase& holder) {
  T& settings = dynamic_cast<vs::SettingsHolder<T>&>(holder).Get();
  return {&settings.Enable, &settings.Base.Revision};
}

struct Notification {
  const char* word;
  std::uint32_t section;
  const wchar_t* prefix;
  SwitchFields (*fields)(vs::SettingsHolderBase&);
};

constexpr Notification kNotifications[] = {
    {"createprocess", 2, L"createprocess.enable=",
     &FieldsOf<vs::CreateProcessNotificationSettings>},
    {"loadimage", 6, L"loadimage.enable=", &FieldsOf<vs::LoadImageNotificationSettings>},
    {"registry", 5, L"registry.enable=",
     &FieldsOf<vs::WindowsRegistryOperationNotificationSettings>},
    {"network", 7, L"network.enable=", &FieldsOf<vs::NetworkConnectionNotificationSettings>},
    {"eventlog", 8, L"eventlog.enable=", &FieldsOf<vs::WindowsEventLogNotificationSettings>},
    {"filechange", 19, L"filechange.enable=", &FieldsOf<vs::FileChangeNotificationSettings>},
    {"wmiactivity", 18, L"wmiactivity.enable=", &FieldsOf<vs::WMIActivitySettings>},
    {"accountloggon", 17, L"accountloggon.enable=", &FieldsOf<vs::AccountLogonSettings>},
    {"codeinject", 24, L"codeinject.enable=", &FieldsOf<vs::UserModeApiMonitorServiceSettings>},
    {"autostartentry", 27, L"autostartentry.enable=",
     &FieldsOf<vs::AutoStartEntriesNotificationSettings>},
};

}  // namespace

po::options_description EventOptions() {
  po::options_description group = options::Group("Telemetry Events options");
  group.add_options()  //
      ("event", options::Text(),
       "Turn on/off telemetry events "
       "<createprocess|loadimage|registry|network|eventlog|filechange|wmiactivity|accountloggon|"
       "codeinject|autostartentry>")                                       //
      ("action", options::Text(), "Events action: <enable|disable|show>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

int EventCommand(po::variables_map& vm) {
  const std::string word = TextOption(vm, "event");
  // Required: reading it without a value fails like any other bad cast.
  const std::string action = vm["action"].as<std::string>();
  const Notification* notification = nullptr;
  for (const Notification& candidate : kNotifications)
    if (EqualsNoCase(word, candidate.word)) notification = &candidate;
  if (notification == nullptr) {
    PrintMessage("failed: Invalid event type");
    return rc::InvalidArgument;
  }
  // Only the listed actions: a typo such as "enabel" must not switch the
  // telemetry off.
  if (!EqualsNoCase(action, "enable") && !EqualsNoCase(action, "disable") &&
      !EqualsNoCase(action, "show")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }

  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  const auto holder = VELTA::BL::detail::CreateDefaultSettingsHolder(notification->section);
  if (const std::int16_t status = ReadSection(controller, notification->section, *holder);
      status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  const SwitchFields fields = notification->fields(*holder);
  if (EqualsNoCase(action, "show")) {
    PrintMessageW(std::wstring(notification->prefix) + BoolTextW(fields.enable->Get()));
    return rc::Success;
  }
  fields.enable->Local = EqualsNoCase(action, "enable");
  fields.revision->Local = 0;
  if (const std::int16_t status = WriteSection(controller, notification->section, *holder);
      status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
