// The notification's packet sniffer over the system audit library's: each
// condition becomes a filtering platform filter condition, and the
// provider-context flags go to the capture driver as the context's data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/handlers/network_connection_notification.h"

namespace system_audit {
class sniffer;
class filter_condition;
}  // namespace system_audit

namespace VELTA::BL {

// FWPM_FILTER_CONDITION0 of a condition: a 16-bit range takes FWP_MATCH_RANGE,
// the only match the engine accepts for a range.
system_audit::filter_condition ToFilterCondition(const SnifferCondition& condition);

class AuditNetworkSniffer : public NetworkSniffer {
 public:
  AuditNetworkSniffer();
  ~AuditNetworkSniffer() override;

  bool IsStarted() const override;
  void Start() override;
  void Stop() override;
  void AddExcludedProgram(const std::wstring& path) override;
  void AddCaptureCondition(const SnifferCondition& condition) override;
  void AddPortExclusion(const SnifferCondition& condition) override;
  void AddCombinedExclusion(const std::vector<SnifferCondition>& conditions) override;
  void ClearPortExclusions() override;
  void SetProviderContextFlags(std::uint32_t flags) override;

 private:
  std::unique_ptr<system_audit::sniffer> sniffer_;
};

}  // namespace VELTA::BL
