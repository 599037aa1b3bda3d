#include "velta/ummon/ummon_service.h"

#include <exception>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/rpc/server.h"
#include "tool/system/util.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/ummon/ummon_channel.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL {

namespace {

namespace reg = platform::registry;

constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::optional<std::uint32_t> UserModeApiMonitorServiceHost::EnvironmentValue(const wchar_t* name) {
  HKEY key = nullptr;
  LONG rc = reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, reg::KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw std::runtime_error("RegOpenKeyEx failed: " + std::to_string(rc));
  DWORD type = 0;
  std::uint32_t data = 0;
  DWORD size = sizeof(data);
  rc = reg::RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&data), &size);
  reg::RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error("RegQueryValueEx failed: " + std::to_string(rc));
  return data;
}

std::wstring UserModeApiMonitorServiceHost::ServiceImagePath(const std::wstring& name) {
  return VELTA::util::GetServiceImagePath(name);
}

UserModeApiMonitorService::UserModeApiMonitorService(UserModeApiMonitorServiceHost& host)
    : host_(host), rules_(std::make_shared<const RuleList>()) {
  try {
    activity_limit_ = host_.EnvironmentValue(L"ServerProfile").value_or(0);
    UMMON_LOG(400) << "Default Suppress Activity Limit: " << activity_limit_;
  } catch (const std::exception& e) {
    UMMON_LOG(500) << "Unable to read enable/disable UmMon: " << e.what();
  }
  DeployModules();
  ReadCodeIntegrity();
  RegisterClrProfiler(L"HKEY_LOCAL_MACHINE\\SOFTWARE");
}

UserModeApiMonitorService::~UserModeApiMonitorService() {
  // Stopped outside the lock: the registration and the server wait for the
  // checks under way, which take the lock.
  std::unique_ptr<ISysmonActivityControl> registration;
  std::unique_ptr<UserModeApiMonitorChannel> channel;
  std::shared_ptr<UmLoader> loader;
  std::unique_ptr<platform::rpc::Server> server;
  {
    std::lock_guard lock(mutex_);
    registration = std::move(registration_);
    channel = std::move(channel_);
    loader = std::move(loader_);
    server = std::move(rpc_server_);
  }
  registration.reset();
  channel.reset();
  loader.reset();
  // The routines use this object: off the runtime, and their calls over,
  // before it goes.
  UnregisterRpcManagers(true);
  if (server) server->Stop();
}

void UserModeApiMonitorService::Initialize() {
  UMMON_LOG(500) << "User Mode API Monitor Service: initializing...";
}

void UserModeApiMonitorService::CompleteInitialization() {
  UMMON_LOG(500) << "User Mode API Monitor Service: completing initialization...";
  subscribed_ = true;
  LoadSettings();
}

void UserModeApiMonitorService::OnSectionChanged(int section_id) {
  if (subscribed_ && section_id == kCodeInjectionSectionId) LoadSettings();
}

void UserModeApiMonitorService::Shutdown() {
  UMMON_LOG(500) << "User Mode API Monitor Service: shutting down...";
  subscribed_ = false;
  if (running_.exchange(false)) StopMonitoring();
}

void UserModeApiMonitorService::LoadSettings() {
  if (host_.IsShuttingDown()) {
    UMMON_LOG(400) << "UserModeApiMonitorService: apply settings canceled: shutdown in progress";
    return;
  }
  Settings::UserModeApiMonitorServiceSettings value;
  try {
    value = host_.CodeInjectionSettings();
  } catch (const std::exception&) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to load UserModeApiMonitorService "
                      "settings: settings was not applyed";
    return;
  }
  const bool was_running = running_.load();
  bool running = value.Enable.Get();
  try {
    const auto enable_um = host_.EnvironmentValue(L"EnableUM");
    const bool allowed = !enable_um || *enable_um != 0;
    UMMON_LOG(400) << "UmMon enabled?: " << TrueFalse(allowed);
    if (!allowed) running = false;
  } catch (const std::exception& e) {
    UMMON_LOG(500) << "Unable to read enable/disable UmMon: " << e.what();
  }
  running_ = running;
  OnSettingsChanged(value);
  if (!was_running && running) {
    StartMonitoring();
  } else if (was_running && !running) {
    StopMonitoring();
  }
}

void UserModeApiMonitorService::OnSettingsChanged(
    const Settings::UserModeApiMonitorServiceSettings& value) {
  auto lookup = [this](const std::wstring& name) { return host_.ServiceImagePath(name); };
  auto rules = std::make_shared<RuleList>(CollectEffectiveRules(value, lookup));
  const auto predefined = BuildPredefinedExclusions(lookup, host_.Is64BitWindows());
  for (auto& rule : CollectEffectiveRules(predefined, lookup)) rules->push_back(std::move(rule));
  std::shared_ptr<const ExecImageFilter> filter;
  try {
    ExecImageRules shared;
    // The filter matches each rule's process description.
    for (const auto& rule : *rules) {
      auto matched = std::make_shared<Settings::ExecImageMatchRule>();
      matched->Inclusion = rule.Process;
      shared.push_back(std::move(matched));
    }
    filter = MakeExecImageFilter(shared, L"UserModeApiMonitorService");
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to build the exclusion filter: "
                   << e.what();
  }
  const bool active = !rules->empty() && filter != nullptr;
  {
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
    filter_ = std::move(filter);
  }
  filter_active_ = active;
  UMMON_LOG(500) << "UserModeApiMonitorService::OnSettingsChanged: actual=" << TrueFalse(active)
                 << "\r\n---predefined:\r\n"
                 << platform::WideToUtf8(DescribeSettings(predefined)) << "---current:\r\n"
                 << platform::WideToUtf8(DescribeSettings(value));
}

std::shared_ptr<const UserModeApiMonitorService::RuleList>
UserModeApiMonitorService::GetExclusionRules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

bool UserModeApiMonitorService::ChannelRunning() const {
  std::lock_guard lock(mutex_);
  return channel_ != nullptr;
}

void UserModeApiMonitorService::StartMonitoring() {
  {
    std::lock_guard lock(mutex_);
    channel_.reset();
    channel_ = std::make_unique<UserModeApiMonitorChannel>(host_);
    channel_->Start();
  }
  // A failed endpoint start leaves the channel running; the registration is
  // attempted with the empty name then.
  RegisterWithSensor(StartRpcEndpoint());
}

void UserModeApiMonitorService::StopMonitoring() {
  UnregisterFromSensor();
  StopRpcEndpoint();
  std::lock_guard lock(mutex_);
  channel_.reset();
}

std::unique_ptr<ISysmonActivityControl> UserModeApiMonitorServiceHost::CreateSensorRegistration(
    const std::wstring& endpoint) {
  try {
    return std::make_unique<Kernel::SysmonActivityControlCommPort>(
        kUmmonObjectUuid, endpoint, kUmmonEventMask, kUmmonRegistrationTimeoutMs);
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to register RPC endpoint: " << e.what();
    return nullptr;
  }
}

void UserModeApiMonitorService::RegisterWithSensor(const std::wstring& endpoint) {
  std::lock_guard lock(mutex_);
  registration_.reset();
  registration_ = host_.CreateSensorRegistration(endpoint);
  if (!registration_) return;
  registration_->Start();
  UMMON_LOG(400) << "UserModeApiMonitorService: RPC endpoint was registered: timeout="
                 << kUmmonRegistrationTimeoutMs;
}

void UserModeApiMonitorService::UnregisterFromSensor() {
  // The stop waits for the driver's requests under way, whose checks take the
  // lock: it runs outside it.
  std::unique_ptr<ISysmonActivityControl> registration;
  {
    std::lock_guard lock(mutex_);
    registration = std::move(registration_);
  }
  if (!registration) return;
  registration->Stop();
  registration.reset();
  UMMON_LOG(400) << "UserModeApiMonitorService: communication with sensor closed";
}

}  // namespace VELTA::BL
