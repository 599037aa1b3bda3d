#include "velta/messages/network_messages.h"

#include <chrono>
#include <stdexcept>

namespace VELTA::Messages {

namespace {

std::int64_t NetworkCounterNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

const char* ToString(NetworkConnectionAction action) {
  switch (action) {
    case kConnectionEstablished:
      return "connection established";
    case kConnectionPeriodic:
      return "periodic";
    case kConnectionClosed:
      return "connection closed";
    case kConnectionData:
      return "data transfered";
  }
  throw std::runtime_error("network connection: unknown action");
}

NetworkConnectionData::NetworkConnectionData(const NetworkConnectionData& other) {
  *this = other;
}

NetworkConnectionData& NetworkConnectionData::operator=(const NetworkConnectionData& other) {
  if (this == &other) return *this;
  ipv6 = other.ipv6;
  loopback = other.loopback;
  protocol = other.protocol;
  direction = other.direction;
  localAddress = other.localAddress;
  remoteAddress = other.remoteAddress;
  inCount = other.inCount.load();
  outCount = other.outCount.load();
  inBytes = other.inBytes.load();
  outBytes = other.outBytes.load();
  reportStep.exchange(other.reportStep.load());
  reportThreshold = other.reportThreshold.load();
  localPort = other.localPort;
  remotePort = other.remotePort;
  connectionId = other.connectionId;
  lastUpdate = other.lastUpdate.load();
  lastSend = other.lastSend.load();
  action = other.action;
  return *this;
}

void NetworkConnection::AddTraffic(std::int32_t direction, std::uint64_t bytes) {
  if (direction == 1) {
    connection_.inCount.fetch_add(1);
    connection_.inBytes.fetch_add(bytes);
  } else if (direction == 2) {
    connection_.outCount.fetch_add(1);
    connection_.outBytes.fetch_add(bytes);
  } else {
    return;
  }
  connection_.lastUpdate = NetworkCounterNow();
}

void NetworkConnection::MarkSent() {
  connection_.lastSend = NetworkCounterNow();
}

std::shared_ptr<NetworkConnection> NetworkConnection::MakeReport(NetworkConnectionAction action,
                                                                 std::int32_t direction) const {
  NetworkConnectionData data(connection_);
  data.action = action;
  data.direction = direction;
  data.inCount = 0;
  data.outCount = 0;
  data.inBytes = 0;
  data.outBytes = 0;
  data.reportStep.exchange(0);
  data.reportThreshold = kFirstReportThreshold;
  return std::make_shared<NetworkConnection>(process_, data);
}

}  // namespace VELTA::Messages
