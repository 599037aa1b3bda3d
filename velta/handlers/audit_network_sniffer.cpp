#include "velta/handlers/audit_network_sniffer.h"

#include "tool/system_audit/sniffer.h"

namespace VELTA::BL {

using namespace platform::wfp;

system_audit::filter_condition ToFilterCondition(const SnifferCondition& condition) {
  FWPM_FILTER_CONDITION0 raw;
  raw.fieldKey = condition.field;
  raw.matchType = static_cast<FWP_MATCH_TYPE>(condition.matchType);
  FWP_RANGE0 range;
  switch (condition.type) {
    case SnifferCondition::Type::kUInt8:
      raw.conditionValue.type = FWP_UINT8;
      raw.conditionValue.uint8 = static_cast<UINT8>(condition.value);
      break;
    case SnifferCondition::Type::kUInt16:
      raw.conditionValue.type = FWP_UINT16;
      raw.conditionValue.uint16 = static_cast<UINT16>(condition.value);
      break;
    case SnifferCondition::Type::kUInt32:
      raw.conditionValue.type = FWP_UINT32;
      raw.conditionValue.uint32 = condition.value;
      break;
    case SnifferCondition::Type::kRange16:
      range.valueLow.type = FWP_UINT16;
      range.valueLow.uint16 = static_cast<UINT16>(condition.value);
      range.valueHigh.type = FWP_UINT16;
      range.valueHigh.uint16 = static_cast<UINT16>(condition.high);
      raw.matchType = FWP_MATCH_RANGE;
      raw.conditionValue.type = FWP_RANGE_TYPE;
      raw.conditionValue.rangeValue = &range;
      break;
  }
  return system_audit::filter_condition(raw);  // copies the range
}

AuditNetworkSniffer::AuditNetworkSniffer() : sniffer_(std::make_unique<system_audit::sniffer>()) {}

AuditNetworkSniffer::~AuditNetworkSniffer() = default;

bool AuditNetworkSniffer::IsStarted() const {
  return sniffer_->is_started();
}

void AuditNetworkSniffer::Start() {
  sniffer_->start();
}

void AuditNetworkSniffer::Stop() {
  sniffer_->stop();
}

void AuditNetworkSniffer::AddExcludedProgram(const std::wstring& path) {
  sniffer_->add_exclusion(path);
}

void AuditNetworkSniffer::AddCaptureCondition(const SnifferCondition& condition) {
  sniffer_->add_filter_condition(ToFilterCondition(condition));
}

void AuditNetworkSniffer::AddPortExclusion(const SnifferCondition& condition) {
  sniffer_->add_port_exclusion(ToFilterCondition(condition));
}

void AuditNetworkSniffer::AddCombinedExclusion(const std::vector<SnifferCondition>& conditions) {
  system_audit::filter_conditions list;
  for (const SnifferCondition& condition : conditions) list.push_back(ToFilterCondition(condition));
  sniffer_->add_complex_exclusion(list);
}

void AuditNetworkSniffer::ClearPortExclusions() {
  sniffer_->clear_exclusion_filters();
}

void AuditNetworkSniffer::SetProviderContextFlags(std::uint32_t flags) {
  sniffer_->set_provider_context(sniffer_->provider_context() | flags);
}

}  // namespace VELTA::BL
