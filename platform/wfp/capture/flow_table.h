// Connections of a replayed capture: a TCP flow runs from its SYN to a RST
// or a FIN from both sides, a UDP flow (by its 5-tuple) from its first
// datagram until it has been idle for the time-out. The table is bounded:
// beyond its capacity the oldest flow is ended to make room.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {

inline constexpr std::size_t kMaxFlows = 65536;
inline constexpr std::uint64_t kUdpIdleMicroseconds = 60ull * 1000 * 1000;

// The flow's ends as its first packet (the initiator's) had them.
struct Flow {
  std::uint64_t id = 0;
  int ip_version = 0;
  std::uint8_t protocol = 0;
  std::array<std::uint8_t, 16> initiator{};
  std::array<std::uint8_t, 16> responder{};
  std::uint16_t initiator_port = 0;
  std::uint16_t responder_port = 0;
  std::uint64_t started_us = 0;
  std::uint64_t last_us = 0;
  bool initiator_fin = false;
  bool responder_fin = false;
};

enum class FlowEvent { kStarted, kData, kEnded };

struct FlowUpdate {
  FlowEvent event;
  Flow flow;
  bool from_initiator = true;             // kData
  const std::uint8_t* payload = nullptr;  // kData: inside the packet
  std::size_t payload_size = 0;
};

class FlowTable {
 public:
  explicit FlowTable(std::size_t capacity = kMaxFlows,
                     std::uint64_t udp_idle_us = kUdpIdleMicroseconds);

  // A parsed packet at its capture time; what it starts, carries and ends,
  // in that order. A TCP packet of no known flow that is not a SYN starts
  // nothing.
  std::vector<FlowUpdate> Add(const Packet& packet, std::uint64_t time_us);
  // Ends the UDP flows idle since before now - time-out.
  std::vector<FlowUpdate> Expire(std::uint64_t now_us);
  // Ends every flow (the end of a replay), oldest first.
  std::vector<FlowUpdate> EndAll();

  std::size_t size() const { return flows_.size(); }
  std::uint64_t evicted() const { return evicted_; }
  std::uint64_t untracked() const { return untracked_; }

 private:
  struct Key {
    int ip_version;
    std::uint8_t protocol;
    std::array<std::uint8_t, 16> low;
    std::array<std::uint8_t, 16> high;
    std::uint16_t low_port;
    std::uint16_t high_port;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    Flow flow;
    std::list<Key>::iterator age;
  };
  static Key KeyOf(const Packet& packet);
  void End(std::map<Key, Entry>::iterator it, std::vector<FlowUpdate>* updates);

  std::size_t capacity_;
  std::uint64_t udp_idle_us_;
  std::map<Key, Entry> flows_;
  std::list<Key> ages_;  // oldest first
  std::uint64_t next_id_ = 1;
  std::uint64_t evicted_ = 0;
  std::uint64_t untracked_ = 0;
};

}  // namespace platform::wfp::capture
