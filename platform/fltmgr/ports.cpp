// Communication ports, kernel side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fltmgr/fltmgr_state.h"
#include "platform/fltmgr/port_state.h"
#include "platform/kernel/access.h"
#include "platform/kernel/kernel_state.h"
#include "platform/module/kernel32.h"

namespace platform::kernel {

struct FLT_PORT_OBJECT {
  bool server = false;
  FLT_FILTER* filter = nullptr;
  // A server port.
  std::u16string name;
  PVOID cookie = nullptr;
  PFLT_CONNECT_NOTIFY connect = nullptr;
  PFLT_DISCONNECT_NOTIFY disconnect = nullptr;
  PFLT_MESSAGE_NOTIFY message = nullptr;
  LONG maxConnections = 0;
  LONG connections = 0;
  bool closed = false;
  bool hasDacl = false;
  std::vector<uint8_t> dacl;  // a copy: the driver frees its descriptor after creating the port
  // A client port.
  FLT_PORT_OBJECT* serverPort = nullptr;
  PVOID connectionCookie = nullptr;
  bool clientGone = false;      // the user-mode handle closed
  bool closedByFilter = false;  // FltCloseClientPort or unregistration
  bool notified = false;        // the disconnect callback ran or runs
  std::shared_ptr<PortClientSink> sink;
};

namespace {

constexpr ULONG kDescriptorTag = PoolTag("FMsd");

struct Waiter {
  FLT_PORT_OBJECT* client;
  ULONG capacity;
  bool answered = false;
  std::vector<uint8_t> reply;
};

struct PortState {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;
  std::vector<std::unique_ptr<FLT_PORT_OBJECT>> ports;
  std::map<std::u16string, FLT_PORT_OBJECT*> byName;  // upper-cased
  std::map<uint64_t, Waiter*> waiters;
  uint64_t nextMessageId = 1;
};

// The caller holds nothing; the state is made afresh for each machine.
std::atomic<PortObserver*> g_observer{nullptr};

PortState& Ports(std::unique_lock<std::mutex>* lock) {
  static PortState state;
  *lock = std::unique_lock(state.mutex);
  const uint64_t generation = Kernel::Current().state().generation;
  if (state.generation != generation) {
    state.ports.clear();
    state.byName.clear();
    state.waiters.clear();
    state.generation = generation;
  }
  return state;
}

std::u16string PortName(std::u16string_view name) {
  return UpperCase(name);
}

}  // namespace

void KsimSetPortObserver(PortObserver* observer) {
  g_observer = observer;
}

HRESULT KsimHresultFromNtStatus(NTSTATUS status) {
  if (NT_SUCCESS(status)) return S_OK;
  return HRESULT_FROM_WIN32(ntdll::RtlNtStatusToDosError(status));
}

NTSTATUS FltBuildDefaultSecurityDescriptor(PVOID* securityDescriptor, ACCESS_MASK desiredAccess) {
  *securityDescriptor = nullptr;
  // Descriptor, then the ACL with two allow entries: LocalSystem and Administrators.
  const ULONG sidSystem = RtlLengthRequiredSid(1);
  const ULONG sidAdmins = RtlLengthRequiredSid(2);
  const ULONG aclSize =
      static_cast<ULONG>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + sidSystem + sidAdmins);
  const size_t total = sizeof(SECURITY_DESCRIPTOR) + aclSize + sidSystem + sidAdmins;
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, total, kDescriptorTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, total);
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  auto* acl = reinterpret_cast<PACL>(block + sizeof(SECURITY_DESCRIPTOR));
  PSID system = block + sizeof(SECURITY_DESCRIPTOR) + aclSize;
  PSID admins = static_cast<uint8_t*>(system) + sidSystem;
  SID_IDENTIFIER_AUTHORITY nt{{0, 0, 0, 0, 0, 5}};
  RtlInitializeSid(system, &nt, 1);
  *RtlSubAuthoritySid(system, 0) = 18;
  RtlInitializeSid(admins, &nt, 2);
  *RtlSubAuthoritySid(admins, 0) = 32;
  *RtlSubAuthoritySid(admins, 1) = 544;
  RtlCreateSecurityDescriptor(descriptor, 1);
  RtlCreateAcl(acl, aclSize, ACL_REVISION);
  RtlAddAccessAllowedAce(acl, ACL_REVISION, desiredAccess, system);
  RtlAddAccessAllowedAce(acl, ACL_REVISION, desiredAccess, admins);
  RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
  *securityDescriptor = descriptor;
  return STATUS_SUCCESS;
}

void FltFreeSecurityDescriptor(PVOID securityDescriptor) {
  ExFreePoolWithTag(securityDescriptor, kDescriptorTag);
}

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                    POBJECT_ATTRIBUTES attributes, PVOID serverPortCookie,
                                    PFLT_CONNECT_NOTIFY connectNotify,
                                    PFLT_DISCONNECT_NOTIFY disconnectNotify,
                                    PFLT_MESSAGE_NOTIFY messageNotify, LONG maxConnections) {
  *serverPort = nullptr;
  if (!filter || !attributes || !attributes->ObjectName || !connectNotify || maxConnections <= 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (NTSTATUS injected = InjectedFailure("FltCreateCommunicationPort")) return injected;
  auto port = std::make_unique<FLT_PORT_OBJECT>();
  port->server = true;
  port->filter = filter;
  port->name = KsimToText(attributes->ObjectName);
  port->cookie = serverPortCookie;
  port->connect = connectNotify;
  port->disconnect = disconnectNotify;
  port->message = messageNotify;
  port->maxConnections = maxConnections;
  if (auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(attributes->SecurityDescriptor)) {
    if (descriptor->Control & SE_DACL_PRESENT) {
      port->hasDacl = descriptor->Dacl != nullptr;
      if (descriptor->Dacl) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(descriptor->Dacl);
        port->dacl.assign(bytes, bytes + descriptor->Dacl->AclSize);
      }
    }
  }
  const std::u16string name = port->name;
  const bool everyone = !port->hasDacl;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    const std::u16string key = PortName(port->name);
    if (s.byName.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    *serverPort = port.get();
    s.byName[key] = port.get();
    s.ports.push_back(std::move(port));
  }
  if (PortObserver* observer = g_observer.load()) observer->PortCreated(name, everyone);
  return STATUS_SUCCESS;
}

void FltCloseCommunicationPort(PFLT_PORT serverPort) {
  if (!serverPort) return;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    // Connections made before stay until they are closed, as on the real system.
    if (serverPort->closed) return;
    serverPort->closed = true;
    s.byName.erase(PortName(serverPort->name));
  }
  if (PortObserver* observer = g_observer.load()) observer->PortClosed(serverPort->name);
}

void FltCloseClientPort(PFLT_FILTER, PFLT_PORT* clientPort) {
  if (!clientPort || !*clientPort) return;
  FLT_PORT_OBJECT* client = *clientPort;
  *clientPort = nullptr;
  std::shared_ptr<PortClientSink> sink;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    if (client->closedByFilter) return;
    client->closedByFilter = true;
    sink = client->sink;
    if (!client->clientGone && client->serverPort) --client->serverPort->connections;
    s.changed.notify_all();
  }
  if (sink) sink->Disconnected();
}

void KsimCloseFilterPorts(PFLT_FILTER filter) {
  std::vector<FLT_PORT_OBJECT*> clients;
  std::vector<FLT_PORT_OBJECT*> servers;
  std::vector<std::pair<PFLT_DISCONNECT_NOTIFY, PVOID>> disconnects;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    for (auto& port : s.ports) {
      if (port->filter != filter) continue;
      if (port->server) {
        servers.push_back(port.get());
      } else if (!port->closedByFilter) {
        clients.push_back(port.get());
        // The filter is told of every connection still open when it goes, as
        // when the user-mode handle closes.
        if (!port->clientGone && !port->notified && port->serverPort->disconnect) {
          port->notified = true;
          disconnects.emplace_back(port->serverPort->disconnect, port->connectionCookie);
        }
      }
    }
  }
  for (FLT_PORT_OBJECT* server : servers) FltCloseCommunicationPort(server);
  for (const auto& [callback, cookie] : disconnects) callback(cookie);
  for (FLT_PORT_OBJECT* client : clients) {
    PFLT_PORT p = client;
    FltCloseClientPort(filter, &p);
  }
}

NTSTATUS FltSendMessage(PFLT_FILTER, PFLT_PORT* clientPort, PVOID senderBuffer,
                        ULONG senderBufferLength, PVOID replyBuffer, ULONG* replyLength,
                        PLARGE_INTEGER timeout) {
  if (!clientPort || !*clientPort) return STATUS_PORT_DISCONNECTED;
  if (replyBuffer && !replyLength) return STATUS_INVALID_PARAMETER;
  FLT_PORT_OBJECT* client = *clientPort;
  const auto* bytes = static_cast<const uint8_t*>(senderBuffer);
  std::vector<uint8_t> message(bytes, bytes + senderBufferLength);
  Waiter waiter{client, replyBuffer ? *replyLength : 0, false, {}};
  uint64_t id;
  std::shared_ptr<PortClientSink> sink;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    if (client->closedByFilter) return STATUS_CANCELLED;
    if (client->clientGone) return STATUS_PORT_DISCONNECTED;
    id = s.nextMessageId++;
    if (replyBuffer) s.waiters[id] = &waiter;
    sink = client->sink;
  }
  sink->Deliver(id, waiter.capacity, std::move(message));
  if (!replyBuffer) return STATUS_SUCCESS;
  // A wait with a time-out above APC level is a bug check, as in any kernel wait.
  if (!timeout || timeout->QuadPart != 0) CheckIrqlAtMost(APC_LEVEL, 0x464D5357);
  std::unique_lock<std::mutex> lock;
  PortState& s = Ports(&lock);
  auto done = [&] { return waiter.answered || client->clientGone || client->closedByFilter; };
  bool finished;
  if (!timeout) {
    s.changed.wait(lock, done);
    finished = true;
  } else {
    // Relative (negative) 100 ns units; an absolute time counts from now on the system clock.
    LONGLONG ticks = timeout->QuadPart;
    if (ticks > 0) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      ticks = now.QuadPart - ticks;
      if (ticks > 0) ticks = 0;
    }
    finished = s.changed.wait_for(lock, std::chrono::nanoseconds(-ticks * 100), done);
  }
  s.waiters.erase(id);
  if (waiter.answered) {
    const ULONG copied = static_cast<ULONG>(std::min<size_t>(waiter.reply.size(), *replyLength));
    std::memcpy(replyBuffer, waiter.reply.data(), copied);
    *replyLength = copied;
    return STATUS_SUCCESS;
  }
  if (!finished) return STATUS_TIMEOUT;
  return client->closedByFilter ? STATUS_CANCELLED : STATUS_PORT_DISCONNECTED;
}

HRESULT KsimPortConnect(std::u16string_view name, const void* context, USHORT contextSize,
                        std::shared_ptr<PortClientSink> sink, PFLT_PORT* client) {
  *client = nullptr;
  FLT_PORT_OBJECT* server;
  FLT_PORT_OBJECT* created;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    auto it = s.byName.find(PortName(name));
    if (it == s.byName.end() || it->second->closed) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    server = it->second;
    if (server->hasDacl) {
      SECURITY_DESCRIPTOR descriptor{};
      RtlCreateSecurityDescriptor(&descriptor, 1);
      RtlSetDaclSecurityDescriptor(&descriptor, TRUE, reinterpret_cast<PACL>(server->dacl.data()),
                                   FALSE);
      SECURITY_SUBJECT_CONTEXT subject;
      SeCaptureSubjectContext(&subject);
      GENERIC_MAPPING mapping{FLT_PORT_CONNECT, FLT_PORT_CONNECT, FLT_PORT_CONNECT,
                              FLT_PORT_ALL_ACCESS};
      ACCESS_MASK granted = 0;
      NTSTATUS accessStatus = STATUS_SUCCESS;
      // The caller is a user-mode program whatever thread carries the call.
      const BOOLEAN allowed = SeAccessCheck(&descriptor, &subject, FALSE, FLT_PORT_CONNECT, 0,
                                            nullptr, &mapping, UserMode, &granted, &accessStatus);
      SeReleaseSubjectContext(&subject);
      if (!allowed) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    if (server->connections >= server->maxConnections) {
      return HRESULT_FROM_WIN32(1238);  // ERROR_CONNECTION_COUNT_LIMIT
    }
    ++server->connections;
    auto port = std::make_unique<FLT_PORT_OBJECT>();
    port->filter = server->filter;
    port->serverPort = server;
    port->sink = std::move(sink);
    created = port.get();
    s.ports.push_back(std::move(port));
  }
  PVOID cookie = nullptr;
  const NTSTATUS status =
      server->connect(created, server->cookie, const_cast<void*>(context), contextSize, &cookie);
  std::unique_lock<std::mutex> lock;
  Ports(&lock);
  if (!NT_SUCCESS(status)) {
    if (!created->closedByFilter) --server->connections;
    created->clientGone = true;
    created->closedByFilter = true;
    return KsimHresultFromNtStatus(status);
  }
  created->connectionCookie = cookie;
  *client = created;
  return S_OK;
}

NTSTATUS KsimPortSend(PFLT_PORT client, const void* input, ULONG inputSize, void* output,
                      ULONG outputCapacity, ULONG* returned) {
  *returned = 0;
  PFLT_MESSAGE_NOTIFY callback;
  PVOID cookie;
  {
    std::unique_lock<std::mutex> lock;
    Ports(&lock);
    if (client->closedByFilter || client->clientGone) return STATUS_PORT_DISCONNECTED;
    callback = client->serverPort->message;
    cookie = client->connectionCookie;
  }
  if (!callback) return STATUS_INVALID_DEVICE_REQUEST;
  return callback(cookie, const_cast<void*>(input), inputSize, output, outputCapacity, returned);
}

HRESULT KsimPortReply(PFLT_PORT client, uint64_t messageId, NTSTATUS, const void* bytes,
                      ULONG size) {
  std::unique_lock<std::mutex> lock;
  PortState& s = Ports(&lock);
  auto it = s.waiters.find(messageId);
  if (it == s.waiters.end() || it->second->client != client || it->second->answered) {
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  const auto* data = static_cast<const uint8_t*>(bytes);
  it->second->reply.assign(data, data + size);
  it->second->answered = true;
  s.changed.notify_all();
  return S_OK;
}

void KsimPortDisconnect(PFLT_PORT client) {
  PFLT_DISCONNECT_NOTIFY callback = nullptr;
  PVOID cookie = nullptr;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    if (client->clientGone) return;
    client->clientGone = true;
    if (!client->closedByFilter) {
      --client->serverPort->connections;
      if (!client->notified) {
        client->notified = true;
        callback = client->serverPort->disconnect;
        cookie = client->connectionCookie;
      }
    }
    client->sink.reset();
    s.changed.notify_all();
  }
  if (callback) callback(cookie);
}

}  // namespace platform::kernel
