// What the sandbox service needs of the agent: the stopping flag, its
// settings sections, the signal commutator and work queue, the product
// events, the proxy of the Connection section, the cloud network's
// statistics and the installation identifier. The agent's feature implements
// it; the tests give their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/http/proxied_client.h"

namespace VELTA::Settings {
struct SandBoxServerSettings;
}

namespace VELTA::BL {

class ProductEventWriter;
class SettingsSignalCommutator;

// The statistics record the cloud network service sends (HealthStat).
struct SandboxHealthStat {
  std::vector<std::array<std::uint8_t, 16>> fileInfos;  // package MD5s
  std::vector<std::wstring> errors;
  std::wstring vmId;
  std::uint64_t lastBaseUpdateDate = 0;  // FILETIME
};

class SandboxAgent {
 public:
  virtual ~SandboxAgent() = default;
  virtual bool IsShuttingDown() const = 0;
  // Section 13; false when it cannot be read.
  virtual bool ReadSandboxSettings(Settings::SandBoxServerSettings& out) = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  // Runs the job later on the agent's work queue, one after another.
  virtual void PostToAgentQueue(std::function<void()> job) = 0;
  virtual ProductEventWriter& GetEventNotifier() = 0;
  // The proxy of the Connection section (14) when `use_proxy`; direct otherwise.
  virtual http::proxy_choice MakeProxy(bool use_proxy) = 0;
  virtual void ClearProxyCache() = 0;
  // Hands the record to the cloud network service; throws on failure.
  virtual void SendHealthStatistics(const SandboxHealthStat& stat) = 0;
  // The product installation identifier as 36 lower-case characters; empty
  // when it cannot be written.
  virtual std::wstring InstallationIdText() = 0;
  // The product data folder, with a trailing backslash.
  virtual std::wstring ProductDataFolder() = 0;
};

}  // namespace VELTA::BL
