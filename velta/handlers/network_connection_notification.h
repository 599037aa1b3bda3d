// The feature that collects network connection telemetry: the network
// connection handler on the kernel session's subscription of the network
// capture provider, and the packet sniffer, switched together by the
// NetworkConnectionNotification (7) and CodeInjection (24) sections. The
// notification decides what the sniffer leaves alone: the programs of a fixed
// list of infrastructure services, the product's own programs, paths of the
// code-injection exclusion rules and a fixed table of service ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "tool/etw/tracer.h"
#include "velta/detail/settings_signals.h"

namespace VELTA::Settings {
struct NetworkConnectionNotificationSettings;
struct QelServiceSettings;
struct UserModeApiMonitorServiceSettings;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class KernelSessionView;

// One Windows Filtering Platform filter condition (FWPM_FILTER_CONDITION0)
// with match type FWP_MATCH_EQUAL: an 8-, 16- or 32-bit value, or a range of
// 16-bit ports (FWP_RANGE_TYPE).
struct SnifferCondition {
  enum class Type : std::uint8_t { kUInt8, kUInt16, kUInt32, kRange16 };
  GUID field{};
  std::uint32_t matchType = 0;
  Type type = Type::kUInt8;
  std::uint32_t value = 0;  // the range's low end for kRange16
  std::uint32_t high = 0;   // kRange16 only

  bool operator==(const SnifferCondition&) const = default;
};

// The condition fields the notification uses (FWPM_CONDITION_*).
extern const GUID kConditionIpProtocol;
extern const GUID kConditionIpRemotePort;
extern const GUID kConditionIpLocalPort;
extern const GUID kConditionDirection;

// The capture part of the system audit library's packet sniffer. Conditions
// and exclusions are accepted only while it is stopped.
class NetworkSniffer {
 public:
  virtual ~NetworkSniffer() = default;
  virtual bool IsStarted() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void AddExcludedProgram(const std::wstring& path) = 0;
  virtual void AddCaptureCondition(const SnifferCondition& condition) = 0;
  virtual void AddPortExclusion(const SnifferCondition& condition) = 0;
  // An exclusion whose conditions must all hold.
  virtual void AddCombinedExclusion(const std::vector<SnifferCondition>& conditions) = 0;
  // Drops the port and the combined exclusions; capture conditions and
  // programs stay.
  virtual void ClearPortExclusions() = 0;
  // ORs bits into the provider-context flags (bit 0: report UDP traffic).
  virtual void SetProviderContextFlags(std::uint32_t flags) = 0;
};

// What the notification needs of the network connection handler
// (velta/handlers/network_connection_handler.h).
class NetworkConnectionConsumer : public etw::consumer {
 public:
  virtual void SetCollectActivity(bool on) = 0;
  virtual void SetCollectingData(bool on) = 0;
  virtual void Stop() = 0;
};

class NetworkConnectionHost {
 public:
  virtual ~NetworkConnectionHost() = default;
  virtual SettingsSignalCommutator& SignalCommutator() = 0;
  virtual KernelSessionView& KernelSession() = 0;
  // False when any of the three sections cannot be read.
  virtual bool GetSettings(Settings::NetworkConnectionNotificationSettings& network,
                           Settings::QelServiceSettings& qel,
                           Settings::UserModeApiMonitorServiceSettings& code_injection) = 0;
  // The broker proxy's activity and its subscription of a consumer; both
  // raise when the agent has no proxy.
  virtual bool IsBrokerActive() = 0;
  virtual bool IsBrokerSubscribed(std::uint32_t consumer) = 0;
  // The managed-detection service's effective enable; raises when the agent
  // has none.
  virtual bool IsMdrEnabled() = 0;
  // The registry switches of the Environment key.
  virtual bool IsServerProfile();
  virtual bool IsOwnTelemetryEnabled();
  virtual bool IsUdpTransferTelemetryDisabled();
  // The program of a service; empty when there is none or it does not exist.
  virtual std::wstring ServiceBinaryPath(const std::wstring& name);
  // The service's own program file.
  virtual std::wstring OwnProgramPath();
};

// The 67 services whose programs the sniffer leaves alone, in order.
extern const std::vector<const wchar_t*>& NetworkSnifferExcludedServices();

// Where velta/detail/component_id.h is seen too, its section enumerator of the
// same name hides the class: name it as "class NetworkConnectionNotification".
class NetworkConnectionNotification {
 public:
  static constexpr const wchar_t* kProviderName = L"Lumetrica-Security-NetworkCapture";
  static constexpr const char* kTag = "NetworkConnectionNotification";
  static constexpr std::uint64_t kServerKeywords = 0xF3;
  static constexpr std::uint64_t kWorkstationKeywords = 0xCF;
  static constexpr std::uint32_t kSection = 7;
  static constexpr std::uint32_t kCodeInjectionSection = 24;
  static constexpr std::uint64_t kNetworkTelemetryFilter = 0x200;
  static constexpr std::uint32_t kIndustrialServerConsumer = 5;

  NetworkConnectionNotification(NetworkConnectionHost& host,
                                std::shared_ptr<NetworkConnectionConsumer> handler,
                                std::unique_ptr<NetworkSniffer> sniffer);
  ~NetworkConnectionNotification();

  // Subscribes, follows sections 7 and 24 and applies them. Never throws.
  void InitComplete();
  // Never throws.
  void OnSettingsChanged();
  void OnSectionChanged(std::uint32_t section);
  void Shutdown();
  // "EnablePorts" of the Environment key is present and not 0.
  static bool IsPredefinedPortsEnabled();
  // Completes the list (existing paths, the product's programs, the excluded
  // services, "System") and hands it to the sniffer.
  void AddSnifferExclusions(const std::vector<std::wstring>& paths);

  bool enabled() const { return enabled_.load() != 0; }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::uint8_t> enabled_{0};
  NetworkConnectionHost& host_;
  std::shared_ptr<NetworkConnectionConsumer> handler_;
  std::unique_ptr<NetworkSniffer> sniffer_;
  SignalConnection connection_;
};

}  // namespace VELTA::BL
