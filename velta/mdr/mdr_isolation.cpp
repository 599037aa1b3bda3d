// The isolate_host and reveal_host tasks: both rewrite the network isolation
// settings (section 20); the network isolation service applies them when the
// settings manager announces the change.
#include <cpprest/json.h>

#include "platform/base/text.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "tool/system/winapi.h"
#include "velta/detail/settings_manager.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"

namespace VELTA::BL {

namespace task = Messages::MDR::task;

namespace {

Settings::PortRange ReadPortRange(const web::json::value& range) {
  Settings::PortRange ports;
  if (range.has_field("from")) ports.MinPort = range.at("from").as_number().to_uint32();
  if (range.has_field("to")) ports.MaxPort = range.at("to").as_number().to_uint32();
  return ports;
}

// The first MDR profile of the settings (a profile whose name begins with the
// MDR prefix; an administrator's profile may hold the prefix elsewhere in its
// name): its task id, after debug lines.
std::optional<std::string> FindActiveProfile(const Settings::NetworkIsolationSettings& settings,
                                             bool remove, Settings::NetworkProfileList* remaining) {
  MDR_LOG(500) << "Network Isolation: looking for an active MDR profile...";
  const std::wstring prefix = platform::Utf8ToWide(MdrAgent::kProfilePrefix);
  std::optional<std::string> found;
  for (const auto& profile : settings.Exclusions.Get()) {
    if (!found && profile && profile->Name.rfind(prefix, 0) == 0) {
      MDR_LOG(500) << "Network Isolation: active MDR profile = "
                   << platform::WideToUtf8(profile->Name)
                   << ", revision = " << platform::WideToUtf8(profile->Description);
      found = profile->Name.size() > prefix.size()
                  ? platform::WideToUtf8(profile->Name.substr(prefix.size()))
                  : std::string();
      if (remove) continue;
    }
    if (remaining) remaining->push_back(profile);
  }
  return found;
}

}  // namespace

std::optional<Settings::NetworkRule> MdrAgent::ParseIsolationRule(const web::json::value& item) {
  try {
    Settings::NetworkRule rule;
    rule.AppProtocolName = platform::Utf8ToWide(kRulePrefix + winapi::new_uuid_string_a());
    rule.Direction = Settings::NetworkDirection::Both;
    if (item.has_field("direction")) {
      const std::string direction = item.at("direction").as_string();
      if (direction == "inbound")
        rule.Direction = Settings::NetworkDirection::Inbound;
      else if (direction == "outbound")
        rule.Direction = Settings::NetworkDirection::Outbound;
      else if (direction == "both")
        rule.Direction = Settings::NetworkDirection::Both;
      else
        throw std::invalid_argument("unknown traffic direction");
    }
    if (item.has_field("protocol")) {
      rule.UseProtocol = true;
      rule.Protocol = item.at("protocol").as_number().to_uint32();
    }
    for (const auto& [v4, v6, use, address] :
         {std::tuple{"remoteIpv4Address", "remoteIpv6Address", &rule.UseRemoteAddress,
                     &rule.RemoteAddress},
          std::tuple{"localIpv4Address", "localIpv6Address", &rule.UseLocalAddress,
                     &rule.LocalAddress}}) {
      const char* key = item.has_field(v4) ? v4 : item.has_field(v6) ? v6 : nullptr;
      if (key == nullptr) continue;
      *address = platform::Utf8ToWide(item.at(key).as_string());
      *use = true;
    }
    if (item.has_field("remotePortRange")) {
      rule.RemotePort = ReadPortRange(item.at("remotePortRange"));
      rule.UseRemotePort = true;
    }
    if (item.has_field("localPortRange")) {
      rule.LocalPort = ReadPortRange(item.at("localPortRange"));
      rule.UseLocalPort = true;
    }
    if (item.has_field("process")) {
      const std::string path = item.at("process").at("image").at("path").as_string();
      rule.Applications = {platform::Utf8ToWide(path)};
      rule.UseApplications = true;
    }
    return rule;
  } catch (const std::exception& e) {
    MDR_LOG(300) << "Failed to parse network isolation rule: " << e.what();
    return std::nullopt;
  }
}

Settings::NetworkIsolationSettings MdrAgent::BuildIsolationSettings(
    const web::json::value& parameters, const std::string& task_id) {
  const std::int64_t now = MdrNowSeconds();
  Settings::NetworkIsolationSettings settings;
  settings.Base.Revision.Local = static_cast<std::uint64_t>(now);
  settings.Enable.Local = true;
  auto profile = std::make_shared<Settings::NetworkProfile>();
  profile->Name = platform::Utf8ToWide(kProfilePrefix + task_id);
  profile->Description = std::to_wstring(now);
  settings.UseIsolationTimeout.Local = parameters.has_field("autoTurnoffTimeoutInSec");
  settings.IsolationTimeout.Local =
      settings.UseIsolationTimeout.Local
          ? parameters.at("autoTurnoffTimeoutInSec").as_number().to_uint32()
          : 0;
  settings.NotifyUser.Local = false;
  if (parameters.has_field("excludedRules")) {
    for (const auto& item : parameters.at("excludedRules").as_array()) {
      if (auto rule = ParseIsolationRule(item))
        profile->Rules.push_back(std::make_shared<Settings::NetworkRule>(std::move(*rule)));
    }
  }
  settings.Exclusions.Local.push_back(profile);
  return settings;
}

void MdrAgent::RunIsolateHost(const Task& t) {
  const auto settings = BuildIsolationSettings(t.element->at("task_parameters"), t.id);
  MDR_LOG(500) << "Run task: id = " << t.id << ", TTL = " << t.ttl
               << " seconds, profiles = " << settings.Exclusions.Local.size() << ", timeout ["
               << settings.IsolationTimeout.Local
               << " seconds, enabled = " << MdrFlag(settings.UseIsolationTimeout.Local) << "]"
               << ", notify user = " << MdrFlag(settings.NotifyUser.Local);
  auto& manager = host_.GetSettingsManager();
  std::optional<std::string> earlier;
  Settings::NetworkIsolationSettings current;
  if (manager.GetSettings(current)) earlier = FindActiveProfile(current, false, nullptr);
  // Only a stored section isolates the host: the isolation service applies
  // what the section says, so an unsaved one is a failed task.
  if (!manager.SetSettings(settings))
    throw std::runtime_error("cannot store the network isolation settings");
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id;
  Publish(std::make_shared<task::isolate_host::completed>(t.id));
  if (earlier) {
    MDR_LOG(400) << "Task superseded: id = " << *earlier;
    Publish(std::make_shared<task::isolate_host::superseded>(*earlier, t.id));
  }
}

void MdrAgent::RunRevealHost(const Task& t) {
  MDR_LOG(500) << "Run task: id = " << t.id << ", TTL = " << t.ttl << " seconds";
  auto& manager = host_.GetSettingsManager();
  Settings::NetworkIsolationSettings settings;
  if (!manager.GetSettings(settings))
    throw std::runtime_error("cannot determine host isolation status");
  if (!settings.Enable.Get()) {
    store_.MarkProcessed(t.id);
    MDR_LOG(400) << "Task dismissed: id = " << t.id;
    Publish(std::make_shared<task::reveal_host::not_isolated>(t.id));
    return;
  }
  Settings::NetworkProfileList remaining;
  const auto earlier = FindActiveProfile(settings, true, &remaining);
  settings.Exclusions.Local = remaining;
  settings.Enable.Local = false;
  if (!manager.SetSettings(settings))
    throw std::runtime_error("cannot store the network isolation settings");
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id;
  Publish(std::make_shared<task::reveal_host::completed>(t.id, earlier));
}

}  // namespace VELTA::BL
