#include "velta/edr_status.h"

#include <exception>
#include <sstream>

#include "settings/store/section_table.h"
#include "tool/system/winapi_service.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

const char* Bool(bool value) {
  return value ? "true" : "false";
}

// The effective Enable of a section; false when it cannot be read.
template <class T>
bool EnableOf(SystemMonitorAgent& agent, bool* out) {
  T settings;
  if (!agent.GetSettingsManager().GetSettings(settings)) return false;
  *out = settings.Enable.Get();
  return true;
}

}  // namespace

EdrStatusService::EdrStatusService(SystemMonitorAgent& agent) : agent_(agent) {}
EdrStatusService::~EdrStatusService() = default;

void EdrStatusService::Init() {
  VELTA_BL_LOG(500) << "EDR Status Service: initializing...";
}

void EdrStatusService::InitComplete() {
  VELTA_BL_LOG(500) << "EDR Status Service: completing initialization...";
  subscription_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        OnSettingsChanged(signal.section);
      });
  for (std::uint32_t section : {18u, 17u, 2u, 5u, 6u, 7u, 8u, 19u, 4u}) OnSettingsChanged(section);
}

void EdrStatusService::Shutdown() {
  VELTA_BL_LOG(500) << "EDR Status Service: shutting down...";
  subscription_.Disconnect();
}

void EdrStatusService::OnSettingsChanged(std::uint32_t section) {
  struct Source {
    std::uint32_t section;
    Flag flag;
    const char* log;
    bool (*read)(SystemMonitorAgent&, bool*);
  };
  static constexpr Source kSources[] = {
      {18, kWmiActivity, "WMIActivity", &EnableOf<Settings::WMIActivitySettings>},
      {17, kAccountLogon, "AccountLogon", &EnableOf<Settings::AccountLogonSettings>},
      {2, kCreateProcess, "CreateProcessNotification",
       &EnableOf<Settings::CreateProcessNotificationSettings>},
      {5, kRegistryOperation, "WindowsRegistryOperationNotification",
       &EnableOf<Settings::WindowsRegistryOperationNotificationSettings>},
      {6, kLoadImage, "LoadImageNotification", &EnableOf<Settings::LoadImageNotificationSettings>},
      {7, kNetworkConnection, "NetworkConnectionNotification",
       &EnableOf<Settings::NetworkConnectionNotificationSettings>},
      {8, kWindowsEventLog, "WindowsEventLogNotification",
       &EnableOf<Settings::WindowsEventLogNotificationSettings>},
      {19, kFileChange, "FileChangeNotification",
       &EnableOf<Settings::FileChangeNotificationSettings>},
  };
  try {
    if (section == 4) {
      Settings::MessageBrokerSettings broker;
      if (agent_.GetSettingsManager().GetSettings(broker)) {
        flags_[kTelemetryTarget] =
            broker.EnableKafka.Get() || broker.EnableOrsa.Get() || broker.EnableSyslog.Get();
      }
      return;
    }
    for (const auto& source : kSources) {
      if (source.section != section) continue;
      bool enabled = false;
      if (!source.read(agent_, &enabled)) return;
      flags_[source.flag] = enabled;
      VELTA_BL_LOG(500) << "EdrStatusService: " << source.log << ".enable = " << Bool(enabled);
    }
  } catch (const std::exception& e) {
    // No settings manager: the flags stay as they were.
    VELTA_BL_LOG(200) << "EdrStatusService: " << e.what();
  }
}

bool EdrStatusService::AnyEventSource() const {
  for (std::size_t i = kWmiActivity; i <= kFileChange; ++i) {
    if (flags_[i].load()) return true;
  }
  return false;
}

EdrStatus EdrStatusService::GetEdrStatus() const {
  EdrStatus status;
  try {
    status.installed = winapi::is_service_exist(L"dorran");
    status.integration_started =
        winapi::query_service_status(L"dorran").dwCurrentState == platform::scm::SERVICE_RUNNING;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to get 'dorran' service status: " << e.what();
    status.installed = false;
    status.integration_started = false;
  }
  // The broker's producer for the central analysis server reports the
  // connection; without a broker or that producer there is none.
  status.connected = agent_.IsOrsaConnected();
  const bool events = AnyEventSource();
  status.enabled = flags_[kTelemetryTarget].load() && events;
  std::ostringstream log;
  log << "EdrStatusService: status.installed = " << Bool(status.installed) << "\n"
      << "EdrStatusService: status.integration_started = " << Bool(status.integration_started)
      << "\n"
      << "EdrStatusService: status.connected = " << Bool(status.connected) << "\n"
      << "EdrStatusService: status.malfunctioned = " << Bool(status.malfunctioned) << "\n"
      << "EdrStatusService: status.enabled = " << Bool(status.enabled) << "\n"
      << "EdrStatusService: events status = " << Bool(events) << "\n";
  VELTA_BL_LOG(400) << log.str();
  return status;
}

EdrTesselStatus EdrStatusService::GetEdrTesselStatus() const {
  EdrTesselStatus status;
  status.telemetry_collected = AnyEventSource();
  status.kill_chain_enabled = RegistryConstProvider::IsKillChainEnabled();
  std::ostringstream log;
  log << "EdrTesselStatusService: status.component_installed = " << Bool(status.component_installed)
      << "\n"
      << "EdrTesselStatusService: status.killchain_enabled = " << Bool(status.kill_chain_enabled)
      << "\n"
      << "EdrTesselStatusService: status.malfunctioned = " << Bool(status.malfunctioned) << "\n"
      << "EdrTesselStatusService: status.telemetry_collected = " << Bool(status.telemetry_collected)
      << "\n";
  VELTA_BL_LOG(400) << log.str();
  return status;
}

std::unique_ptr<Feature> MakeEdrStatusService(SystemMonitorAgent& agent) {
  return std::make_unique<EdrStatusService>(agent);
}

}  // namespace VELTA::BL
