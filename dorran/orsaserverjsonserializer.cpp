#include "dorran/orsaserverjsonserializer.h"

#include <cpprest/json.h>

#include <exception>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/systemmonitoragentproxy.h"
#include "dorran/task_result_json.h"
#include "platform/base/guid.h"
#include "platform/base/time.h"
#include "tool/system/strconv.h"
#include "tool/system/system_version.h"
#include "velta/orsa/host_info.h"
#include "velta/registry_const_provider.h"
#include "velta/sensor_id.h"

namespace VELTA::Agents {

namespace {

using web::json::value;

constexpr char kSource[] = "dorran\\orsaserverjsonserializer";

value Text(const std::wstring& text) {
  return value::string(strconv::to_utf8(text));
}

std::wstring Architecture(const SystemVersionInfo& info) {
  return info.SystemInfo.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ? L" x64"
                                                                                          : L" x86";
}

}  // namespace

HostDescription::HostDescription()
    : api_path_(L"orsa/agent/v1/sensors"),
      host_name_(winapi::get_computer_name(platform::ComputerNameDnsFullyQualified)) {
  std::tie(host_dn_, machine_id_) = GetComputerDistinguishName();
  const SystemVersionInfo info;
  os_version_ = winapi::os_version_string(info);
  os_name_ = winapi::os_version::to_string(info);
  // " Win32;" stands on 64-bit systems too.
  user_agent_ = L"OrsaServer/4.0 (" + os_version_ + L"; Win32;" + Architecture(info) + L") VELTA/" +
                GetProductVersionW();
}

void HostDescription::RefreshDirectoryIdentity() {
  {
    std::lock_guard lock(identity_mutex_);
    if (!host_dn_.empty() && !machine_id_.empty()) return;
  }
  // The look-up talks to the directory: it runs outside the lock.
  auto [dn, id] = GetComputerDistinguishName();
  std::lock_guard lock(identity_mutex_);
  host_dn_ = std::move(dn);
  machine_id_ = std::move(id);
}

std::wstring HostDescription::MachineId() const {
  std::lock_guard lock(identity_mutex_);
  return machine_id_;
}

std::wstring HostDescription::HostDn() const {
  std::lock_guard lock(identity_mutex_);
  return host_dn_;
}

std::wstring SensorId() {
  try {
    const auto id =
        ComputeSensorId("vm", [](int level, const std::string& text) { dorran::Log(level, text); });
    if (!id) return std::wstring();
    return platform::FormatGuid(*id, platform::GuidFormat::kPlainLower);
  } catch (const std::exception& e) {
    dorran::Log(200, std::string("SensorId: cannot get sensor id: ") + e.what());
    return std::wstring();
  }
}

std::wstring GetPrimaryDomainFlatName() {
  return BL::GetPrimaryDomainName(kSource);
}

std::pair<std::wstring, std::wstring> GetComputerDistinguishName() {
  std::wstring machine_id = SensorId();
  BL::DirectoryLookup how{kSource,
                          [](int level, const std::string& text) { dorran::Log(level, text); },
                          ", MachineID: " + strconv::to_utf8(machine_id), true};
  std::wstring dn = BL::GetComputerDistinguishName(how);
  return {std::move(dn), std::move(machine_id)};
}

HostIdentity OrsaServerProxy::IdentityOf(const std::shared_ptr<HostDescription>& description) {
  HostIdentity identity;
  if (!description) return identity;
  identity.refresh_sensor_id = [description] {
    description->RefreshDirectoryIdentity();
    return description->MachineId();
  };
  identity.user_agent = description->UserAgent();
  identity.agent_json = [description] {
    return WriteHostDescription(*description, "task", value::null()).at("agent").serialize();
  };
  return identity;
}

value OrsaServerProxy::WriteHostDescription(const HostDescription& description,
                                            const std::string& key, const value& payload) {
  // The server reads the members in the order written: a JSON object of
  // cpprestsdk keeps that order only when told to (it sorts by name otherwise).
  value host = value::object(true);
  host["hostName"] = Text(description.HostName());
  if (const std::wstring dn = description.HostDn(); !dn.empty()) host["hostDn"] = Text(dn);
  host["hostTimestamp"] =
      Text(TaskResultJson::FileTimeText(platform::CurrentClock()->NowFileTime()));
  host["version"] = Text(RegistryConstProvider::GetDecoratedProductVersion());
  host["selfDefenseState"] = value::boolean(description.SelfDefence());
  host["osName"] = Text(description.OsName());
  host["osVersion"] = Text(description.OsVersion());
  if (const std::wstring ip = util::GetLocalIpv4Address(); !ip.empty()) host["hostIp"] = Text(ip);
  value body = value::object(true);
  body["agent"] = std::move(host);
  body[key] = payload;
  return body;
}

value OrsaServerProxy::AgentFromText(const std::string& text) {
  const value parsed = value::parse(text);
  value agent = value::object(true);
  for (const char* key : {"hostName", "hostDn", "hostTimestamp", "version", "selfDefenseState",
                          "osName", "osVersion", "hostIp"}) {
    if (parsed.has_field(key)) agent[key] = parsed.at(key);
  }
  return agent;
}

value OrsaServerProxy::WriteTaskStateEntry(const LocalTaskState& task) {
  value entry = value::object(true);  // members in the order written
  entry["id"] = Text(task.id);
  entry["state"] = Text(TaskStateName(task.state));
  entry["settingsVersion"] = value::number(static_cast<std::int64_t>(task.settingsVersion));
  return entry;
}

value OrsaServerProxy::WriteTasksArray(const HostDescription& description,
                                       const std::vector<LocalTaskState>& tasks) {
  value entries = value::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) entries[i] = WriteTaskStateEntry(tasks[i]);
  return WriteHostDescription(description, "tasks", entries);
}

value OrsaServerProxy::WriteSettingsStateEntry(const LocalSettingsState& state) {
  value entry = value::object(true);  // members in the order written
  entry["settingsType"] = value::number(state.settingsType);
  entry["settingsVersion"] = value::number(static_cast<std::int64_t>(state.revision));
  entry["state"] = Text(SettingsStateName(state.state));
  return entry;
}

value OrsaServerProxy::WriteSettingsArray(const HostDescription& description,
                                          const std::vector<LocalSettingsState>& settings) {
  value entries = value::array();
  for (std::size_t i = 0; i < settings.size(); ++i)
    entries[i] = WriteSettingsStateEntry(settings[i]);
  return WriteHostDescription(description, "settings", entries);
}

}  // namespace VELTA::Agents
