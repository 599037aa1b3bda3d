// Test support: committed objects as the capture driver's configuring
// service registers them, for the driver's rules.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wfp/capture/capture_rules.h"

namespace platform::wfp::capture::testing {

// An equal-match condition of the field's own value type.
inline WfpCondition FieldEquals(const GUID& field, std::uint32_t value) {
  WfpCondition c;
  c.field = field;
  c.type = field == FWPM_CONDITION_IP_PROTOCOL ? FWP_UINT8
           : field == FWPM_CONDITION_DIRECTION ? FWP_UINT32
                                               : FWP_UINT16;
  c.value = value;
  return c;
}

inline WfpObject DriverFilter(const GUID& layer, UINT32 action,
                              std::vector<WfpCondition> conditions) {
  WfpObject o;
  o.kind = "filter";
  o.provider = kCaptureProviderKey;
  o.layer = layer;
  o.sublayer = kCaptureSublayerKey;
  o.action = action;
  o.conditions = std::move(conditions);
  return o;
}

inline WfpObject DriverContext(std::uint32_t flags) {
  WfpObject o;
  o.kind = "context";
  o.key = kCaptureProviderContextKey;
  o.provider = kCaptureProviderKey;
  o.data = {static_cast<std::uint8_t>(flags), 0, 0, 0};
  return o;
}

}  // namespace platform::wfp::capture::testing
