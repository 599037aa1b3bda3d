/*
 * Turns the packets of a recording into the capture provider's events. Packets pass through the
 * flow table, and Handle takes its updates one by one: a start goes to Start, which finds the
 * owner, checks filters and rules and notes the flow in reported_; data and ends count only for
 * flows noted there. Owners have to be set before a flow's first packet, since they are looked up
 * once, at the start. Finish closes what is still open when the packets run out.
 */
#include "platform/wfp/capture/capture_replay.h"

#include "platform/base/text.h"
#include "platform/wfp/classify.h"

namespace platform::wfp::capture {

CaptureReplay::CaptureReplay(CaptureRules rules, std::uint64_t keywords, EventSink sink,
                             std::size_t max_flows)
    : rules_(std::move(rules)), keywords_(keywords), sink_(std::move(sink)), flows_(max_flows) {}

// A second call for the same endpoint replaces its owner; flows already started keep the side they
// were given.
void CaptureReplay::SetOwner(const LocalEndpoint& endpoint, FlowOwner owner) {
  owners_[endpoint] = std::move(owner);
}

namespace {

// The application id the filter engine gives the owner's program.
std::vector<std::uint8_t> AppIdOf(const FlowOwner& owner) {
  if (owner.image.empty()) return {};
  return Utf16LeEncode(platform::ToLower(owner.image), true);
}

void SetAddress(int ip_version, const std::array<std::uint8_t, 16>& bytes, UINT32* v4,
                std::array<UINT8, 16>* v6) {
  // Only the field of the given IP version is written. An IPv4 address sits in the first four
  // bytes, highest first: 10, 0, 0, 1 gives 0x0A000001.
  if (ip_version == 6) {
    *v6 = bytes;
  } else {
    *v4 = static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
          static_cast<UINT32>(bytes[2]) << 8 | bytes[3];
  }
}

// Whether the machine's filters let the recorded flow happen at all: a flow
// the ALE layers block never reaches the flow-established layer.
bool Happens(const Flow& flow, bool inbound, const std::vector<std::uint8_t>& app_id) {
  AleFlow ale;
  ale.inbound = inbound;
  ale.v6 = flow.ip_version == 6;
  ale.protocol = flow.protocol;
  SetAddress(flow.ip_version, inbound ? flow.responder : flow.initiator, &ale.local_v4,
             &ale.local_v6);
  SetAddress(flow.ip_version, inbound ? flow.initiator : flow.responder, &ale.remote_v4,
             &ale.remote_v6);
  ale.local_port = inbound ? flow.responder_port : flow.initiator_port;
  ale.remote_port = inbound ? flow.initiator_port : flow.responder_port;
  ale.app_id = app_id;
  SetLoopbackFlag(&ale);
  return ClassifyAle(ale) == FWP_ACTION_PERMIT;
}

}  // namespace

// Only the event is made here; the socket's owner must also go to SetOwner for its flows to be
// attributed.
void CaptureReplay::Listen(int ip_version, const LocalEndpoint& endpoint, const FlowOwner& owner) {
  ClassifiedFlow socket;
  socket.protocol = endpoint.protocol;
  socket.ipv6 = ip_version == 6;
  socket.direction = kDirectionInbound;
  socket.local_port = endpoint.port;
  socket.app_id = AppIdOf(owner);
  if (!rules_.CapturesListen(socket) || (keywords_ & kListenKeyword) == 0) return;
  sink_(kListenPortEvent,
        ListenPortPayload(owner.pid, owner.unique_pid,
                          SocketAddress(ip_version, endpoint.address, endpoint.port), GUID{}));
}

void CaptureReplay::OnPacket(const Packet& packet, std::uint64_t time_us) {
  // Data updates point into the packet, so they are handled here, while it is still there.
  for (const FlowUpdate& update : flows_.Add(packet, time_us)) Handle(update);
  for (const FlowUpdate& update : flows_.Expire(time_us)) Handle(update);
}

void CaptureReplay::Finish() {
  for (const FlowUpdate& update : flows_.EndAll()) Handle(update);
}

void CaptureReplay::Start(const Flow& flow) {
  // The local end is the one the side table names; a flow of no known
  // process counts as outbound from its initiator.
  const auto initiator = owners_.find({flow.protocol, flow.initiator, flow.initiator_port});
  const auto responder = owners_.find({flow.protocol, flow.responder, flow.responder_port});
  // Inbound needs the responder alone to be known. When both ends are in the table, as with a
  // loopback connection, the flow is outbound and the initiator's.
  const bool inbound = initiator == owners_.end() && responder != owners_.end();
  const FlowOwner owner = inbound                      ? responder->second
                          : initiator != owners_.end() ? initiator->second
                                                       : FlowOwner{};
  ClassifiedFlow classified;
  classified.protocol = flow.protocol;
  classified.ipv6 = flow.ip_version == 6;
  classified.direction = inbound ? kDirectionInbound : kDirectionOutbound;
  classified.local_port = inbound ? flow.responder_port : flow.initiator_port;
  classified.remote_port = inbound ? flow.initiator_port : flow.responder_port;
  classified.app_id = AppIdOf(owner);
  if (!Happens(flow, inbound, classified.app_id)) return;
  if (!rules_.Captures(classified)) return;
  // Noted before the keyword test, so that a session asking for data but not for connections still
  // gets this flow's data.
  reported_[flow.id] = Reported{inbound};
  if ((keywords_ & kConnectionKeyword) == 0) return;
  const Payload initiator_address =
      SocketAddress(flow.ip_version, flow.initiator, flow.initiator_port);
  const Payload responder_address =
      SocketAddress(flow.ip_version, flow.responder, flow.responder_port);
  sink_(kConnectionStartEvent,
        ConnectionStartPayload(
            owner.pid, owner.unique_pid, flow.id, inbound ? responder_address : initiator_address,
            inbound ? initiator_address : responder_address, flow.protocol, inbound));
}

void CaptureReplay::Handle(const FlowUpdate& update) {
  if (update.event == FlowEvent::kStarted) {
    Start(update.flow);
    return;
  }
  const auto reported = reported_.find(update.flow.id);
  if (reported == reported_.end()) return;
  if (update.event == FlowEvent::kEnded) {
    if (keywords_ & kConnectionKeyword)
      sink_(kConnectionEndEvent, ConnectionEndPayload(update.flow.id));
    reported_.erase(reported);
    return;
  }
  // On an inbound flow the initiator is the remote side, so its data gives true != true, inbound;
  // the local responder's gives false != true, outbound.
  const bool outbound = update.from_initiator != reported->second.inbound;
  const auto size = static_cast<std::uint32_t>(update.payload_size);
  // Chunks win over lengths: with both keywords of a direction set, data goes out once, as a
  // chunk.
  if (keywords_ & (outbound ? kOutboundDataKeyword : kInboundDataKeyword)) {
    sink_(outbound ? kOutboundDataEvent : kInboundDataEvent,
          DataChunkPayload(update.flow.id, update.payload, size));
  } else if (keywords_ & (outbound ? kOutboundLengthKeyword : kInboundLengthKeyword)) {
    sink_(outbound ? kOutboundLengthEvent : kInboundLengthEvent,
          DataLengthPayload(update.flow.id, size));
  }
}

}  // namespace platform::wfp::capture
