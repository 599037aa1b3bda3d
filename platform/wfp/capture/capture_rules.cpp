/*
 * Reads the driver's settings out of the filter engine's objects and answers whether a flow or a
 * listening socket is reported. From sorts the provider's filters into callouts and permits, apart
 * for the flow and the listen layers. Captures and CapturesListen both decide through Routed,
 * which tests filters with Matches, and that in turn tests each condition with ConditionHolds.
 */
#include "platform/wfp/capture/capture_rules.h"

#include <map>

#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {

namespace {

GUID Key(const char* text) {
  return *ParseGuid(std::string_view(text));
}

bool Ipv6Layer(const GUID& layer) {
  return layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 || layer == FWPM_LAYER_ALE_AUTH_LISTEN_V6;
}

bool ListenLayer(const GUID& layer) {
  return layer == FWPM_LAYER_ALE_AUTH_LISTEN_V4 || layer == FWPM_LAYER_ALE_AUTH_LISTEN_V6;
}

bool FlowLayer(const GUID& layer) {
  return layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 || layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
}

bool ConditionHolds(const WfpCondition& c, const ClassifiedFlow& flow) {
  std::uint32_t value = 0;
  if (c.field == FWPM_CONDITION_ALE_APP_ID) {
    // The whole blob must be equal. A flow without a known program fails here, even against an
    // empty blob.
    return c.type == FWP_BYTE_BLOB_TYPE && !flow.app_id.empty() && c.blob == flow.app_id;
  }
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) {
    value = flow.protocol;
  } else if (c.field == FWPM_CONDITION_IP_LOCAL_PORT) {
    value = flow.local_port;
  } else if (c.field == FWPM_CONDITION_IP_REMOTE_PORT) {
    value = flow.remote_port;
  } else if (c.field == FWPM_CONDITION_DIRECTION) {
    value = flow.direction;
  } else {
    return false;  // a field the driver does not classify by
  }
  // Both ends belong to the range: 8000 to 8010 takes 8000 and 8010.
  if (c.type == FWP_RANGE_TYPE) return value >= c.value && value <= c.high;
  return value == c.value;
}

}  // namespace

const GUID kCaptureProviderKey = Key("25a181d7-176d-4a7f-9260-da7193870b16");
const GUID kCaptureProviderContextKey = Key("8784c146-ca97-44d6-9fd1-19fb1840cbf7");
const GUID kCaptureSublayerKey = Key("ca406ad5-474e-4015-935c-d9175067383c");

CaptureRules CaptureRules::From(const std::vector<WfpObject>& objects) {
  CaptureRules rules;
  bool v4 = false;
  bool v6 = false;
  for (const WfpObject& object : objects) {
    if (object.provider != kCaptureProviderKey) continue;
    // The flags are four bytes, lowest first: 01 00 00 00 gives 1, which is kReportDatagrams. Data
    // of another size leaves them as they were, 0 at first.
    if (object.kind == "context" && object.key == kCaptureProviderContextKey &&
        object.data.size() == 4) {
      rules.flags_ = static_cast<std::uint32_t>(object.data[0]) |
                     static_cast<std::uint32_t>(object.data[1]) << 8 |
                     static_cast<std::uint32_t>(object.data[2]) << 16 |
                     static_cast<std::uint32_t>(object.data[3]) << 24;
    }
    if (object.kind != "filter") continue;
    Filter filter{Ipv6Layer(object.layer), object.conditions};
    if (ListenLayer(object.layer)) {
      if (object.action == FWP_ACTION_CALLOUT_INSPECTION) {
        rules.listen_callouts_.push_back(std::move(filter));
      } else if (object.action == FWP_ACTION_PERMIT && object.sublayer == kCaptureSublayerKey) {
        rules.listen_permits_.push_back(std::move(filter));
      }
      continue;
    }
    if (!FlowLayer(object.layer)) continue;
    if (object.action == FWP_ACTION_CALLOUT_INSPECTION) {
      (filter.ipv6 ? v6 : v4) = true;
      rules.callout_filters_.push_back(std::move(filter));
    } else if (object.action == FWP_ACTION_PERMIT && object.sublayer == kCaptureSublayerKey) {
      // Permits count only from the capture sublayer, callouts from whichever one they are in.
      rules.permits_.push_back(std::move(filter));
    }
  }
  // One IP version alone is not enough: with only the IPv4 callout registered, Captures refuses
  // IPv4 flows too. The listen rules do not depend on this.
  rules.active_ = v4 && v6;
  return rules;
}

// Conditions of one field are alternatives; all fields must hold.
bool CaptureRules::Matches(const Filter& filter, const ClassifiedFlow& flow) {
  // Ports 80 and 443 as two conditions on the remote port share one entry, so a flow to 443 gives
  // false, then true, and the field holds. A field ConditionHolds does not know makes the filter
  // fail; a filter without conditions matches every flow.
  std::map<GUID, bool> fields;
  for (const WfpCondition& c : filter.conditions) fields[c.field] |= ConditionHolds(c, flow);
  for (const auto& [field, holds] : fields) {
    if (!holds) return false;
  }
  return true;
}

bool CaptureRules::Captures(const ClassifiedFlow& flow) const {
  if (!active_) return false;
  if (flow.protocol == kProtocolUdp && (flags_ & kReportDatagrams) == 0) return false;
  return Routed(callout_filters_, permits_, flow);
}

bool CaptureRules::CapturesListen(const ClassifiedFlow& socket) const {
  return Routed(listen_callouts_, listen_permits_, socket);
}

// A callout filter of the flow's IP version takes it and no permit filter
// keeps it away.
bool CaptureRules::Routed(const std::vector<Filter>& callouts, const std::vector<Filter>& permits,
                          const ClassifiedFlow& flow) {
  bool routed = false;
  for (const Filter& filter : callouts) {
    if (filter.ipv6 == flow.ipv6 && Matches(filter, flow)) routed = true;
  }
  if (!routed) return false;
  // One matching permit outweighs any number of matching callouts.
  for (const Filter& permit : permits) {
    if (permit.ipv6 == flow.ipv6 && Matches(permit, flow)) return false;
  }
  return true;
}

}  // namespace platform::wfp::capture
