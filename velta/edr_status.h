// Whether the detection-and-response function is installed, connected and
// collecting, kept current from the effective settings sections and read as
// two status records by the product state and the product-start message.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "velta/agent.h"

namespace VELTA::BL {

struct EdrStatus {
  bool connected = false;
  bool enabled = false;
  std::wstring node;
  bool malfunctioned = false;
  bool integration_started = false;
  bool installed = false;
};

struct EdrTesselStatus {
  bool kill_chain_enabled = false;
  bool telemetry_collected = false;
  bool component_installed = true;
  bool malfunctioned = false;
};

class EdrStatusService : public Feature {
 public:
  explicit EdrStatusService(SystemMonitorAgent& agent);
  ~EdrStatusService() override;

  void Init() override;          // Initialize
  void InitComplete() override;  // CompleteInitialization: subscribes and reads the sections
  void Shutdown() override;

  // Refreshes the flag a settings section feeds; other sections change nothing.
  void OnSettingsChanged(std::uint32_t section);
  EdrStatus GetEdrStatus() const;
  EdrTesselStatus GetEdrTesselStatus() const;

 private:
  enum Flag : std::size_t {
    kWmiActivity,
    kAccountLogon,
    kCreateProcess,
    kRegistryOperation,
    kLoadImage,
    kNetworkConnection,
    kWindowsEventLog,
    kFileChange,
    kTelemetryTarget,
    kFlagCount,
  };
  bool AnyEventSource() const;

  SystemMonitorAgent& agent_;
  std::array<std::atomic<bool>, kFlagCount> flags_{};
  SignalConnection subscription_;
};

std::unique_ptr<Feature> MakeEdrStatusService(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
