// The settings synchronisation of the central-server proxy: the local
// settings states go out, the server's settings actions come back as
// section updates on the action queue.
#include <cpprest/json.h>

#include <string>

#include "dorran/dorran_log.h"
#include "dorran/json_reading.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/settings_rules.h"
#include "dorran/systemmonitoragentproxy.h"

namespace VELTA::Agents {
namespace {

using tasksettings::json::Unsigned;
using web::json::value;

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

// A delete of the notification rules puts their sections back in this order.
constexpr std::uint32_t kNotificationDeleteOrder[] = {2, 19, 6, 5, 7, 8, 29, 30};

}  // namespace

void OrsaServerProxy::SyncSettings(const std::vector<LocalSettingsState>& local) {
  try {
    const std::shared_ptr<HttpClient> client = GetHttpClient();
    value states = value::array();
    for (std::size_t i = 0; i < local.size(); ++i) states[i] = WriteSettingsStateEntry(local[i]);
    const std::string text = MakeRequestEnvelope("settings", states).serialize();
    Log(500, "Synchronizing settings...");
    Log(500, text);
    const value reply = PostSyncRequest(*client, L"settings", text, ", size = ");
    Log(500, "Server returned settings actions: " + reply.serialize());
    ProcessSettingsActions(reply);
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to synchronize settings with ORSA Server: ") + e.what());
  }
}

const std::map<std::uint32_t, OrsaServerProxy::SettingsConverter>&
OrsaServerProxy::SettingsConverters() {
  static const std::map<std::uint32_t, SettingsConverter> converters = {
      {1, &OrsaServerProxy::ParsePreventionRule},
      {2, &OrsaServerProxy::ParseNetworkIsolationRule},
      {3, &OrsaServerProxy::ParseNotificationRules},
  };
  return converters;
}

void OrsaServerProxy::ProcessSettingsActions(const value& reply) {
  if (reply.is_null()) {
    Log(200, "Response is empty.");
    return;
  }
  if (!reply.has_field("settingsActions")) {
    Log(200, "Response has no field 'settingsActions'");
    return;
  }
  const value& actions = reply.at("settingsActions");
  actions.as_object();  // another type is the JSON error of the exchange
  auto listed = [&actions](const char* key) {
    return actions.has_field(key) && actions.at(key).is_array() && actions.at(key).size() != 0;
  };
  if (listed("delete")) ProcessSettingsDeletes(actions.at("delete"));
  if (listed("update")) ProcessSettingsUpdates(actions.at("update"));
}

void OrsaServerProxy::ProcessSettingsUpdates(const value& updates) {
  Log(500, "Processing settings action: update");
  for (const value& update : updates.as_array()) {
    if (!update.has_field("settings") || !update.has_field("settingsVersion")) continue;
    const std::uint64_t revision = Unsigned<std::uint64_t>(update, "settingsVersion");
    const value& settings = update.at("settings");
    if (!settings.has_field("settingsType")) {
      Log(200, "Skipped: settings type not specified.");
      continue;
    }
    const std::uint32_t type = Unsigned<std::uint32_t>(settings, "settingsType");
    const std::string modifying = "Modifying settings: type = " + std::to_string(type);
    const std::string revision_text = ", revision = " + std::to_string(revision);
    if (settings.has_field("version"))
      Log(500, modifying + ", version = " +
                   std::to_string(Unsigned<std::uint64_t>(settings, "version")) + revision_text);
    else
      Log(500, modifying + revision_text);
    const auto converter = SettingsConverters().find(type);
    if (converter == SettingsConverters().end()) {
      Log(300, "Skipped: unsupported settings, type = " + std::to_string(type));
      continue;
    }
    (this->*converter->second)(settings, revision);
  }
}

void OrsaServerProxy::ProcessSettingsDeletes(const value& deletes) {
  Log(500, "Processing settings action: delete");
  for (const value& removal : deletes.as_array()) {
    if (!removal.has_field("settingsType")) continue;
    const std::uint32_t type = Unsigned<std::uint32_t>(removal, "settingsType");
    switch (type) {
      case 1:
        Raise(settings_rules::MakeUpdate(Settings::PreventionSettings()));
        break;
      case 2:
        Raise(settings_rules::MakeUpdate(Settings::NetworkIsolationSettings()));
        break;
      case 3:
        for (std::uint32_t section : kNotificationDeleteOrder)
          Raise(MakeDefaultSectionUpdate(section, 0));
        break;
      default:
        Log(300, "Skipped: unknown settings, type = " + std::to_string(type));
    }
  }
}

}  // namespace VELTA::Agents
