/*
 * Names connection actions, counts traffic on live connections and turns raw socket addresses into
 * text. Traffic goes into atomic counters that can be read or copied while counting continues. A
 * report is a copy of the connection with its counters reset, leaving the live message untouched.
 * Listen port addresses are parsed first and then formatted with their port.
 */
#include "velta/messages/network_messages.h"

#include <chrono>
#include <stdexcept>

#include "platform/net/addrinfo.h"

namespace VELTA::Messages {

namespace {

// Steady-clock ticks have no fixed relation to the date, so these stamps serve only for comparing
// with each other, not as event times.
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

// Takes a plain integer and maps unlisted values to a text, where ToString throws.
const wchar_t* ActionName(std::int32_t action) {
  switch (action) {
    case kConnectionEstablished:
      return L"ConnectionEstablished";
    case kConnectionPeriodic:
      return L"Periodic";
    case kConnectionClosed:
      return L"ConnectionClosed";
    case kConnectionData:
      return L"Data";
    default:
      return L"Unknown";
  }
}

// Atomics cannot be copied, so copying is written by hand. Members first get their defaults, then
// the assignment; a new member missing from the assignment would silently keep its default in each
// report.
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
  // Each load stands alone, so a copy taken during AddTraffic can hold the old inCount with the
  // new inBytes.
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
  // Stamped after the counters, so a reader that sees this stamp also sees the traffic that caused
  // it.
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
  // Step and threshold go back together: step 2 pairs with 26214400, step 0 with 1048576.
  data.reportStep.exchange(0);
  data.reportThreshold = kFirstReportThreshold;
  return std::make_shared<NetworkConnection>(process_, data);
}

void SetLocalEndPoint(ListenPortInfo& info, const std::uint8_t* address, std::size_t size) {
  // SOCKADDR_IN: family (2), port, 4 address bytes, 8 zero bytes.
  // SOCKADDR_IN6: family (23), port, flow information, 16 address bytes, scope.
  constexpr std::size_t kInet4Size = 16, kInet6Size = 28;
  // Failure values are set first, so each early return leaves a defined result. interfaceGuid is
  // not touched.
  info.isIPv6 = false;
  info.localAddress = kInvalidIpAddress;
  info.localPort = -1;
  if (address == nullptr || size < 2) return;
  // The family is stored low byte first: bytes 23 and 0 give 23.
  const int family = address[0] | (address[1] << 8);
  platform::net::AddrInfo parsed;
  parsed.family = family;
  if (family == platform::net::AF_INET_W && size >= kInet4Size) {
    parsed.address.assign(address + 4, address + 8);
  } else if (family == platform::net::AF_INET6_W && size >= kInet6Size) {
    // Skips family, port and flow information; the scope in bytes 24 to 27 is not carried into the
    // text.
    parsed.address.assign(address + 8, address + 24);
    info.isIPv6 = true;
  } else {
    return;
  }
  std::wstring text = platform::net::AddressToString(parsed);
  if (text.empty()) return;
  info.localAddress = std::move(text);
  // The port is stored high byte first: 0x01 0xBB gives 256 + 187 = 443.
  info.localPort = (address[2] << 8) | address[3];
}

// Brackets keep the port apart from the colons of the address: "::1" with 443 gives "[::1]:443".
std::wstring LocalEndPoint(const ListenPortInfo& info) {
  const std::wstring port = std::to_wstring(info.localPort);
  return info.isIPv6 ? L"[" + info.localAddress + L"]:" + port : info.localAddress + L":" + port;
}

}  // namespace VELTA::Messages
