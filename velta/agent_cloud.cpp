// The agent's cloud service: building it from the settings in force, replacing
// it, and rotating through the configured cloud proxies after failed
// connections.
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/qelservicewithoutagreement.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

namespace reg = platform::registry;

std::int64_t ReportTime() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

// Environment\DisableQelProxy: present and non-zero.
bool QelProxyDisabled() {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                        reg::KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  bool disabled = false;
  try {
    disabled = winapi::read_dword_flag(key, L"DisableQelProxy").second;
  } catch (const std::exception&) {
  }
  reg::RegCloseKey(key);
  return disabled;
}

template <class T>
void ForceTrue(Settings::LockableValue<T>& value) {
  value.Local = true;
  value.Enforced = true;
}

// How long the agreement report gets before the full service goes.
constexpr DWORD kAgreementReportWaitMs = 5000;
// After the last proxy failed, the list starts again this long after the
// last report.
constexpr std::int64_t kProxyListRestartSeconds = 300;

}  // namespace

std::shared_ptr<IQelService> SystemMonitorAgent::GetQelService() {
  std::lock_guard lock(qel_mutex_);
  if (!qel_service_) throw ProductError(17, __FILE__, __LINE__, "QEL service not initialized");
  return qel_service_;
}

std::shared_ptr<IQelService> SystemMonitorAgent::CreateQELService() {
  VELTA_BL_LOG(400) << "CreateQELService: start";
  Settings::QelServiceSettings service;
  if (!ReadSettings(service)) {
    VELTA_BL_LOG(200) << "Unable to load QelServiceSettings";
    service = Settings::QelServiceSettings{};
  }
  try {
    // Managed detection needs the cloud whatever the section says.
    auto* mdr = FindView<MdrServiceView>(FeatureSlot::kMdrService);
    if (mdr != nullptr && mdr->IsActive()) {
      ForceTrue(service.Enable);
      ForceTrue(service.ConfirmTermsAndConditions);
      ForceTrue(service.SendStatistics);
      ForceTrue(service.UseTkvForFiles);  // the files reputation of the cloud
    }
  } catch (const std::exception&) {
  }

  if (!service.Enable.Get() || !service.ConfirmTermsAndConditions.Get()) {
    try {
      std::shared_ptr<IQelService> current = GetQelService();
      if (auto full = std::dynamic_pointer_cast<QelServiceFeature>(current)) {
        full->SendAgreementStatistics(service);
        VELTA_BL_LOG(400)
            << "Waiting 5 seconds before switch to QEL w/o agreement and release QEL service.";
        platform::threading::Sleep(kAgreementReportWaitMs);
      }
    } catch (const std::exception& e) {
      VELTA_BL_LOG(500)
          << "Release QEL service and switch to QEL w/o agreement, statistics not sent: "
          << e.what();
    }
    VELTA_BL_LOG(400) << "CreateQELService: end 2";
    return std::make_shared<QelServiceWithOutAgreement>();
  }

  QelServiceConfiguration configuration;
  if (!ReadSettings(configuration.proxy)) {
    VELTA_BL_LOG(400) << "Unable to load QelProxySettings: will work without QEL Proxy";
    configuration.proxy = Settings::QelProxySettings{};
  } else {
    auto& proxy = configuration.proxy;
    auto list = proxy.ProxyInfoList.Get();
    {
      std::lock_guard lock(rotation_mutex_);
      rotation_.count = static_cast<std::int32_t>(list.size());
      saved_proxy_settings_ = proxy;
    }
    VELTA_BL_LOG(400) << "QEL Usage: " << service.UsageType.Get();
    for (const auto& entry : list) {
      if (!entry) continue;
      VELTA_BL_LOG(400) << "qelProxy='" << platform::WideToAnsi(entry->Address) << "'"
                        << ", tcp_port=" << entry->TcpPort << ", udp_port=" << entry->UdpPort
                        << ", port_type='" << (entry->PortType != 0 ? "udp'" : "tcp'")
                        << ", keys_num=" << entry->CryptoKeys.size();
    }
    if (proxy.Enable.Get() && list.size() >= 2) {
      std::int32_t index;
      {
        std::lock_guard lock(rotation_mutex_);
        index = rotation_.index;
      }
      if (index < 0 || index >= static_cast<std::int32_t>(list.size())) index = 0;
      VELTA_BL_LOG(400) << "CreateQELService: picking QEL Proxy with index " << index;
      {
        std::lock_guard lock(rotation_mutex_);
        rotation_.index = index;
      }
      auto chosen = list[static_cast<std::size_t>(index)];
      list.clear();
      list.push_back(std::move(chosen));
    }
    // The list in force is what the service gets.
    auto& field = proxy.ProxyInfoList;
    (field.Locked ? field.Enforced : field.Local) = std::move(list);
  }
  Settings::ConnectionSettings connection;
  if (!ReadSettings(connection)) {
    VELTA_BL_LOG(200) << "Unable to load ConnectionSettings";
    connection = Settings::ConnectionSettings{};
  }
  configuration.service = service;
  configuration.connection = connection.Options.Get();
  configuration.qel_folder = GetQelFolder();
  configuration.qel_folder_again = GetQelFolder();
  configuration.product_name = L"velta";
  configuration.product_version = GetProductVersion();
  configuration.install_id = platform::FormatGuid(RegistryConstProvider::GetInstallId(),
                                                  platform::GuidFormat::kBracesUpper);
  configuration.machine_guid = GetMachineGuid();
  if (QelProxyDisabled()) {
    // Straight to the cloud, not through a proxy.
    configuration.service.UsageType.Local = 0;
    configuration.service.UsageType.Enforced = 0;
  }

  auto subsystem = FindFeature(FeatureSlot::kQelService);
  auto* factory = dynamic_cast<QelServiceFactory*>(subsystem.get());
  if (factory == nullptr) {
    VELTA_BL_LOG(300) << FeatureName(FeatureSlot::kQelService) << ": not available";
    return std::make_shared<QelServiceWithOutAgreement>();
  }
  std::shared_ptr<QelServiceFeature> full = factory->CreateQelService(configuration);
  if (!full) throw ProductError(17, __FILE__, __LINE__, "QEL service not initialized");
  full->SetTransportNotification(this);
  full->SendAgreementStatistics(service);
  VELTA_BL_LOG(400) << "CreateQELService: end 1";
  return full;
}

void SystemMonitorAgent::ReplaceQelService() {
  std::shared_ptr<QelServiceFeature> old_full;
  {
    std::lock_guard lock(qel_mutex_);
    old_full = std::dynamic_pointer_cast<QelServiceFeature>(qel_service_);
  }
  if (old_full) old_full->SetTransportNotification(nullptr);
  std::shared_ptr<IQelService> previous;
  try {
    std::lock_guard lock(qel_mutex_);
    previous = qel_service_;
    qel_service_ = CreateQELService();
  } catch (...) {
    // The old service stays; it must report again, or no rotation would
    // ever resume.
    if (old_full) old_full->SetTransportNotification(this);
    throw;
  }
  previous.reset();
}

void SystemMonitorAgent::ReleaseQelService() {
  std::shared_ptr<IQelService> service;
  {
    std::lock_guard lock(qel_mutex_);
    service = std::move(qel_service_);
  }
  if (!service) return;
  if (auto full = std::dynamic_pointer_cast<QelServiceFeature>(service))
    full->SetTransportNotification(nullptr);
  service.reset();
  VELTA_BL_LOG(500) << "QEL service released.";
}

void SystemMonitorAgent::on_succeeded_connect(const std::wstring& address) {
  std::int32_t index;
  {
    std::lock_guard lock(rotation_mutex_);
    index = rotation_.index;
  }
  VELTA_BL_LOG(500) << "QEL Service: on_succeeded_connect - '" << platform::WideToAnsi(address)
                    << "' (" << index << ")";
  std::lock_guard lock(rotation_mutex_);
  rotation_.last_report = ReportTime();
}

void SystemMonitorAgent::on_failed_connect(const std::wstring& address) {
  ProxyRotationState state;
  {
    std::lock_guard lock(rotation_mutex_);
    rotation_.last_report = ReportTime();
    state = rotation_;
  }
  VELTA_BL_LOG(500) << "QEL Service: on_failed_connect - '" << platform::WideToAnsi(address)
                    << "' (" << state.index << " out of " << state.count
                    << "), should reload = " << (state.switch_pending ? "true" : "false");
  if (state.switch_pending) return;
  if (state.count > 1 && state.index >= 0 && state.index < state.count) {
    VELTA_BL_LOG(500) << "QEL Service: trying the next proxy in the queue";
    std::lock_guard lock(rotation_mutex_);
    ++rotation_.index;
    rotation_.switch_pending = true;
  }
}

void SystemMonitorAgent::QelRotationCallback() {
  if (IsShuttingDown()) return;
  bool reload = false;
  {
    std::lock_guard lock(rotation_mutex_);
    if (!rotation_.switch_pending) return;
    if (rotation_.index >= rotation_.count && rotation_.count != 0) {
      if (ReportTime() - rotation_.last_report > kProxyListRestartSeconds) {
        rotation_.index = 0;
        rotation_.switch_pending = false;
        VELTA_BL_LOG(400) << "QELServiceTask::Callback: starting from the beginning of proxy list";
        reload = true;
      }
    } else {
      rotation_.switch_pending = false;
      reload = true;
    }
  }
  if (!reload) return;
  VELTA_BL_LOG(400) << "QELServiceTask::Callback: reloading service";
  try {
    ReplaceQelService();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "QELServiceTask::Callback: " << e.what();
  }
}

SystemMonitorAgent::ProxyRotationState SystemMonitorAgent::GetProxyRotationState() const {
  std::lock_guard lock(rotation_mutex_);
  return rotation_;
}

}  // namespace VELTA::BL
