// One replay of the capture driver's stand-in: packets of a recording go
// through the flow table, each new flow is classified with its owner (the
// side table of the recording: which local endpoint belongs to which
// process) against the registered rules, and the flows the driver reports
// become the network capture provider's events, data as chunks or as
// lengths as the session's keywords ask.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/wfp/capture/capture_events.h"
#include "platform/wfp/capture/capture_rules.h"
#include "platform/wfp/capture/flow_table.h"

namespace platform::wfp::capture {

struct LocalEndpoint {
  std::uint8_t protocol = 0;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  auto operator<=>(const LocalEndpoint&) const = default;
};

struct FlowOwner {
  std::uint64_t pid = 0;
  std::uint64_t unique_pid = 0;
  std::wstring image;  // native path; empty for none
};

class CaptureReplay {
 public:
  using EventSink = std::function<void(std::uint16_t id, const Payload& payload)>;
  CaptureReplay(CaptureRules rules, std::uint64_t keywords, EventSink sink,
                std::size_t max_flows = kMaxFlows);

  void SetOwner(const LocalEndpoint& endpoint, FlowOwner owner);
  // A socket that listened before the recording began: its ListenPort event
  // when the driver reports it and the session asks for the Listen keyword.
  void Listen(int ip_version, const LocalEndpoint& endpoint, const FlowOwner& owner);
  void OnPacket(const Packet& packet, std::uint64_t time_us);
  // The end of the recording: the flows still open end.
  void Finish();

 private:
  struct Reported {
    bool inbound = false;
  };
  void Handle(const FlowUpdate& update);
  void Start(const Flow& flow);

  CaptureRules rules_;
  std::uint64_t keywords_;
  EventSink sink_;
  FlowTable flows_;
  std::map<LocalEndpoint, FlowOwner> owners_;
  std::map<std::uint64_t, Reported> reported_;
};

}  // namespace platform::wfp::capture
