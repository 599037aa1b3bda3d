#include "velta/handlers/network_connection_notification.h"

#include <cstdio>
#include <stdexcept>

#include "platform/base/process_info.h"
#include "platform/fs/file.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system/util.h"
#include "velta/handlers/handler_support.h"
#include "velta/loaded_image_notification.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

// FWPM_CONDITION_IP_PROTOCOL, _IP_REMOTE_PORT, _IP_LOCAL_PORT, _DIRECTION.
const GUID kConditionIpProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
const GUID kConditionIpRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
const GUID kConditionIpLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
const GUID kConditionDirection = {
    0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};

namespace {

constexpr const wchar_t* kNetworkExcludedServices[] = {
    L"qvnodrel",
    L"qvactprx",
    L"qvwebsrv",
    L"qvadminserver",
    L"qvakaut",
    L"qelproxy",
    L"ulq",
    L"ulqsus",
    L"zanfs",
    L"VMTools",
    L"ADWS",
    L"CcmExec",
    L"CloudamizeWatchdog",
    L"Dfs",
    L"DFSR",
    L"DNS",
    L"NCSOC_heartbeat",
    L"NCSOC_winlogbeat",
    L"NetBackup Client Service",
    L"NetBackup Discovery Framework",
    L"NetBackup Legacy Client Service",
    L"NetBackup Legacy Network Service",
    L"NetBackup Proxy Service",
    L"Nexthink Coordinator",
    L"Nexthink Service",
    L"NfsClnt",
    L"Tenable Nessus Agent",
    L"MSExchangeADTopology",
    L"MSExchangeDagMgmt",
    L"MSComplianceAudit",
    L"MSExchangeCompliance",
    L"MSExchangeDiagnostics",
    L"MSExchangeEdgeSync",
    L"MSExchangeFrontEndTransport",
    L"MSExchangeHM",
    L"MSExchangeHMRecovery",
    L"MSExchangeIMAP4",
    L"MSExchangeIS",
    L"MSExchangeMailboxAssistants",
    L"MSExchangeMailboxReplication",
    L"MSExchangeDelivery",
    L"MSExchangeSubmission",
    L"MSExchangeNotificationsBroker",
    L"MSExchangePOP3",
    L"MSExchangeRepl",
    L"MSExchangeRPC",
    L"MSExchangeFastSearch",
    L"HostControllerService",
    L"WSBExchange",
    L"MSExchangeServiceHost",
    L"MSExchangeThrottling",
    L"MSExchangeTransport",
    L"MSExchangeTransportLogSearch",
    L"MSExchangeUM",
    L"MSExchangeUMCR",
    L"Zabbix Agent",
    L"Avira.ServiceHost",
    L"ACMPClient",
    L"ACMPServer",
    L"AntiVirSchedulerService",
    L"AntiVirService",
    L"Avira Mirror",
    L"Avira Mirror Update Bridge",
    L"VGAuthService",
    L"VmAgentDaemon",
    L"SynHsaService",
    L"SynTPEnhService",
};
static_assert(std::size(kNetworkExcludedServices) == 67);

constexpr std::wstring_view kNetworkServicePrefix = L"service://";

struct PortExclusionRow {
  bool remote;
  std::uint16_t low;
  std::uint16_t high;
};

constexpr PortExclusionRow kPortExclusions[] = {
    {true, 5985, 5986}, {true, 67, 68},   {false, 67, 68},    {true, 53, 53},
    {false, 53, 53},    {true, 1900, 1900}, {true, 5353, 5353}, {true, 5355, 5355},
    {true, 135, 139},   {false, 135, 139}, {true, 389, 389},    {false, 389, 389},
    {true, 88, 88},     {true, 5672, 5672}, {true, 7680, 7680}, {true, 1433, 1434},
};

SnifferCondition PortCondition(const GUID& field, std::uint16_t low, std::uint16_t high) {
  SnifferCondition condition;
  condition.field = field;
  if (low == high) {
    condition.type = SnifferCondition::Type::kUInt16;
    condition.value = low;
  } else {
    condition.type = SnifferCondition::Type::kRange16;
    condition.value = low;
    condition.high = high;
  }
  return condition;
}

SnifferCondition ProtocolCondition(std::uint8_t protocol) {
  SnifferCondition condition;
  condition.field = kConditionIpProtocol;
  condition.type = SnifferCondition::Type::kUInt8;
  condition.value = protocol;
  return condition;
}

std::string NetworkKeywordsHex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

const std::vector<const wchar_t*>& NetworkSnifferExcludedServices() {
  static const std::vector<const wchar_t*> services(std::begin(kNetworkExcludedServices),
                                                    std::end(kNetworkExcludedServices));
  return services;
}

bool NetworkConnectionHost::IsServerProfile() {
  return RegistryConstProvider::GetServerProfile();
}

bool NetworkConnectionHost::IsOwnTelemetryEnabled() {
  return VELTA::IsOwnTelemetryEnabled();
}

bool NetworkConnectionHost::IsUdpTransferTelemetryDisabled() {
  return RegistryConstProvider::IsUdpTransferTelemetryDisabled();
}

std::wstring NetworkConnectionHost::ServiceBinaryPath(const std::wstring& name) {
  return VELTA::util::GetServiceImagePath(name);
}

std::wstring NetworkConnectionHost::OwnProgramPath() {
  return platform::GetModuleFileName();
}

NetworkConnectionNotification::NetworkConnectionNotification(
    NetworkConnectionHost& host, std::shared_ptr<NetworkConnectionConsumer> handler,
    std::unique_ptr<NetworkSniffer> sniffer)
    : host_(host), handler_(std::move(handler)), sniffer_(std::move(sniffer)) {}

NetworkConnectionNotification::~NetworkConnectionNotification() {
  connection_.Disconnect();
}

void NetworkConnectionNotification::InitComplete() {
  try {
    KernelSessionView& session = host_.KernelSession();
    etw::subscription subscription(session.FindProviderUuid(kProviderName));
    subscription.tag = kTag;
    subscription.MatchAnyKeyword = host_.IsServerProfile() ? kServerKeywords : kWorkstationKeywords;
    subscription.MatchAllKeyword = 0;
    subscription.level = 5;
    HANDLER_LOG(400) << "NetworkConnectionNotification keywords = 0x"
                     << NetworkKeywordsHex(subscription.MatchAnyKeyword);
    subscription.consumers.push_back(handler_);
    session.Subscribe(subscription);
    connection_ =
        host_.SignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
          OnSectionChanged(static_cast<std::uint32_t>(signal.section));
        });
    OnSettingsChanged();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "Cannot init NetworkConnectionNotification: " << e.what();
  }
}

void NetworkConnectionNotification::OnSectionChanged(std::uint32_t section) {
  if (section == kSection || section == kCodeInjectionSection) OnSettingsChanged();
}

void NetworkConnectionNotification::OnSettingsChanged() {
  std::lock_guard lock(mutex_);
  try {
    Settings::NetworkConnectionNotificationSettings network;
    Settings::QelServiceSettings qel;
    Settings::UserModeApiMonitorServiceSettings code_injection;
    if (!host_.GetSettings(network, qel, code_injection)) {
      HANDLER_LOG(200) << "Unable to load NetworkConnectionNotification";
      throw std::runtime_error("NetworkConnectionNotification reload settings was failed");
    }
    const bool enabled = network.Enable.Get() && host_.IsBrokerActive();
    const bool managed_protection = qel.Enable.Get() && qel.ConfirmTermsAndConditions.Get() &&
                                    qel.UseYtmService.Get();
    handler_->SetCollectActivity(managed_protection || network.CollectActivty.Get() ||
                                 host_.IsMdrEnabled());
    handler_->SetCollectingData(host_.IsBrokerSubscribed(kIndustrialServerConsumer) &&
                                (enabled || host_.IsOwnTelemetryEnabled()));
    enabled_.store(enabled ? 1 : 0);
    KernelSessionView& session = host_.KernelSession();
    if (!enabled) {
      sniffer_->Stop();
      session.SetProviderEnabled(kTag, false);
      HANDLER_LOG(400) << "NetworkConnectionNotification " << "stopped";
      return;
    }
    sniffer_->Stop();
    std::vector<std::wstring> paths;
    if (code_injection.UseExcludeFilter.Get()) {
      for (const auto& rule : code_injection.ExcludeFilterRules.Get()) {
        if (!rule || (rule->TelemetryFilters & kNetworkTelemetryFilter) == 0) continue;
        if (rule->Path.find(kNetworkServicePrefix) != std::wstring::npos) {
          const std::wstring service =
              rule->Path.size() > kNetworkServicePrefix.size()
                  ? rule->Path.substr(kNetworkServicePrefix.size())
                  : std::wstring();
          const std::wstring program = host_.ServiceBinaryPath(service);
          if (!program.empty()) paths.push_back(program);
        } else {
          paths.push_back(rule->Path);
        }
      }
    }
    AddSnifferExclusions(paths);
    sniffer_->AddCaptureCondition(ProtocolCondition(6));
    sniffer_->AddCaptureCondition(ProtocolCondition(17));
    for (const PortExclusionRow& row : kPortExclusions) {
      sniffer_->AddPortExclusion(PortCondition(
          row.remote ? kConditionIpRemotePort : kConditionIpLocalPort, row.low, row.high));
    }
    SnifferCondition outbound;
    outbound.field = kConditionDirection;
    outbound.type = SnifferCondition::Type::kUInt32;
    outbound.value = 0;
    sniffer_->AddCombinedExclusion({PortCondition(kConditionIpRemotePort, 49152, 65535), outbound});
    if (!IsPredefinedPortsEnabled()) sniffer_->ClearPortExclusions();
    const bool notify_udp = !host_.IsUdpTransferTelemetryDisabled();
    HANDLER_LOG(400) << "NetworkConnectionNotification: notifyUdpTraffic = "
                     << (notify_udp ? "enabled" : "disabled");
    if (notify_udp) sniffer_->SetProviderContextFlags(0x1);
    session.SetProviderEnabled(kTag, true);
    sniffer_->Start();
    HANDLER_LOG(400) << "NetworkConnectionNotification " << "started";
  } catch (const std::exception& e) {
    HANDLER_LOG(400) << "NetworkConnectionNotification settings changed failed: " << e.what();
  }
}

void NetworkConnectionNotification::AddSnifferExclusions(const std::vector<std::wstring>& paths) {
  std::vector<std::wstring> kept;
  auto keep_existing = [&](const std::wstring& path) {
    if (!platform::fs::PathExists(path)) return false;
    HANDLER_LOG(500) << L"Network Sniffer: excluded by path=" << path;
    kept.push_back(path);
    return true;
  };
  for (const std::wstring& path : paths) keep_existing(path);
  const std::wstring own = host_.OwnProgramPath();
  const std::wstring folder = own.substr(0, own.find_last_of(L'\\') + 1);
  for (const wchar_t* name : {L"torvel.exe", L"velta.exe"}) keep_existing(folder + name);
  for (const wchar_t* service : kNetworkExcludedServices) {
    try {
      const std::wstring program = host_.ServiceBinaryPath(service);
      if (program.empty()) {
        HANDLER_LOG(500) << L"Network Sniffer: " << service << L" not found";
        continue;
      }
      HANDLER_LOG(500) << L"Network Sniffer: " << service << L" excluded by path: " << program;
      kept.push_back(program);
      if (std::wstring_view(service) == L"SynTPEnhService") {
        const std::wstring explorer = detail::ExpandEnvironment(L"%SystemRoot%\\explorer.exe");
        if (platform::fs::PathExists(explorer)) {
          HANDLER_LOG(500) << L"Network Sniffer: " << service << L" excluded by path: "
                           << explorer;
          kept.push_back(explorer);
        } else {
          HANDLER_LOG(300) << L"Network Sniffer: " << service
                           << L" cannot get attributes for path: " << explorer;
        }
      }
    } catch (const std::exception& e) {
      HANDLER_LOG(300) << L"Network Sniffer: not found service '" << service << L"': "
                       << e.what();
    }
  }
  kept.emplace_back(L"System");
  for (const std::wstring& path : kept) sniffer_->AddExcludedProgram(path);
}

bool NetworkConnectionNotification::IsPredefinedPortsEnabled() {
  bool enabled = false;
  try {
    enabled = RegistryConstProvider::ReadEnvironmentNumber(L"EnablePorts").value_or(0) != 0;
  } catch (const std::exception& e) {
    HANDLER_LOG(500) << "Unable to read Predefined Ports mode: " << e.what();
  }
  HANDLER_LOG(400) << "Current Predefined Ports mode=" << (enabled ? "enabled" : "disabled");
  return enabled;
}

void NetworkConnectionNotification::Shutdown() {
  connection_.Disconnect();
  std::lock_guard lock(mutex_);
  if (sniffer_->IsStarted()) sniffer_->Stop();
  handler_->Stop();
}

}  // namespace VELTA::BL
