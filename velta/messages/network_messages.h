// The message of one network connection of a process: its end points,
// protocol and direction, the traffic counted on it and why the message was
// made. The handler counts traffic on the live message from its trace thread
// while others read it; what it hands on are report copies with their own
// counters. Also the messages of a local port a process starts to listen on,
// of one HTTP request and its response and of one downloaded file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

enum NetworkConnectionAction : std::int32_t {
  kConnectionEstablished = 0,
  kConnectionPeriodic = 1,
  kConnectionClosed = 2,
  kConnectionData = 3,
};

// "connection established", "periodic", "connection closed", "data
// transfered"; any other value throws std::runtime_error.
const char* ToString(NetworkConnectionAction action);

// "ConnectionEstablished", "Periodic", "ConnectionClosed", "Data", else "Unknown".
const wchar_t* ActionName(std::int32_t action);

inline constexpr std::uint64_t kFirstReportThreshold = 1048576;

struct NetworkConnectionData {
  NetworkConnectionData() = default;
  // Member-wise; each counter is read at the moment it is copied.
  NetworkConnectionData(const NetworkConnectionData& other);
  NetworkConnectionData& operator=(const NetworkConnectionData& other);

  bool ipv6 = false;
  bool loopback = false;
  std::int32_t protocol = 0;
  std::int32_t direction = 0;  // 0 undefined, 1 inbound, 2 outbound
  std::wstring localAddress;
  std::wstring remoteAddress;
  std::atomic<std::uint64_t> inCount{0};
  std::atomic<std::uint64_t> outCount{0};
  std::atomic<std::uint64_t> inBytes{0};
  std::atomic<std::uint64_t> outBytes{0};
  std::atomic<std::int32_t> reportStep{0};
  // 1048576 times 5 to the power reportStep.
  std::atomic<std::uint64_t> reportThreshold{kFirstReportThreshold};
  std::uint16_t localPort = 0xFFFF;
  std::uint16_t remotePort = 0xFFFF;
  std::uint64_t connectionId = 0;
  std::atomic<std::int64_t> lastUpdate{0};  // steady-clock ticks
  std::atomic<std::int64_t> lastSend{0};
  NetworkConnectionAction action = kConnectionEstablished;
};

class NetworkConnection : public telemetry::events::Event<NetworkConnection> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  NetworkConnection(ProcessPtr process, const NetworkConnectionData& connection)
      : process_(std::move(process)), connection_(connection) {}

  // Direction 1 counts an inbound, 2 an outbound transfer of `bytes` and
  // stamps lastUpdate; any other direction changes nothing.
  void AddTraffic(std::int32_t direction, std::uint64_t bytes);
  // lastSend = now.
  void MarkSent();
  // A copy sharing the process record, with the given action and direction
  // and its counters, step and threshold back at their start.
  std::shared_ptr<NetworkConnection> MakeReport(NetworkConnectionAction action,
                                                std::int32_t direction) const;

  const ProcessPtr& process() const { return process_; }
  const NetworkConnectionData& connection() const { return connection_; }
  NetworkConnectionData& connection() { return connection_; }
  std::uint64_t& ConnectionId() { return connection_.connectionId; }

 private:
  ProcessPtr process_;
  NetworkConnectionData connection_;
};

// The local address of a listen port whose socket address cannot be written.
inline constexpr const wchar_t* kInvalidIpAddress = L"invalid ip address";

struct ListenPortInfo {
  bool isIPv6 = false;  // the local socket address is of family 23
  std::wstring localAddress;
  std::int32_t localPort = -1;  // host order, 0-65535 once set
  std::wstring interfaceGuid;
};

// Sets isIPv6, localAddress and localPort from a socket address as a network
// event carries it (the SOCKADDR_IN or SOCKADDR_IN6 bytes: family, port in
// network order, address). Another family, or fewer bytes than the family's
// structure, gives localAddress "invalid ip address" and leaves the port -1.
void SetLocalEndPoint(ListenPortInfo& info, const std::uint8_t* address, std::size_t size);
// "address:port", the address in square brackets when isIPv6 is set.
std::wstring LocalEndPoint(const ListenPortInfo& info);

class ListenPort : public telemetry::events::Event<ListenPort> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  ListenPort(ProcessPtr process, const ListenPortInfo& info)
      : process_(std::move(process)), info_(info) {}

  const ProcessPtr& process() const { return process_; }
  const ListenPortInfo& info() const { return info_; }

 private:
  ProcessPtr process_;
  ListenPortInfo info_;
};

// One HTTP request a process sent: its connection, end points, method, the
// "host" and path texts of the request as sent (the path may be an absolute
// target), the Referer and User-Agent texts and every header in the order
// the request carried them.
struct HttpRequestInfo {
  std::wstring localAddress;
  std::wstring remoteAddress;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::wstring method;
  std::wstring host;
  std::wstring path;
  std::uint64_t connectionId = 0;
  bool ipv6 = false;
  std::int32_t protocol = 0;
  std::wstring referer;
  std::wstring userAgent;
  std::int64_t requestId = 0;
  std::vector<std::pair<std::wstring, std::wstring>> headers;  // name, value
};

class HttpRequest : public telemetry::events::Event<HttpRequest> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  HttpRequest(ProcessPtr process, HttpRequestInfo request)
      : process_(std::move(process)), request_(std::move(request)) {}

  const ProcessPtr& process() const { return process_; }
  const HttpRequestInfo& request() const { return request_; }

 private:
  ProcessPtr process_;
  HttpRequestInfo request_;
};

// The answer to an HTTP request on one connection: the connection's end
// points, the last request path and user agent sent on it, and the body's
// type, size, digests and file type code (1 a PE image, 0 other).
struct HttpResponseInfo {
  std::uint64_t connectionId = 0;
  std::uint32_t protocol = 0;
  bool ipv6 = false;
  std::wstring localAddress;
  std::wstring remoteAddress;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::wstring url;
  std::wstring contentType;
  std::uint64_t contentSize = 0;
  std::vector<std::uint8_t> bodySha256;
  std::vector<std::uint8_t> bodyMd5;
  std::uint32_t type = 0;
  std::wstring userAgent;
  std::int64_t requestId = 0;
};

class HttpResponse : public telemetry::events::Event<HttpResponse> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  HttpResponse(ProcessPtr process, HttpResponseInfo response)
      : process_(std::move(process)), response_(std::move(response)) {}

  const ProcessPtr& process() const { return process_; }
  const HttpResponseInfo& response() const { return response_; }

 private:
  ProcessPtr process_;
  HttpResponseInfo response_;
};

// Where a downloaded file came from and where it was put.
struct FileDownloadInfo {
  std::wstring DownloadPath;
  std::wstring Referer;
  std::wstring UserAgent;
  std::wstring DownloadUrl;
  std::uint32_t FileType = 0;    // 0 other, 1 PE, 2 zip, 3 Mach-O, 4 disk image, 5 WPAD, 6 PowerShell, 7 script
  std::int64_t ReceiveTime = 0;  // seconds since 1970, when the report came
};

// A file a process downloaded: the downloading process, the downloaded
// file's image record (its path and MD5) and the download record.
class FileDownload : public telemetry::events::Event<FileDownload> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  FileDownload(ProcessPtr process, system_audit::image_info image, FileDownloadInfo download)
      : process_(std::move(process)), image_(std::move(image)), download_(std::move(download)) {}

  const ProcessPtr& process() const { return process_; }
  const system_audit::image_info& image() const { return image_; }
  const FileDownloadInfo& download() const { return download_; }

 private:
  ProcessPtr process_;
  system_audit::image_info image_;
  FileDownloadInfo download_;
};

// One communication (local end, remote end, protocol) of an interval: its
// ends with their physical addresses, the gateway of the local end and the
// traffic counted in the interval.
struct NetworkCommunicationItem {
  std::uint32_t protocol = 0;
  std::wstring localAddress;  // "address:port", "[address]:port" for IPv6
  std::wstring localPhysicalAddress;
  std::wstring remoteAddress;
  std::wstring remotePhysicalAddress;
  std::wstring gatewayAddress;
  std::wstring gatewayPhysicalAddress;
  std::uint64_t packetSent = 0;
  std::uint64_t packetReceived = 0;
  std::uint64_t totalBytesTransferred = 0;
};

struct NetworkCommunicationInfo {
  std::vector<NetworkCommunicationItem> communications;
  // 100-ns units since 1970-01-01 (UTC).
  std::int64_t startIntervalTimestamp = 0;
  std::int64_t stopIntervalTimestamp = 0;
};

class NetworkCommunication : public telemetry::events::Event<NetworkCommunication> {
 public:
  explicit NetworkCommunication(NetworkCommunicationInfo info) : info_(std::move(info)) {}
  const NetworkCommunicationInfo& info() const { return info_; }

 private:
  NetworkCommunicationInfo info_;
};

}  // namespace VELTA::Messages
