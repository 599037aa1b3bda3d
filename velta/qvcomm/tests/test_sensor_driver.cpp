#include "velta/qvcomm/tests/test_sensor_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/fltmgr/fltkernel.h"

namespace qvcomm::testing {

using namespace platform::kernel;

namespace {

TestSensorDriver* g_driver = nullptr;

constexpr NTSTATUS kInvalidUserBuffer = static_cast<NTSTATUS>(0xC00000E8u);
constexpr NTSTATUS kMisaligned = static_cast<NTSTATUS>(0x80000002u);
constexpr NTSTATUS kInvalidBufferSize = static_cast<NTSTATUS>(0xC0000173u);
constexpr NTSTATUS kRegistrationTooShort = static_cast<NTSTATUS>(0xC0000206u);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS kParameter1 = static_cast<NTSTATUS>(0xC00000EFu);
constexpr NTSTATUS kParameter2 = static_cast<NTSTATUS>(0xC00000F0u);
constexpr NTSTATUS kParameter4 = static_cast<NTSTATUS>(0xC00000F2u);
constexpr NTSTATUS kParameter5 = static_cast<NTSTATUS>(0xC00000F3u);
constexpr NTSTATUS kNoEndpoint = static_cast<NTSTATUS>(0xC0020009u);
constexpr NTSTATUS kDuplicateEndpoint = static_cast<NTSTATUS>(0xC0020029u);
constexpr NTSTATUS kPartialCopy = static_cast<NTSTATUS>(0x8000000Du);
constexpr NTSTATUS kRevisionMismatch = static_cast<NTSTATUS>(0xC0000058u);

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

PFLT_PORT CreatePort(PFLT_FILTER filter, const char16_t* text, PFLT_CONNECT_NOTIFY connect,
                     PFLT_DISCONNECT_NOTIFY disconnect, PFLT_MESSAGE_NOTIFY message) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, text);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  PFLT_PORT port = nullptr;
  if (FltCreateCommunicationPort(filter, &port, &attributes, nullptr, connect, disconnect, message,
                                 64) != STATUS_SUCCESS)
    throw std::runtime_error("test sensor driver: port not created");
  return port;
}

}  // namespace

struct TestSensorDriver::CommandClient {
  std::shared_ptr<EndpointRecord> endpoint;
  bool gone = false;
};

struct TestSensorDriver::MessageConnection {
  PFLT_PORT port = nullptr;
  std::thread::id thread;
  bool claimed = false;
  bool gone = false;
  bool closed = false;  // by the driver
};

struct TestSensorDriver::EndpointRecord {
  Endpoint info;
  PFLT_PORT port = nullptr;
  std::uint64_t sequence = 0;
};

TestSensorDriver::TestSensorDriver() {
  if (g_driver) throw std::logic_error("one test sensor driver at a time");
  g_driver = this;
  FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = FLT_REGISTRATION_VERSION;
  if (FltRegisterFilter(&driver_object_, &r, &filter_) != STATUS_SUCCESS)
    throw std::runtime_error("test sensor driver: filter not registered");
  command_port_ =
      CreatePort(filter_, u"\\TavsenCommandPort", OnCommandConnect, OnCommandDisconnect, OnCommand);
  message_port_ =
      CreatePort(filter_, u"\\TavsenMessagePort", OnMessageConnect, OnMessageDisconnect, nullptr);
}

TestSensorDriver::~TestSensorDriver() {
  ClosePorts();
  FltUnregisterFilter(filter_);
  g_driver = nullptr;
}

std::vector<TestSensorDriver::Command> TestSensorDriver::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void TestSensorDriver::ClearCommands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

void TestSensorDriver::Script(std::uint32_t code, NTSTATUS status,
                              std::vector<std::uint8_t> reply) {
  std::lock_guard lock(mutex_);
  scripts_[code] = {status, std::move(reply)};
  sized_.erase(code);
}

void TestSensorDriver::ScriptHandler(std::uint32_t code,
                                     std::function<Answer(ULONG capacity)> handler) {
  ScriptInputHandler(code, [handler = std::move(handler)](const std::vector<std::uint8_t>&,
                                                          ULONG capacity) { return handler(capacity); });
}

void TestSensorDriver::ScriptInputHandler(std::uint32_t code, InputHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[code] = std::move(handler);
}

void TestSensorDriver::ScriptSized(std::uint32_t code, std::vector<std::uint8_t> reply) {
  std::lock_guard lock(mutex_);
  scripts_[code] = {STATUS_SUCCESS, std::move(reply)};
  sized_[code] = true;
}

std::vector<TestSensorDriver::Endpoint> TestSensorDriver::endpoints() const {
  std::lock_guard lock(mutex_);
  std::vector<Endpoint> result;
  for (const auto& e : endpoints_) result.push_back(e->info);
  return result;
}

bool TestSensorDriver::WaitForEndpoints(bool enabled_one, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    if (!enabled_one) return endpoints_.empty();
    return std::any_of(endpoints_.begin(), endpoints_.end(),
                       [](const auto& e) { return e->info.enabled; });
  });
}

int TestSensorDriver::invalidations() const {
  std::lock_guard lock(mutex_);
  return invalidations_;
}

int TestSensorDriver::message_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(message_connections_.begin(), message_connections_.end(),
                                        [](const auto& c) { return !c->gone; }));
}

NTSTATUS TestSensorDriver::OnCommandConnect(PFLT_PORT, PVOID, PVOID, ULONG, PVOID* cookie) {
  std::lock_guard lock(g_driver->mutex_);
  g_driver->command_clients_.push_back(std::make_unique<CommandClient>());
  *cookie = g_driver->command_clients_.back().get();
  return STATUS_SUCCESS;
}

void TestSensorDriver::OnCommandDisconnect(PVOID cookie) {
  auto* client = static_cast<CommandClient*>(cookie);
  g_driver->Unregister(client);
  std::lock_guard lock(g_driver->mutex_);
  client->gone = true;
}

NTSTATUS TestSensorDriver::OnMessageConnect(PFLT_PORT port, PVOID, PVOID context, ULONG size,
                                            PVOID* cookie) {
  if (!context || size < 16) return kInvalidUserBuffer;
  if (U32(static_cast<const std::uint8_t*>(context) + 4) != 512) return kRevisionMismatch;
  std::lock_guard lock(g_driver->mutex_);
  auto connection = std::make_unique<MessageConnection>();
  connection->port = port;
  connection->thread = std::this_thread::get_id();
  *cookie = connection.get();
  g_driver->message_connections_.push_back(std::move(connection));
  g_driver->changed_.notify_all();
  return STATUS_SUCCESS;
}

void TestSensorDriver::OnMessageDisconnect(PVOID cookie) {
  std::lock_guard lock(g_driver->mutex_);
  static_cast<MessageConnection*>(cookie)->gone = true;
  g_driver->changed_.notify_all();
}

NTSTATUS TestSensorDriver::OnCommand(PVOID cookie, PVOID input, ULONG length, PVOID output,
                                     ULONG capacity, ULONG* returned) {
  *returned = 0;
  if (!input) return kInvalidUserBuffer;
  if (reinterpret_cast<std::uintptr_t>(input) % 4) return kMisaligned;
  if (length < 12) return STATUS_INFO_LENGTH_MISMATCH;
  const auto* bytes = static_cast<const std::uint8_t*>(input);
  const std::uint32_t code = U32(bytes);
  if (U32(bytes + 8) > length - 12) return kInvalidBufferSize;
  TestSensorDriver& d = *g_driver;
  {
    std::lock_guard lock(d.mutex_);
    d.commands_.push_back({code, std::vector<std::uint8_t>(bytes, bytes + length), capacity});
    if (auto h = d.handlers_.find(code); h != d.handlers_.end()) {
      const Answer answer = h->second(d.commands_.back().input, capacity);
      const ULONG n = std::min<ULONG>(capacity, static_cast<ULONG>(answer.reply.size()));
      if (n) std::memcpy(output, answer.reply.data(), n);
      *returned = answer.returned;
      return answer.status;
    }
    if (auto it = d.scripts_.find(code); it != d.scripts_.end()) {
      const auto& [status, reply] = it->second;
      if (d.sized_.count(code) && capacity < reply.size()) {
        *returned = static_cast<ULONG>(reply.size());
        return STATUS_BUFFER_TOO_SMALL;
      }
      const ULONG n = std::min<ULONG>(capacity, static_cast<ULONG>(reply.size()));
      if (n) std::memcpy(output, reply.data(), n);
      *returned = n;
      return status;
    }
  }
  return d.Dispatch(static_cast<CommandClient*>(cookie), length > 12 ? bytes + 12 : nullptr,
                    length - 12, code, static_cast<std::uint8_t*>(output), capacity, returned);
}

NTSTATUS TestSensorDriver::Dispatch(CommandClient* client, const std::uint8_t* payload,
                                    ULONG length, std::uint32_t code, std::uint8_t* output,
                                    ULONG capacity, ULONG* returned) {
  auto detailed = [&](NTSTATUS status) {
    // RPC-facility statuses travel in the output when there is room.
    if ((static_cast<std::uint32_t>(status) & 0x0FFF0000u) == 0x00020000u && output &&
        capacity >= 4) {
      std::memcpy(output, &status, 4);
      *returned = 4;
      return kPartialCopy;
    }
    return status;
  };
  switch (code) {
    case 1: {
      if (!output || capacity < 24) {
        *returned = 24;
        return STATUS_BUFFER_TOO_SMALL;
      }
      const std::uint64_t info[3] = {0x0004000000020001ull, 0x01DA000000000000ull,
                                     0x0000000700123456ull};
      std::memcpy(output, info, 24);
      *returned = 24;
      return STATUS_SUCCESS;
    }
    case 7:
      return detailed(Register(client, payload, length));
    case 8:
      return detailed(Unregister(client));
    case 19: {
      if (!payload) return kInvalidUserBuffer;
      if (length < 8) return STATUS_INFO_LENGTH_MISMATCH;
      const std::uint32_t mask = U32(payload);
      if (mask == 0 || mask > 7) return kParameter1;
      std::lock_guard lock(mutex_);
      ++invalidations_;
      return STATUS_SUCCESS;
    }
    case 34: {
      if (!payload) return kInvalidUserBuffer;
      if (length < 16) return STATUS_INFO_LENGTH_MISMATCH;
      if (output && capacity < 8) return STATUS_BUFFER_TOO_SMALL;
      const std::uint32_t selector = U32(payload);
      if (selector < 1 || selector > 3) return kParameter2;
      std::lock_guard lock(mutex_);
      if (!client->endpoint) return STATUS_NOT_FOUND;
      std::uint32_t previous = 0;
      Endpoint& e = client->endpoint->info;
      if (selector == 1) {
        previous = e.enabled ? 1 : 0;
        e.enabled = payload[8] != 0;
      } else if (selector == 2) {
        previous = std::exchange(e.kinds, U32(payload + 8));
      } else {
        previous = std::exchange(e.timeout_ms, U32(payload + 8));
      }
      changed_.notify_all();
      if (output) {
        const std::uint32_t reply[2] = {previous, 0};
        std::memcpy(output, reply, 8);
        *returned = 8;
      }
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS TestSensorDriver::Register(CommandClient* client, const std::uint8_t* payload,
                                    ULONG length) {
  if (!payload) return kInvalidUserBuffer;
  if (length < 40) return STATUS_INFO_LENGTH_MISMATCH;
  const std::uint32_t name_length = U32(payload + 32);
  if (length < 36 + std::uint64_t{name_length}) return kRegistrationTooShort;
  if (name_length == 0 || name_length > 512 || (payload[36] == 0 && payload[37] == 0))
    return kNameInvalid;
  if (U32(payload) & ~1u) return STATUS_INVALID_PARAMETER;
  if (U32(payload + 4) & ~1u) return kParameter4;
  const std::uint32_t kinds = U32(payload + 8);
  if (kinds == 0 || kinds > 7) return kParameter5;
  std::lock_guard lock(mutex_);
  auto connection =
      std::find_if(message_connections_.begin(), message_connections_.end(), [](const auto& c) {
        return !c->gone && !c->claimed && c->thread == std::this_thread::get_id();
      });
  if (connection == message_connections_.end()) return kNoEndpoint;
  if (client->endpoint) return kDuplicateEndpoint;
  auto endpoint = std::make_shared<EndpointRecord>();
  endpoint->info.id = next_endpoint_id_++;
  endpoint->info.has_uuid = (U32(payload) & 1) != 0;
  std::memcpy(endpoint->info.uuid, payload + 16, 16);
  endpoint->info.cacheable = U32(payload + 4);
  endpoint->info.kinds = kinds;
  endpoint->info.timeout_ms = U32(payload + 12);
  for (std::uint32_t i = 0; i + 1 < name_length; i += 2)
    endpoint->info.name += static_cast<char16_t>(payload[36 + i] | (payload[36 + i + 1] << 8));
  endpoint->port = (*connection)->port;
  (*connection)->claimed = true;
  client->endpoint = endpoint;
  endpoints_.push_back(endpoint);
  changed_.notify_all();
  return STATUS_SUCCESS;
}

NTSTATUS TestSensorDriver::Unregister(CommandClient* client) {
  std::shared_ptr<EndpointRecord> endpoint;
  {
    std::lock_guard lock(mutex_);
    endpoint = std::move(client->endpoint);
    if (!endpoint) return kNoEndpoint;
    endpoints_.erase(std::remove(endpoints_.begin(), endpoints_.end(), endpoint), endpoints_.end());
    changed_.notify_all();
  }
  // Closing the endpoint's connection ends the service's pending read.
  CloseClient(endpoint->port);
  return STATUS_SUCCESS;
}

TestSensorDriver::Delivery TestSensorDriver::SendRequest(std::uint32_t kind,
                                                         std::vector<std::uint8_t> payload64) {
  std::vector<std::uint8_t> request(32 + payload64.size());
  const std::uint32_t header[5] = {0x4D637052, static_cast<std::uint32_t>(request.size()), kind,
                                   4242, 4343};
  std::memcpy(request.data(), header, sizeof header);
  if (!payload64.empty()) std::memcpy(request.data() + 32, payload64.data(), payload64.size());
  return Send(1u << kind, std::move(request), true, 0);
}

TestSensorDriver::Delivery TestSensorDriver::SendRaw(std::vector<std::uint8_t> request,
                                                     std::uint32_t timeout_ms) {
  return Send(7, std::move(request), false, timeout_ms);
}

TestSensorDriver::Delivery TestSensorDriver::Send(std::uint32_t kind_mask,
                                                  std::vector<std::uint8_t> request, bool stamp,
                                                  std::uint32_t timeout_override_ms) {
  Delivery delivery;
  PFLT_PORT port = nullptr;
  std::uint32_t timeout_ms = timeout_override_ms;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const auto& e) {
      return e->info.enabled && (e->info.kinds & kind_mask);
    });
    if (it == endpoints_.end()) {
      delivery.status = kNoEndpoint;
      return delivery;
    }
    EndpointRecord& e = **it;
    port = e.port;
    if (!timeout_ms) timeout_ms = e.info.timeout_ms;
    if (stamp && request.size() >= 48) {
      const std::uint32_t id = e.info.id;
      const std::uint32_t flags = 0;
      const std::uint64_t sequence = e.sequence++;
      std::memcpy(request.data() + 32, &id, 4);
      std::memcpy(request.data() + 36, &flags, 4);
      std::memcpy(request.data() + 40, &sequence, 8);
    }
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000LL * timeout_ms;
  std::uint32_t reply = 0;
  ULONG reply_length = sizeof reply;
  delivery.status =
      FltSendMessage(filter_, &port, request.data(), static_cast<ULONG>(request.size()), &reply,
                     &reply_length, &timeout);
  delivery.verdict = reply;
  delivery.reply_length = delivery.status == STATUS_SUCCESS ? reply_length : 0;
  return delivery;
}

void TestSensorDriver::CloseClient(PFLT_PORT port) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(message_connections_.begin(), message_connections_.end(),
                           [&](const auto& c) { return c->port == port; });
    if (it == message_connections_.end() || (*it)->closed || (*it)->gone) return;
    (*it)->closed = true;
  }
  FltCloseClientPort(filter_, &port);
}

void TestSensorDriver::CloseMessagePorts() {
  std::vector<PFLT_PORT> ports;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : message_connections_) ports.push_back(c->port);
  }
  for (PFLT_PORT port : ports) CloseClient(port);
}

void TestSensorDriver::ClosePorts() {
  CloseMessagePorts();
  if (command_port_) FltCloseCommunicationPort(command_port_);
  if (message_port_) FltCloseCommunicationPort(message_port_);
  command_port_ = message_port_ = nullptr;
  KsimCloseFilterPorts(filter_);
}

}  // namespace qvcomm::testing
