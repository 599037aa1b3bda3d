// The network communication publisher: the connection messages on the broker
// proxy's road are condensed per communication (local end, remote end,
// protocol) and every 15 s one NetworkCommunication message with the packets
// and bytes of the interval, the physical addresses of both ends and the local
// end's gateway goes straight to the broker. It works only while the broker
// has a subscriber of consumer code 5, and it ends the road of the per-chunk
// Data messages, which feed it alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/system/timer.h"
#include "tool/system_audit/arp_cache_enumerator.h"
#include "velta/agent.h"
#include "velta/broker/message_broker_proxy.h"
#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"
#include "velta/messages/product_start.h"

namespace VELTA::BL {

// Where the publisher learns the neighbours' and adapters' addresses; the
// defaults read the ARP cache and WMI's enabled adapter configurations.
class NetworkNeighbourhood {
 public:
  virtual ~NetworkNeighbourhood() = default;
  // Raises std::exception when the cache cannot be read.
  virtual std::vector<system_audit::arp_cache_enumerator::entry> ArpEntries();
  // Raises error::HresultException (COM) or std::exception.
  virtual std::vector<Messages::ProductStart::Adapter> Adapters();
};

class NetworkCommunicationPublisher
    : public Feature,
      public telemetry::broker::EventProcessor,
      public TerminatingEventProcessor,
      public telemetry::events::EventVisitor<Messages::NetworkConnection> {
 public:
  static constexpr std::uint32_t kConsumer = 5;
  static constexpr DWORD kPeriodMs = 15000;

  struct Entry {
    std::uint64_t connectionId = 0;
    std::uint64_t connectionCounter = 1;
    bool ipv6 = false;
    std::uint32_t protocol = 0;
    std::wstring localAddress;
    std::uint16_t localPort = 0;
    std::wstring remoteAddress;
    std::uint16_t remotePort = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsReceived = 0;
    std::uint64_t bytesTransferred = 0;
  };

  // `downstream` is the broker; it must outlive the publisher's timer, which
  // the destructor stops first.
  NetworkCommunicationPublisher(std::shared_ptr<telemetry::broker::EventProcessor> downstream,
                                std::unique_ptr<NetworkNeighbourhood> neighbourhood = nullptr,
                                DWORD period_ms = kPeriodMs);
  ~NetworkCommunicationPublisher() override;

  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override;
  bool IsSubscribed(std::uint32_t consumer) const override;
  std::vector<std::uint32_t> GetConsumers() const override;
  // True for a NetworkConnection message of action Data.
  bool NeedTerminateProcessing(const std::shared_ptr<telemetry::broker::Event>& event) override;

  void Visit(const Messages::NetworkConnection& message) override;
  // The timer's step: one message of the interval, when there is anything to tell.
  void PublishCommunications();

  // The communication table (tests).
  std::map<std::wstring, Entry> Table() const;

 private:
  struct AdapterAddress {
    std::wstring gateway;
    std::wstring mac;
  };
  std::map<std::wstring, std::wstring> GetArpConnection();
  std::map<std::wstring, AdapterAddress> GetNetworkInterfaces();
  void ClearDatabase();

  std::shared_ptr<telemetry::broker::EventProcessor> downstream_;
  std::unique_ptr<NetworkNeighbourhood> neighbourhood_;
  mutable std::mutex table_lock_;
  std::unordered_map<std::wstring, Entry> table_;
  std::int64_t interval_start_;
  tool::system::timer_queue queue_;
  tool::system::timer timer_;
};

// The communication key: source address and port, destination address and
// port, protocol, in decimal and without separators.
std::wstring CommunicationKey(const std::wstring& source, std::uint16_t source_port,
                              const std::wstring& destination, std::uint16_t destination_port,
                              std::int32_t protocol);

// The agent's publisher with its broker as downstream; none without a broker.
std::unique_ptr<Feature> MakeNetworkCommunicationPublisher(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
