/*
 * Joins packets into flows and reports their start, data and end. flows_ finds a flow by its key
 * and ages_ keeps the same keys in order of start; each entry holds its place in the list, so both
 * must change together, and End is the one way out of them.
 */
#include "platform/wfp/capture/flow_table.h"

#include <tuple>

namespace platform::wfp::capture {

// At least one, because Add makes room by ending the front of ages_, which must exist.
FlowTable::FlowTable(std::size_t capacity, std::uint64_t udp_idle_us)
    : capacity_(capacity == 0 ? 1 : capacity), udp_idle_us_(udp_idle_us) {}

FlowTable::Key FlowTable::KeyOf(const Packet& packet) {
  Key key{packet.ip_version,  packet.protocol,    packet.source,
          packet.destination, packet.source_port, packet.destination_port};
  // Both directions of a flow share its key.
  if (std::tie(key.high, key.high_port) < std::tie(key.low, key.low_port)) {
    std::swap(key.low, key.high);
    std::swap(key.low_port, key.high_port);
  }
  return key;
}

void FlowTable::End(std::map<Key, Entry>::iterator it, std::vector<FlowUpdate>* updates) {
  updates->push_back({FlowEvent::kEnded, it->second.flow});
  // The list place is read from the entry, so the entry itself has to go last.
  ages_.erase(it->second.age);
  flows_.erase(it);
}

std::vector<FlowUpdate> FlowTable::Add(const Packet& packet, std::uint64_t time_us) {
  std::vector<FlowUpdate> updates;
  const Key key = KeyOf(packet);
  auto it = flows_.find(key);
  const bool tcp = packet.protocol == kProtocolTcp;
  if (it == flows_.end()) {
    // A SYN with ACK is the reply; starting from it would take the responder for the initiator.
    const bool opening = !tcp || ((packet.tcp_flags & kTcpSyn) != 0 &&
                                  (packet.tcp_flags & (kTcpAck | kTcpRst)) == 0);
    if (!opening) {
      ++untracked_;
      return updates;
    }
    if (flows_.size() >= capacity_) {
      ++evicted_;
      End(flows_.find(ages_.front()), &updates);
    }
    Flow flow;
    flow.id = next_id_++;
    flow.ip_version = packet.ip_version;
    flow.protocol = packet.protocol;
    flow.initiator = packet.source;
    flow.responder = packet.destination;
    flow.initiator_port = packet.source_port;
    flow.responder_port = packet.destination_port;
    flow.started_us = time_us;
    ages_.push_back(key);
    it = flows_.emplace(key, Entry{flow, std::prev(ages_.end())}).first;
    updates.push_back({FlowEvent::kStarted, flow});
  }
  Flow& flow = it->second.flow;
  flow.last_us = time_us;
  const bool from_initiator =
      packet.source == flow.initiator && packet.source_port == flow.initiator_port;
  if (packet.payload_size > 0) {
    updates.push_back(
        {FlowEvent::kData, flow, from_initiator, packet.payload, packet.payload_size});
  }
  if (tcp) {
    if (packet.tcp_flags & kTcpFin)
      (from_initiator ? flow.initiator_fin : flow.responder_fin) = true;
    // One FIN leaves the flow open for the other side's data. Once both are seen the flow is gone,
    // and the last ACK counts as untracked.
    if ((packet.tcp_flags & kTcpRst) || (flow.initiator_fin && flow.responder_fin))
      End(it, &updates);
  }
  return updates;
}

std::vector<FlowUpdate> FlowTable::Expire(std::uint64_t now_us) {
  std::vector<FlowUpdate> updates;
  for (auto age = ages_.begin(); age != ages_.end();) {
    auto it = flows_.find(*age);
    // Stepped first, since End erases the node it stood on.
    ++age;
    const Flow& flow = it->second.flow;
    // The first time comparison keeps the unsigned difference from wrapping when capture times run
    // backwards. A flow idle for exactly the limit is kept.
    if (flow.protocol == kProtocolUdp && now_us >= flow.last_us &&
        now_us - flow.last_us > udp_idle_us_) {
      End(it, &updates);
    }
  }
  return updates;
}

std::vector<FlowUpdate> FlowTable::EndAll() {
  std::vector<FlowUpdate> updates;
  while (!ages_.empty()) End(flows_.find(ages_.front()), &updates);
  return updates;
}

}  // namespace platform::wfp::capture
