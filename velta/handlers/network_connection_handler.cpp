#include "velta/handlers/network_connection_handler.h"

#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/process_info.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/http/message.h"
#include "tool/http/transmitter.h"
#include "tool/system/network_address.h"
#include "tool/system/strconv.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/http_file_type.h"
#include "velta/messages/network_messages.h"

namespace VELTA::BL {

namespace msg = VELTA::Messages;

namespace {

constexpr std::size_t kMaxSocketAddress = 128;
constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;
constexpr std::uint32_t kMethodConnect = 8;

std::int64_t PerformanceCounterNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// A property's raw bytes; a missing property or one longer than `limit`
// raises as a size mismatch does.
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

Bytes ReadBytes(etw::extractor& extractor, const wchar_t* name, std::size_t limit) {
  const etw::extractor::property p = extractor.find(name);
  if (p.info == nullptr) throw std::runtime_error("Property not found");
  if (p.size > limit) throw std::runtime_error("Property size doesn't match requested size");
  return {p.data, p.size};
}

// One end of a connection from its socket address: the text written with the
// port set to zero, the port in host order. Addresses shorter than their
// family's structure, or of another family, give "invalid ip address".
struct Endpoint {
  std::uint16_t family = 0;
  std::wstring text = msg::kInvalidIpAddress;
  std::uint16_t port = 0;
};

Endpoint ParseEndpoint(const Bytes& address) {
  Endpoint end;
  if (address.size < 2) return end;
  end.family = static_cast<std::uint16_t>(address.data[0] | (address.data[1] << 8));
  const std::size_t needed = end.family == kFamilyInet ? 16 : end.family == kFamilyInet6 ? 28 : 0;
  if (needed == 0 || address.size < needed) return end;
  end.port = static_cast<std::uint16_t>((address.data[2] << 8) | address.data[3]);
  std::vector<std::uint8_t> copy(address.data, address.data + needed);
  copy[2] = copy[3] = 0;
  std::wstring text;
  if (network::address_to_string(copy.data(), copy.size(), text)) end.text = std::move(text);
  return end;
}

// A label padded to the dump's column.
std::wstring Line(const wchar_t* label, const std::wstring& value) {
  std::wstring line = label;
  line.resize(9, L' ');
  return line + L": " + value + L"\r\n";
}

template <class T>
std::wstring Num(T value) {
  return std::to_wstring(value);
}

std::wstring IpVersion(bool ipv6) {
  return ipv6 ? L"v6" : L"v4";
}

std::wstring ProcessLines(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  return Line(L"PID", Num(process ? process->pid() : 0)) +
         Line(L"UPID", Num(process ? process->unique_pid() : 0)) +
         Line(L"DynFlags", Num(process ? process->dynamic_flags() : 0));
}

// The connection lines of an HTTP request's or response's dump.
template <class Info>
std::wstring HttpConnectionLines(const Info& info) {
  return Line(L"CONNID", Num(info.connectionId)) + Line(L"SrcAddr", info.localAddress) +
         Line(L"SrcPort", Num(info.localPort)) + Line(L"DestAddr", info.remoteAddress) +
         Line(L"DestPort", Num(info.remotePort)) + Line(L"Protocol", Num(info.protocol)) +
         Line(L"IpV", IpVersion(info.ipv6)) + Line(L"RequestID", Num(info.requestId));
}

std::wstring Text(const std::vector<char>& terminated) {
  return cctool::conv_to_wchar(std::string_view(terminated.data()));
}

std::wstring Utf8Header(http::message& m, std::string_view name) {
  const auto value = m.headers().get(name);
  return value ? strconv::from_utf8(std::string(value->begin(), value->end())) : std::wstring();
}

// Header lines in the order the message carried them; a folded line joins
// the value before it.
std::vector<std::pair<std::wstring, std::wstring>> OrderedHeaders(const std::vector<char>& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view rest(text.data(), text.size());
  bool first = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += ' ';
      fields.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    const std::size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(name), std::string(value));
  }
  std::vector<std::pair<std::wstring, std::wstring>> out;
  out.reserve(fields.size());
  for (const auto& [name, value] : fields)
    out.emplace_back(strconv::from_utf8(name), strconv::from_utf8(value));
  return out;
}

// A message body as the hash provider reads it, without a copy of its own.
class BodyIO : public tool::crypt::iio_data {
 public:
  explicit BodyIO(web::io_data& body) : body_(body) {}
  std::uint64_t size() override { return body_.size(); }
  bool read(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* read) override {
    const std::uint64_t size = body_.size();
    std::size_t n = 0;
    if (offset < size) {
      const std::uint64_t left = size - offset;
      const auto chunk = static_cast<std::uint32_t>(count < left ? count : left);
      n = body_.read(static_cast<std::uint32_t>(offset), buffer, chunk);
    }
    if (read) *read = n;
    return true;
  }

 private:
  web::io_data& body_;
};

std::vector<std::uint8_t> HexBytes(const std::wstring& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::wstring(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::wstring LowerHex(const std::vector<std::uint8_t>& bytes) {
  std::wostringstream out;
  for (std::uint8_t b : bytes) out << std::hex << std::setw(2) << std::setfill(L'0') << int{b};
  return out.str();
}

}  // namespace

namespace {
const wchar_t* DirectionName(std::int32_t direction) {
  switch (direction) {
    case 0:
      return L"Undefined";
    case 1:
      return L"Inbound";
    case 2:
      return L"Outbound";
    default:
      return L"Unknown";
  }
}

std::wstring ConnectionLines(const msg::NetworkConnectionData& c) {
  return Line(L"CONNID", Num(c.connectionId)) + Line(L"SrcAddr", c.localAddress) +
         Line(L"SrcPort", Num(c.localPort)) + Line(L"DestAddr", c.remoteAddress) +
         Line(L"DestPort", Num(c.remotePort)) + Line(L"Protocol", Num(c.protocol)) +
         Line(L"Direction", DirectionName(c.direction)) + Line(L"IpV", IpVersion(c.ipv6));
}
}  // namespace

std::wstring DumpConnection(const msg::NetworkConnection& message) {
  const msg::NetworkConnectionData& c = message.connection();
  return ConnectionLines(c) + Line(L"InCount", Num(c.inCount.load())) +
         Line(L"InSize", Num(c.inBytes.load())) + Line(L"OutCount", Num(c.outCount.load())) +
         Line(L"OutSize", Num(c.outBytes.load())) + ProcessLines(message.process()) +
         Line(L"LastUpd", Num(c.lastUpdate.load())) + Line(L"LastSend", Num(c.lastSend.load())) +
         Line(L"Action", msg::ActionName(c.action)) + Line(L"LoopBack", Num(c.loopback ? 1 : 0));
}

std::uint32_t NetworkConnectionContext::OwnProcessId() {
  return platform::GetCurrentProcessId();
}

void NetworkConnectionHandler::ProtocolProcessor::push_request(std::uint32_t method_code) {
  requests.push_back(method_code);
}

std::uint32_t NetworkConnectionHandler::ProtocolProcessor::pop_request(std::int32_t status_code) {
  if (status_code == 408 || requests.empty()) return 0;
  const std::uint32_t method = requests.front();
  requests.pop_front();
  return method;
}

NetworkConnectionHandler::NetworkConnectionHandler(NetworkConnectionContext& context)
    : AsyncHandler<NetworkConnectionHandler>(kQueueCapacity),
      context_(context),
      hashes_(tool::crypt::get_hash_provider()) {}

NetworkConnectionHandler::~NetworkConnectionHandler() {
  Stop();
  hashes_.reset();
  std::lock_guard lock(table_lock_);
  connections_.clear();
  connection_processes_.clear();
}

void NetworkConnectionHandler::SetConnectionSummaries(bool on) {
  summaries_.exchange(on);
}

void NetworkConnectionHandler::SetCollectingData(bool on) {
  HANDLER_LOG(500) << "NetworkConnectionHandler: CollectingData=" << on;
  collecting_.exchange(on);
}

void NetworkConnectionHandler::Stop() {
  stopping_.exchange(true);
  AsyncHandler<NetworkConnectionHandler>::Stop();
  std::unordered_map<std::uint64_t, ProcessorPtr> old;
  {
    std::lock_guard lock(table_lock_);
    old.swap(protocols_);
  }
  // Each stream is stopped before its pairing object goes.
  for (auto& [id, processor] : old) {
    std::shared_ptr<http::processor2> stream;
    {
      std::lock_guard lock(table_lock_);
      stream.swap(processor->stream);
    }
    stream.reset();
  }
}

std::size_t NetworkConnectionHandler::Connections() const {
  std::lock_guard lock(table_lock_);
  return connections_.size();
}

std::size_t NetworkConnectionHandler::ProtocolProcessors() const {
  std::lock_guard lock(table_lock_);
  return protocols_.size();
}

bool NetworkConnectionHandler::IsExcludedProcess(std::uint64_t pid) const {
  return pid == 0 || pid == 4 || pid == context_.OwnProcessId();
}

bool NetworkConnectionHandler::NeedToSkip(const EVENT_RECORD& record) {
  if (record.EventHeader.EventDescriptor.Id != kConnectionStart) return false;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const auto pid = extractor.extract<std::uint64_t>(L"ProcessID");
    const auto upid = extractor.extract<std::uint64_t>(L"UniqueProcessID");
    if (!context_.ProcessCache().find_by_unique_pid(upid)) {
      HANDLER_LOG(300) << "NetworkConnectionHandler::NeedToSkip: notification skipped pid=" << pid
                       << ", upid=" << upid << " not found.";
    }
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "NetworkConnectionHandler::NeedToSkip: " << e.what();
  }
  return false;
}

std::shared_ptr<system_audit::runtime_process_info> NetworkConnectionHandler::QueryProcess(
    const EVENT_RECORD& record) {
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const USHORT id = record.EventHeader.EventDescriptor.Id;
    if (id == kConnectionStart || id == kListen) {
      const auto upid = extractor.extract<std::uint64_t>(L"UniqueProcessID");
      if (id == kConnectionStart) {
        const auto connection = extractor.extract<std::uint64_t>(L"ConnectionID");
        HANDLER_LOG(400) << "NetworkConnectionHandler::QueryProcess: created connId=0x"
                         << Hex(connection);
        std::lock_guard lock(table_lock_);
        connection_processes_.emplace(connection, std::make_pair(connection, upid));
      }
      return context_.ProcessCache().find_by_unique_pid(upid);
    }
    const auto connection = extractor.extract<std::uint64_t>(L"ConnectionID");
    std::uint64_t upid = 0;
    {
      std::lock_guard lock(table_lock_);
      if (auto found = protocols_.find(connection); found != protocols_.end())
        return found->second->process;
      auto known = connection_processes_.find(connection);
      if (known == connection_processes_.end()) {
        HANDLER_LOG(300) << "NetworkConnectionHandler::QueryProcess: losted connId=0x"
                         << Hex(connection);
        return nullptr;
      }
      upid = known->second.second;
    }
    return context_.ProcessCache().find_by_unique_pid(upid);
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "NetworkConnectionHandler::QueryProcess: " << e.what();
    return nullptr;
  }
}

std::shared_ptr<system_audit::runtime_process_info> NetworkConnectionHandler::ProcessOf(
    const AsyncQueueItem& item, std::uint64_t unique_pid) {
  return item.process ? item.process : context_.ProcessCache().find_by_unique_pid(unique_pid);
}

void NetworkConnectionHandler::HandleEvent(AsyncQueueItem& item) {
  try {
    const USHORT id = item.record->EventHeader.EventDescriptor.Id;
    switch (id) {
      case kRedirected: {
        etw::event event(*item.record);
        etw::extractor extractor(event);
        if (IsExcludedProcess(extractor.extract<std::uint64_t>(L"ProcessID"))) return;
        HANDLER_LOG(500) << "RedirectedConnectionNotify: CONNID = "
                         << Hex(extractor.extract<std::uint64_t>(L"ConnectionID"))
                         << " is redirected"
                         << "\r\n";
        return;
      }
      case kConnectionStart:
        OnConnectionStart(item);
        return;
      case kConnectionEnd:
        OnConnectionEnd(item);
        return;
      case kOutboundData:
      case kInboundData: {
        etw::event event(*item.record);
        etw::extractor extractor(event);
        const auto connection = extractor.extract<std::uint64_t>(L"ConnectionID");
        const Bytes data = ReadBytes(extractor, L"Data", 0xFFFFFFFFu);
        OnData(connection, id == kOutboundData ? 2 : 1, data.data,
               static_cast<std::uint32_t>(data.size));
        return;
      }
      case kOutboundLength:
      case kInboundLength: {
        etw::event event(*item.record);
        etw::extractor extractor(event);
        const auto connection = extractor.extract<std::uint64_t>(L"ConnectionID");
        OnTraffic(connection, id == kOutboundLength ? 2 : 1,
                  extractor.extract<std::uint32_t>(L"DataLength"));
        return;
      }
      case kListen:
        OnListen(item);
        return;
      default:
        return;
    }
  } catch (const std::exception& e) {
    HANDLER_LOG(300) << "NetworkConnectionHandler failed: " << e.what();
  }
}

void NetworkConnectionHandler::OnConnectionStart(const AsyncQueueItem& item) {
  etw::event event(*item.record);
  etw::extractor extractor(event);
  const auto pid = extractor.extract<std::uint64_t>(L"ProcessID");
  if (IsExcludedProcess(pid)) return;
  const auto upid = extractor.extract<std::uint64_t>(L"UniqueProcessID");
  const auto process = ProcessOf(item, upid);
  msg::NetworkConnectionData c;
  c.action = msg::kConnectionEstablished;
  if (process) {
    c.connectionId = extractor.extract<std::uint64_t>(L"ConnectionID");
    const Endpoint local = ParseEndpoint(ReadBytes(extractor, L"LocalAddress", kMaxSocketAddress));
    const Endpoint remote =
        ParseEndpoint(ReadBytes(extractor, L"RemoteAddress", kMaxSocketAddress));
    c.protocol = extractor.extract<std::uint8_t>(L"Protocol");
    c.direction = extractor.extract<std::uint8_t>(L"InboundConnection") != 0 ? 1 : 2;
    c.ipv6 = local.family == kFamilyInet6;
    c.loopback = local.text == L"127.0.0.1" || local.text == L"::1";
    c.localAddress = local.text;
    c.localPort = local.port;
    c.remoteAddress = remote.text;
    c.remotePort = remote.port;
    AddConnection(std::make_shared<msg::NetworkConnection>(process, c));
    return;
  }
  HANDLER_LOG(200) << "NetworkConnectionHandler: connection start notification was skipped pid="
                   << pid << ", upid=0x" << Hex(upid);
  if (detail::HandlersLog().enabled(500)) {
    try {
      c.connectionId = extractor.extract<std::uint64_t>(L"ConnectionID");
      const Endpoint local =
          ParseEndpoint(ReadBytes(extractor, L"LocalAddress", kMaxSocketAddress));
      const Endpoint remote =
          ParseEndpoint(ReadBytes(extractor, L"RemoteAddress", kMaxSocketAddress));
      c.localAddress = local.text, c.localPort = local.port, c.ipv6 = local.family == kFamilyInet6;
      c.remoteAddress = remote.text, c.remotePort = remote.port;
      c.protocol = extractor.extract<std::uint8_t>(L"Protocol");
      c.direction = extractor.extract<std::uint8_t>(L"InboundConnection") != 0 ? 1 : 2;
    } catch (const std::exception&) {
      // The dump shows what could be read.
    }
    HANDLER_LOG(500) << L"NetworkConnectionHandler: skipped connection start notification:\r\n"
                     << ConnectionLines(c) << Line(L"Action", msg::ActionName(c.action))
                     << Line(L"LoopBack", Num(c.loopback ? 1 : 0));
  }
}

void NetworkConnectionHandler::AddConnection(const MessagePtr& message) {
  const msg::NetworkConnectionData& c = message->connection();
  const std::uint64_t id = c.connectionId;
  bool added = false;
  // The stream is made before the table lock: its own lock comes first
  // wherever a stream's worker asks the table.
  ProcessorPtr processor;
  if (c.protocol == 6) {
    processor = std::make_shared<ProtocolProcessor>();
    processor->process = message->process();
    processor->connectionId = id;
    processor->ipv6 = c.ipv6;
    processor->protocol = static_cast<std::uint32_t>(c.protocol);
    processor->sourceAddress = c.localAddress;
    processor->sourcePort = c.localPort;
    processor->destinationAddress = c.remoteAddress;
    processor->destinationPort = c.remotePort;
    processor->stream = std::make_shared<http::processor2>(id, nullptr, processor.get(), 1);
    processor->stream->set_application(this);
  }
  {
    std::lock_guard lock(table_lock_);
    auto [at, inserted] = connections_.emplace(id, message);
    added = inserted;
    if (!inserted) {
      at->second = message;
      HANDLER_LOG(500) << "NetworkConnectionNotify: replaced=0x" << Hex(id);
    } else {
      HANDLER_LOG(500) << "NetworkConnectionNotify: added=0x" << Hex(id);
    }
    if (processor && protocols_.emplace(id, processor).second) processor.reset();
  }
  // An existing entry stays; the stream made for nothing stops outside the lock.
  if (processor) processor->stream.reset();
  // What goes on the road is a copy: the live record keeps counting.
  if (added) Publish(std::make_shared<msg::NetworkConnection>(message->process(), c));
}

void NetworkConnectionHandler::OnConnectionEnd(const AsyncQueueItem& item) {
  etw::event event(*item.record);
  etw::extractor extractor(event);
  const auto id = extractor.extract<std::uint64_t>(L"ConnectionID");
  HANDLER_LOG(500) << "NetworkConnectionNotify: RemoveFromCache request connId=0x" << Hex(id);
  RemoveProtocolProcessorFromCache(id, item);
  MessagePtr message;
  {
    std::lock_guard lock(table_lock_);
    auto found = connections_.find(id);
    if (found == connections_.end()) {
      connection_processes_.erase(id);
      return;
    }
    message = found->second;
    connections_.erase(found);
    connection_processes_.erase(id);
    HANDLER_LOG(500) << "NetworkConnectionNotify: removed=0x" << Hex(id);
  }
  if (!collecting_.load() && !summaries_.load()) return;
  msg::NetworkConnectionData data(message->connection());
  data.action = msg::kConnectionClosed;
  Publish(std::make_shared<msg::NetworkConnection>(message->process(), data));
}

bool NetworkConnectionHandler::RemoveProtocolProcessorFromCache(std::uint64_t id,
                                                                const AsyncQueueItem& item) {
  std::shared_ptr<http::processor2> stream;
  {
    std::lock_guard lock(table_lock_);
    auto found = protocols_.find(id);
    if (found == protocols_.end()) {
      close_retries_.erase(id);
      return true;
    }
    stream = found->second->stream;
  }
  if (stream && stream->busy()) {
    for (int wait = 0; wait < 2 && stream->busy() && !stopping_.load(); ++wait) {
      HANDLER_LOG(500) << "RemoveProtocolProcessorFromCache: wait until no requests, connId=0x"
                       << Hex(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stream->busy() && !stopping_.load() && ++close_retries_[id] <= kMaxCloseRetries) {
      HANDLER_LOG(500) << "RemoveProtocolProcessorFromCache: postpone processor removal connId=0x"
                       << Hex(id);
      Enqueue(*item.record);
      return false;
    }
  }
  close_retries_.erase(id);
  ProcessorPtr removed;
  {
    std::lock_guard lock(table_lock_);
    auto found = protocols_.find(id);
    if (found != protocols_.end()) {
      removed = found->second;
      protocols_.erase(found);
      stream.reset();
      stream.swap(removed->stream);
    }
  }
  // The stream stops here, on the queue worker, waiting for a drain still
  // running; its pairing object outlives it.
  stream.reset();
  HANDLER_LOG(500) << "RemoveProtocolProcessorFromCache: protocol processor removed=0x" << Hex(id);
  return true;
}

void NetworkConnectionHandler::OnData(std::uint64_t id, std::int32_t direction,
                                      const std::uint8_t* data, std::uint32_t size) {
  std::shared_ptr<http::processor2> stream;
  std::uint32_t state = 0;
  {
    std::lock_guard lock(table_lock_);
    if (auto found = protocols_.find(id); found != protocols_.end()) {
      stream = found->second->stream;
      state = found->second->state;
    }
  }
  if (stream) {
    const char* first = reinterpret_cast<const char*>(data);
    if (state == 0) {
      try {
        state = static_cast<std::uint32_t>(stream->detect(first, first + size));
      } catch (const std::out_of_range& e) {
        // More bytes than detection keeps without a verdict: not HTTP.
        HANDLER_LOG(500) << "NetworkConnectionHandler: connid=0x" << Hex(id)
                         << " protocol detection gave up: " << e.what();
        state = 3;
      }
    }
    std::shared_ptr<http::processor2> released;
    {
      std::lock_guard lock(table_lock_);
      if (auto found = protocols_.find(id); found != protocols_.end()) {
        // A CONNECT seen meanwhile ends the analysis too.
        if (found->second->state == 0) found->second->state = state;
        state = found->second->state;
        if (state == 3) released.swap(found->second->stream);
      }
    }
    if (state != 3) stream->push_data(first, first + size);
    stream.reset();
    released.reset();
  }
  OnTraffic(id, direction, size);
}

void NetworkConnectionHandler::OnTraffic(std::uint64_t id, std::int32_t direction,
                                         std::uint64_t bytes) {
  std::vector<MessagePtr> out;
  {
    std::lock_guard lock(table_lock_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    const MessagePtr& live = found->second;
    live->AddTraffic(direction, bytes);
    if (!collecting_.load() && !summaries_.load()) return;
    if (collecting_.load()) {
      MessagePtr data = live->MakeReport(msg::kConnectionData, direction);
      data->AddTraffic(direction, bytes);
      out.push_back(std::move(data));
    }
    msg::NetworkConnectionData& c = live->connection();
    if (direction == 2 && c.outBytes.load() >= c.reportThreshold.load()) {
      const int step = ++c.reportStep;
      std::uint64_t threshold = msg::kFirstReportThreshold;
      for (int i = 0; i < step; ++i) threshold *= 5;
      c.reportThreshold = threshold;
      c.action = msg::kConnectionPeriodic;
      msg::NetworkConnectionData copy(c);
      copy.action = msg::kConnectionPeriodic;
      out.push_back(std::make_shared<msg::NetworkConnection>(live->process(), copy));
    }
  }
  for (const MessagePtr& message : out) Publish(message);
}

void NetworkConnectionHandler::OnListen(const AsyncQueueItem& item) {
  etw::event event(*item.record);
  etw::extractor extractor(event);
  const auto pid = extractor.extract<std::uint64_t>(L"ProcessID");
  if (IsExcludedProcess(pid)) return;
  const Bytes address = ReadBytes(extractor, L"LocalAddress", kMaxSocketAddress);
  const Endpoint local = ParseEndpoint(address);
  const auto upid = extractor.extract<std::uint64_t>(L"UniqueProcessID");
  const auto process = ProcessOf(item, upid);
  if (!process) {
    HANDLER_LOG(200) << "NetworkConnectionHandler: listen port notification was skipped pid=" << pid
                     << ", upid=0x" << Hex(upid);
    HANDLER_LOG(500) << L"ListenPort: skipped listen port notification\r\n"
                     << Line(L"SrcAddr", local.text) << Line(L"SrcPort", Num(local.port))
                     << Line(L"IpV", IpVersion(local.family == kFamilyInet6));
    return;
  }
  msg::ListenPortInfo info;
  info.isIPv6 = local.family == kFamilyInet6;
  info.localAddress = local.text;
  info.localPort = local.port;
  info.interfaceGuid = platform::FormatGuid(extractor.extract<GUID>(L"NetworkInterfaceGUID"));
  auto message = std::make_shared<msg::ListenPort>(process, info);
  if (stopping_.load()) return;
  HANDLER_LOG(500) << L"ListenPort:\r\n"
                   << Line(L"SrcAddr", info.localAddress) << Line(L"SrcPort", Num(info.localPort))
                   << Line(L"IpV", IpVersion(info.isIPv6)) << ProcessLines(process);
  PublishEvent(message);
}

void NetworkConnectionHandler::Publish(const MessagePtr& message) {
  if (stopping_.load()) return;
  message->MarkSent();
  HANDLER_LOG(500) << L"NetworkConnectionNotify:\r\n" << DumpConnection(*message);
  PublishEvent(message);
}

void NetworkConnectionHandler::PublishEvent(
    const std::shared_ptr<telemetry::broker::Event>& event) {
  if (stopping_.load()) return;
  context_.MessageBrokerProxy().Process(event);
}

NetworkConnectionHandler::ProcessorPtr NetworkConnectionHandler::FindProcessor(
    std::uint64_t id) const {
  std::lock_guard lock(table_lock_);
  auto found = protocols_.find(id);
  return found == protocols_.end() ? nullptr : found->second;
}

void NetworkConnectionHandler::handle(std::shared_ptr<http::async_request>) {}

void NetworkConnectionHandler::handle_processed(std::shared_ptr<http::async_request> request) {
  handle_processed_async(std::move(request));
}

void NetworkConnectionHandler::handle_async(std::shared_ptr<http::async_request> request) {
  handle(std::move(request));
}

void NetworkConnectionHandler::handle_skipped(std::shared_ptr<http::async_request> request) {
  handle(std::move(request));
}

void NetworkConnectionHandler::handle_processed_async(
    std::shared_ptr<http::async_request> request) {
  const std::uint64_t id = request->connection_key();
  const std::shared_ptr<http::message> m = request->message();
  try {
    if (m->type() == http::message::kRequest) {
      auto* typed = dynamic_cast<http::request_message*>(m.get());
      if (typed == nullptr) {
        auto* chunked = dynamic_cast<http::chunked_message*>(m.get());
        typed = chunked ? dynamic_cast<http::request_message*>(chunked->inner().get()) : nullptr;
      }
      if (typed != nullptr) OnRequest(*typed, id);
    } else {
      OnResponse(*m, id);
    }
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "NetworkConnectionHandler: connid=0x" << Hex(id)
                     << " processing request mesId=0x" << Hex(m->id()) << " failed";
    try {
      request->respond(502, e.what());
    } catch (const std::exception&) {
      // Nothing carries the answer on: no sink here.
    }
    throw;
  }
}

void NetworkConnectionHandler::OnRequest(http::request_message& request, std::uint64_t id) {
  if (stopping_.load()) return;
  if (detail::HandlersLog().enabled(500)) {
    const std::vector<char>& text = request.header_text();
    HANDLER_LOG(500) << "NetworkConnectionHandler: connid=0x" << Hex(id) << ":\r\n"
                     << std::string(text.begin(), text.end());
  }
  const ProcessorPtr processor = FindProcessor(id);
  if (!processor) return;
  const std::int64_t now = PerformanceCounterNow();
  msg::HttpRequestInfo info;
  info.method = Text(request.method());
  info.host = Text(request.host());
  info.path = Text(request.uri());
  info.referer = Utf8Header(request, "Referer");
  info.userAgent = Utf8Header(request, "User-Agent");
  info.headers = OrderedHeaders(request.header_text());
  info.requestId = now;
  {
    std::lock_guard lock(table_lock_);
    // Bytes behind a CONNECT may have been queued before the CONNECT was
    // framed; they are no longer analysed.
    if (processor->state == 3) return;
    if (request.method_code() == kMethodConnect) processor->state = 3;
    info.connectionId = processor->connectionId;
    info.protocol = static_cast<std::int32_t>(processor->protocol);
    info.ipv6 = processor->ipv6;
    info.localAddress = processor->sourceAddress;
    info.remoteAddress = processor->destinationAddress;
    info.localPort = processor->sourcePort;
    info.remotePort = processor->destinationPort;
    processor->lastRequestId = now;
    processor->lastRequestPath = info.path;
    processor->lastRequestUserAgent = info.userAgent;
  }
  auto message = std::make_shared<msg::HttpRequest>(processor->process, info);
  if (stopping_.load()) return;
  HANDLER_LOG(500) << L"NetworkConnectionNotify(HTTPRequest):\r\n"
                   << HttpConnectionLines(info) << Line(L"METHOD", info.method)
                   << Line(L"HOST", info.host) << Line(L"PATH", info.path)
                   << ProcessLines(processor->process);
  PublishEvent(message);
}

void NetworkConnectionHandler::OnResponse(http::message& m, std::uint64_t id) {
  const ProcessorPtr processor = FindProcessor(id);
  if (!processor) return;
  msg::HttpResponseInfo info;
  {
    std::lock_guard lock(table_lock_);
    if (processor->state != 1) return;
    info.connectionId = processor->connectionId;
    info.protocol = processor->protocol;
    info.ipv6 = processor->ipv6;
    info.localAddress = processor->sourceAddress;
    info.remoteAddress = processor->destinationAddress;
    info.localPort = processor->sourcePort;
    info.remotePort = processor->destinationPort;
    info.url = processor->lastRequestPath;
    info.userAgent = processor->lastRequestUserAgent;
    info.requestId = processor->lastRequestId;
  }
  auto* response = dynamic_cast<http::response_message*>(&m);
  if (response == nullptr) {
    if (auto* chunked = dynamic_cast<http::chunked_message*>(&m))
      response = dynamic_cast<http::response_message*>(chunked->inner().get());
  }
  if (response == nullptr) throw std::runtime_error("invalid http resonse message");
  // The framer hands on only whole messages; a whole 200 answer is reported.
  if (!m.complete() || response->status_code() != 200) return;
  info.contentType = Utf8Header(*response, "Content-Type");
  web::io_data& body = m.body();
  info.contentSize = body.size();
  BodyIO source(body);
  info.bodySha256 = HexBytes(hashes_->data_sha256(source));
  info.bodyMd5 = HexBytes(hashes_->data_md5(source));
  info.type = HttpBodyFileType(body, info.url);
  auto message = std::make_shared<msg::HttpResponse>(processor->process, info);
  if (stopping_.load()) return;
  HANDLER_LOG(500) << L"NetworkConnectionNotify(HTTPResponse):\r\n"
                   << HttpConnectionLines(info) << ProcessLines(processor->process)
                   << Line(L"URL", info.url) << Line(L"CntType", info.contentType)
                   << Line(L"CntSize", Num(info.contentSize))
                   << Line(L"BodyMd5", LowerHex(info.bodyMd5))
                   << Line(L"BodySha256", LowerHex(info.bodySha256))
                   << Line(L"Type", Num(info.type));
  PublishEvent(message);
}

}  // namespace VELTA::BL
