// What the capture driver reads of the filter engine: the callout filters
// its provider registered, their flow-established conditions, the permit
// filters of its sublayer and the provider context's flags. The keys are the
// driver's own: the service that configures it registers under the same.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/guid.h"
#include "platform/wfp/fwpm.h"

namespace platform::wfp::capture {

extern const GUID kCaptureProviderKey;
extern const GUID kCaptureProviderContextKey;
extern const GUID kCaptureSublayerKey;

inline constexpr std::uint32_t kDirectionOutbound = 0;  // FWP_DIRECTION_OUTBOUND
inline constexpr std::uint32_t kDirectionInbound = 1;
// Provider-context flag: report datagram flows.
inline constexpr std::uint32_t kReportDatagrams = 0x1;

// A flow as the driver classifies it, from the host's side.
struct ClassifiedFlow {
  std::uint8_t protocol = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t direction = kDirectionOutbound;
  bool ipv6 = false;
  // The application id (UTF-16LE, lower-case native path and its NUL);
  // empty for a flow of no known program.
  std::vector<std::uint8_t> app_id;
};

class CaptureRules {
 public:
  // The rules of the committed objects (platform::wfp::ReadCommittedObjects).
  static CaptureRules From(const std::vector<WfpObject>& objects);

  // The flow-established callouts of both IP versions are registered.
  bool active() const { return active_; }
  std::uint32_t flags() const { return flags_; }
  // Whether the driver reports the flow: registered, not refused by the
  // flow-established conditions, matched by no permit filter of the sublayer,
  // and a datagram flow only with kReportDatagrams.
  bool Captures(const ClassifiedFlow& flow) const;
  // Whether the driver reports a listening socket (its local port, protocol
  // and program; direction inbound): the listen callout of its IP version is
  // registered and no permit filter of the sublayer at the listen layer
  // matches.
  bool CapturesListen(const ClassifiedFlow& socket) const;

 private:
  struct Filter {
    bool ipv6 = false;
    std::vector<WfpCondition> conditions;
  };
  static bool Matches(const Filter& filter, const ClassifiedFlow& flow);
  static bool Routed(const std::vector<Filter>& callouts, const std::vector<Filter>& permits,
                     const ClassifiedFlow& flow);

  bool active_ = false;
  std::uint32_t flags_ = 0;
  std::vector<Filter> callout_filters_;  // flow-established layers
  std::vector<Filter> permits_;          // flow-established layers
  std::vector<Filter> listen_callouts_;  // listen layers
  std::vector<Filter> listen_permits_;
};

}  // namespace platform::wfp::capture
