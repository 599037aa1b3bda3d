/*
 * Sums network connection records into one table entry per pair of end points and protocol, and on
 * a timer turns the table into a single summary event for the downstream processor. Event threads
 * fill the table through Process and Visit, while the timer's PublishCommunications reads it, adds
 * hardware and gateway addresses, and resets it. table_lock_ guards the table between the two. An
 * entry outlives the close of its connection until a publication has reported its totals.
 */
#include "velta/broker/network_communication_publisher.h"

#include <sstream>

#include "platform/base/time.h"
#include "tool/system/error.h"
#include "velta/detail/settings_log.h"
#include "velta/messages/network_messages.h"
#include "velta/wmi/wmi_connection.h"

namespace VELTA::BL {

namespace msg = VELTA::Messages;

namespace {

// The C runtime's tick clock: 100-ns units since 1970-01-01 (UTC).
std::int64_t TickNow() {
  // FILETIME counts from 1601-01-01; the 11,644,473,600 seconds from there to 1970, times
  // 10,000,000 units a second, give this offset.
  constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
  return static_cast<std::int64_t>(platform::GetSystemTimeAsFileTime() - kFileTimeOf1970);
}

std::wstring EndText(bool ipv6, const std::wstring& address, std::uint16_t port) {
  return ipv6 ? L"[" + address + L"]:" + std::to_wstring(port)
              : address + L":" + std::to_wstring(port);
}

std::string HexText(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Stays false for a message of any other type, because only a NetworkConnection reaches Visit.
class TerminateProcessing : public telemetry::events::EventVisitor<msg::NetworkConnection> {
 public:
  void Visit(const msg::NetworkConnection& message) override {
    terminate = message.connection().action == msg::kConnectionData;
  }
  bool terminate = false;
};

}  // namespace

std::vector<system_audit::arp_cache_enumerator::entry> NetworkNeighbourhood::ArpEntries() {
  return system_audit::arp_cache_enumerator().enumerate();
}

// Runs a new WMI query on each call and lets its failures out; GetNetworkInterfaces catches them.
std::vector<msg::ProductStart::Adapter> NetworkNeighbourhood::Adapters() {
  const WmiConnection connection;
  std::vector<msg::ProductStart::Adapter> adapters;
  for (const auto& row : WmiSession::ExecQuery(
           connection, L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'True'"))
    adapters.push_back(MakeProductStartAdapter(*row, {}));
  return adapters;
}

// The connection id is not part of the key, so a second connection between the same ends over the
// same protocol shares the entry of the first. The order of the ends counts: swapping source and
// destination gives another key.
std::wstring CommunicationKey(const std::wstring& source, std::uint16_t source_port,
                              const std::wstring& destination, std::uint16_t destination_port,
                              std::int32_t protocol) {
  return source + std::to_wstring(source_port) + destination + std::to_wstring(destination_port) +
         std::to_wstring(protocol);
}

// Without a neighbourhood the real system lookups are used; passing one replaces the ARP and
// adapter sources. The timer is started in the body, after the members are initialized, because
// its callback uses the table, the lock and the interval start.
NetworkCommunicationPublisher::NetworkCommunicationPublisher(
    std::shared_ptr<telemetry::broker::EventProcessor> downstream,
    std::unique_ptr<NetworkNeighbourhood> neighbourhood, DWORD period_ms)
    : downstream_(std::move(downstream)),
      neighbourhood_(neighbourhood ? std::move(neighbourhood)
                                   : std::make_unique<NetworkNeighbourhood>()),
      interval_start_(TickNow()),
      queue_(tool::system::timer_queue::create()) {
  // WT_EXECUTELONGFUNCTION
  timer_.start(
      queue_, [this](void*) { PublishCommunications(); }, nullptr, period_ms, period_ms, 0x10);
}

// The timer goes first, since its callback works on this object and its table.
NetworkCommunicationPublisher::~NetworkCommunicationPublisher() {
  timer_.stop();
  std::lock_guard lock(table_lock_);
  table_.clear();
}

// Accept leads a NetworkConnection to Visit below; an event that is no BaseEvent is answered with
// false.
bool NetworkCommunicationPublisher::Process(
    const std::shared_ptr<telemetry::broker::Event>& event) {
  auto* typed = dynamic_cast<const telemetry::events::BaseEvent*>(event.get());
  return typed != nullptr && typed->Accept(*this);
}

// The proxy asks this before it passes an event, and PublishCommunications asks it again, so
// without a subscriber for kConsumer records are neither counted through the proxy nor published.
bool NetworkCommunicationPublisher::IsActive() const {
  return downstream_ && downstream_->IsSubscribed(kConsumer);
}

bool NetworkCommunicationPublisher::IsSubscribed(std::uint32_t consumer) const {
  return downstream_ && downstream_->IsSubscribed(consumer);
}

std::vector<std::uint32_t> NetworkCommunicationPublisher::GetConsumers() const {
  return downstream_ ? downstream_->GetConsumers() : std::vector<std::uint32_t>{};
}

// Looks at the action alone, so a loopback data record also ends its road here, although Visit
// leaves it out of the table.
bool NetworkCommunicationPublisher::NeedTerminateProcessing(
    const std::shared_ptr<telemetry::broker::Event>& event) {
  auto* typed = dynamic_cast<const telemetry::events::BaseEvent*>(event.get());
  if (typed == nullptr) return false;
  TerminateProcessing visitor;
  typed->Accept(visitor);
  return visitor.terminate;
}

void NetworkCommunicationPublisher::Visit(const msg::NetworkConnection& message) {
  const msg::NetworkConnectionData record(message.connection());
  const std::wstring key =
      CommunicationKey(record.localAddress, record.localPort, record.remoteAddress,
                       record.remotePort, record.protocol);
  // Each counter is loaded once, so the log and the table work with the same figures even if the
  // counters move meanwhile.
  const std::uint64_t packets_sent = record.outCount.load();
  const std::uint64_t packets_received = record.inCount.load();
  const std::uint64_t bytes = record.inBytes.load() + record.outBytes.load();
  VELTA_BL_LOG(500) << L"NetworkCommunicationPublisher: \r\n"
                    << L"ConnectionId: " << record.connectionId << L"\r\n"
                    << L"Action: " << msg::ActionName(record.action) << L"\r\n"
                    << L"Protocol: " << record.protocol << L"\r\n"
                    << L"Direction: " << record.direction << L"\r\n"
                    << L"LocalIP: " << record.localAddress << L"\r\n"
                    << L"RemoteIp: " << record.remoteAddress << L"\r\n"
                    << L"BytesTransfered:" << bytes << L"\r\n"
                    << L"Key: " << key << L"\r\n";
  if (record.loopback) {
    VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: skip loopbakc communication";
    return;
  }
  std::lock_guard lock(table_lock_);
  auto found = table_.find(key);
  const bool exists = found != table_.end();
  // Adds to what the entry holds: records of 100 and then 50 bytes make 150 until the next
  // publication sets the totals back to zero.
  auto add_totals = [&](Entry& entry) {
    entry.packetsSent += packets_sent;
    entry.packetsReceived += packets_received;
    entry.bytesTransferred += bytes;
  };
  auto insert = [&] {
    Entry entry;
    entry.connectionId = record.connectionId;
    entry.ipv6 = record.ipv6;
    entry.protocol = static_cast<std::uint32_t>(record.protocol);
    entry.localAddress = record.localAddress;
    entry.localPort = record.localPort;
    entry.remoteAddress = record.remoteAddress;
    entry.remotePort = record.remotePort;
    add_totals(entry);
    table_.emplace(key, std::move(entry));
  };
  switch (record.action) {
    case msg::kConnectionEstablished:
      if (exists) {
        // The counter tells how many connections share the entry. A repeated record with the
        // stored id adds its totals only; a different id counts as one more connection.
        if (found->second.connectionId != record.connectionId) ++found->second.connectionCounter;
        add_totals(found->second);
        VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                          << " updated";
      } else {
        insert();
        VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                          << " added";
      }
      return;
    case msg::kConnectionData:
      if (exists) {
        add_totals(found->second);
        VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                          << " updated with data";
      } else {
        // Data can arrive for a key that has no entry, for instance when its establishment was
        // never counted; the traffic is still reported. Data records leave the counter of an
        // existing entry alone.
        insert();
        VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                          << " added with data";
      }
      return;
    default:
      // Every action other than established and data ends up here. With no entry to close, the
      // record is dropped together with its totals.
      if (!exists) {
        VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                          << " not found for remove";
        return;
      }
      Entry& entry = found->second;
      // A Periodic before the close already took the counter down; it stays at 0.
      if (entry.connectionCounter > 0) --entry.connectionCounter;
      // The record's figures only fill totals that are still zero, each judged by itself: an entry
      // holding 1500 bytes keeps them when the record says 2000, while one at 0 takes the 2000.
      // The entry is not erased here, so that its last traffic still gets into the next summary;
      // ClearDatabase removes it afterwards.
      if (entry.packetsSent == 0) entry.packetsSent = packets_sent;
      if (entry.packetsReceived == 0) entry.packetsReceived = packets_received;
      if (entry.bytesTransferred == 0) entry.bytesTransferred = bytes;
      VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: connection " << record.connectionId
                        << " removed, counter = " << entry.connectionCounter;
      return;
  }
}

// A failure gives an empty map, not a partial one, and the summary then goes out without the
// remote and gateway hardware addresses.
std::map<std::wstring, std::wstring> NetworkCommunicationPublisher::GetArpConnection() {
  std::map<std::wstring, std::wstring> arp;
  try {
    for (const auto& entry : neighbourhood_->ArpEntries())
      arp[entry.ip_address] = FormatMacAddress(entry.physical_address);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "GetArpConnection unexpected error: " << e.what();
    arp.clear();
  }
  return arp;
}

std::map<std::wstring, NetworkCommunicationPublisher::AdapterAddress>
NetworkCommunicationPublisher::GetNetworkInterfaces() {
  std::map<std::wstring, AdapterAddress> adapters;
  try {
    for (const auto& adapter : neighbourhood_->Adapters()) {
      for (std::size_t i = 0; i < adapter.ip_addresses.size(); ++i) {
        AdapterAddress address;
        // Gateways are paired with addresses by position: with two addresses and one gateway, the
        // second address gets an empty gateway but still the adapter's MAC.
        if (i < adapter.default_gateways.size()) address.gateway = adapter.default_gateways[i];
        address.mac = adapter.mac_address;
        adapters[adapter.ip_addresses[i]] = std::move(address);
      }
    }
  } catch (const error::HresultException& e) {
    VELTA_BL_LOG(500) << "GetNetworkInterfaces unexpected com error: " << HexText(e.hresult());
    adapters.clear();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "GetNetworkInterfaces unexpected error: " << e.what();
    adapters.clear();
  }
  return adapters;
}

// The caller must hold table_lock_ and have copied the totals out already. Entries with no open
// connection go; the others stay with zeroed totals, so that the next summary holds only the
// traffic of its own interval.
void NetworkCommunicationPublisher::ClearDatabase() {
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.connectionCounter == 0) {
      it = table_.erase(it);
      continue;
    }
    it->second.packetsSent = it->second.packetsReceived = it->second.bytesTransferred = 0;
    ++it;
  }
  VELTA_BL_LOG(500) << "NetworkCommunicationPublisher: ClearDatabase=" << table_.size();
}

void NetworkCommunicationPublisher::PublishCommunications() {
  if (!IsActive()) return;
  VELTA_BL_LOG(500) << "NetworkCommunication prepare message";
  // Both system lookups run before the lock is taken, so that a slow WMI query does not hold up
  // Visit on the event threads.
  const auto arp = GetArpConnection();
  const auto adapters = GetNetworkInterfaces();
  msg::NetworkCommunicationInfo info;
  {
    std::lock_guard lock(table_lock_);
    const std::int64_t now = TickNow();
    // Returns without moving interval_start_, so the next summary's interval also covers this idle
    // time.
    if (table_.empty()) {
      VELTA_BL_LOG(500) << "NetworkCommunication skip sending empty event";
      return;
    }
    for (const auto& [key, entry] : table_) {
      // A connection that is open but had no traffic in this interval is left out of the summary,
      // yet stays in the table.
      if (entry.bytesTransferred == 0 && entry.packetsSent == 0 && entry.packetsReceived == 0)
        continue;
      msg::NetworkCommunicationItem item;
      item.protocol = entry.protocol;
      item.localAddress = EndText(entry.ipv6, entry.localAddress, entry.localPort);
      item.remoteAddress = EndText(entry.ipv6, entry.remoteAddress, entry.remotePort);
      if (auto a = adapters.find(entry.localAddress); a != adapters.end()) {
        item.localPhysicalAddress = a->second.mac;
        item.gatewayAddress = a->second.gateway;
      }
      if (auto r = arp.find(entry.remoteAddress); r != arp.end())
        item.remotePhysicalAddress = r->second;
      // An adapter lookup that found nothing leaves the gateway empty, and an empty address must
      // not match an ARP row.
      if (auto g = arp.find(item.gatewayAddress); g != arp.end() && !item.gatewayAddress.empty())
        item.gatewayPhysicalAddress = g->second;
      if (item.remotePhysicalAddress.empty()) {
        VELTA_BL_LOG(500) << L"NetworkCommunication cannot get remotePhysicalAddress for "
                          << item.remoteAddress;
      }
      if (item.localPhysicalAddress.empty()) {
        VELTA_BL_LOG(500) << L"NetworkCommunication cannot get localPhysicalAddress for "
                          << item.localAddress;
      }
      if (item.gatewayPhysicalAddress.empty()) {
        VELTA_BL_LOG(500) << L"NetworkCommunication cannot get gatewayPhysicalAddress for "
                          << item.gatewayAddress;
      }
      item.packetSent = entry.packetsSent;
      item.packetReceived = entry.packetsReceived;
      item.totalBytesTransferred = entry.bytesTransferred;
      info.communications.push_back(std::move(item));
    }
    // Intervals join without a gap: the stop time of this one is the start of the next. Copying,
    // moving the start and clearing share one hold of the lock; a record counted between the copy
    // and the clearing would otherwise be zeroed unreported.
    info.startIntervalTimestamp = interval_start_;
    info.stopIntervalTimestamp = now;
    interval_start_ = now;
    ClearDatabase();
  }
  // Reached when every entry was idle; the interval has moved on and closed entries are gone all
  // the same.
  if (info.communications.empty()) {
    VELTA_BL_LOG(300) << "NetworkCommunication connections is empty";
    return;
  }
  // Sent after the lock is released, so downstream work does not block Visit. The summary goes
  // straight to downstream_, not back through the proxy.
  downstream_->Process(std::make_shared<msg::NetworkCommunication>(std::move(info)));
  VELTA_BL_LOG(500) << "NetworkCommunication message sent to broker";
}

// Returns a copy made under the lock and sorted by key, which later records do not change.
std::map<std::wstring, NetworkCommunicationPublisher::Entry> NetworkCommunicationPublisher::Table()
    const {
  std::lock_guard lock(table_lock_);
  return {table_.begin(), table_.end()};
}

std::unique_ptr<Feature> MakeNetworkCommunicationPublisher(SystemMonitorAgent& agent) {
  std::shared_ptr<Feature> broker = agent.FindFeature(FeatureSlot::kMessageBroker);
  auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(broker.get());
  if (processor == nullptr) return nullptr;
  // The pointer shares ownership of the broker feature while pointing at its processor side, so
  // the publisher keeps the broker alive. An empty slot or a feature of another kind has already
  // returned null.
  return std::make_unique<NetworkCommunicationPublisher>(
      std::shared_ptr<telemetry::broker::EventProcessor>(broker, processor));
}

}  // namespace VELTA::BL
