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
  // Calls that hold the object outside the ports' lock (a send waiting for its
  // reply, the connect callback). A port is freed once the filter closed it
  // itself (FltCloseClientPort, FltCloseCommunicationPort) and nothing holds
  // it: a client port once its client is gone too, a server port once no
  // client port of it is left. Ports the unregistration closed stay until the
  // filter closes them, as a driver may still do in its unload.
  int busy = 0;
  int clientObjects = 0;
  bool closedByCall = false;
};

namespace {

constexpr ULONG kDescriptorTag = PoolTag("FMsd");

// A send waiting for its reply: the reply is copied straight into the
// filter's buffer by whoever brings it.
struct Waiter {
  FLT_PORT_OBJECT* client;
  void* buffer;
  ULONG capacity;
  bool answered = false;
  ULONG length = 0;
};

struct PortState {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;
  std::map<FLT_PORT_OBJECT*, std::unique_ptr<FLT_PORT_OBJECT>> ports;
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

// Frees a port nothing refers to any more; the caller holds the ports' lock.
void ReleaseIfUnusedLocked(PortState& s, FLT_PORT_OBJECT* port) {
  if (port->busy > 0 || !port->closedByCall) return;
  if (port->server) {
    if (!port->closed || port->clientObjects > 0) return;
  } else {
    if (!port->clientGone || !port->closedByFilter) return;
    FLT_PORT_OBJECT* server = port->serverPort;
    s.ports.erase(port);
    --server->clientObjects;
    ReleaseIfUnusedLocked(s, server);
    return;
  }
  s.ports.erase(port);
}

// Whether the port's descriptor lets the subject connect: the given token, or
// the calling thread's. The caller holds the ports' lock.
bool AdmitsLocked(const FLT_PORT_OBJECT& server, ACCESS_TOKEN* token) {
  if (!server.hasDacl) return true;
  SECURITY_DESCRIPTOR descriptor{};
  RtlCreateSecurityDescriptor(&descriptor, 1);
  RtlSetDaclSecurityDescriptor(
      &descriptor, TRUE, reinterpret_cast<PACL>(const_cast<uint8_t*>(server.dacl.data())), FALSE);
  SECURITY_SUBJECT_CONTEXT subject;
  if (token) {
    subject.PrimaryToken = token;
  } else {
    SeCaptureSubjectContext(&subject);
  }
  GENERIC_MAPPING mapping{FLT_PORT_CONNECT, FLT_PORT_CONNECT, FLT_PORT_CONNECT,
                          FLT_PORT_ALL_ACCESS};
  ACCESS_MASK granted = 0;
  NTSTATUS accessStatus = STATUS_SUCCESS;
  // The caller is a user-mode program whatever thread carries the call.
  const BOOLEAN allowed = SeAccessCheck(&descriptor, &subject, FALSE, FLT_PORT_CONNECT, 0, nullptr,
                                        &mapping, UserMode, &granted, &accessStatus);
  if (!token) SeReleaseSubjectContext(&subject);
  return allowed;
}

}  // namespace

HRESULT KsimPortAdmits(std::u16string_view name, const platform::security::Identity& identity) {
  ACCESS_TOKEN token;
  token.token = platform::security::TokenFromIdentity(identity);
  std::unique_lock<std::mutex> lock;
  PortState& s = Ports(&lock);
  auto it = s.byName.find(PortName(name));
  if (it == s.byName.end() || it->second->closed) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return AdmitsLocked(*it->second, &token) ? S_OK : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
}

std::optional<LONG> KsimPortConnectionCount(std::u16string_view name) {
  std::unique_lock<std::mutex> lock;
  PortState& s = Ports(&lock);
  auto it = s.byName.find(PortName(name));
  if (it == s.byName.end() || it->second->closed) return std::nullopt;
  return it->second->connections;
}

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
    FLT_PORT_OBJECT* raw = port.get();
    s.ports.emplace(raw, std::move(port));
  }
  if (PortObserver* observer = g_observer.load()) observer->PortCreated(name, everyone);
  return STATUS_SUCCESS;
}

namespace {

void CloseServerPort(PFLT_PORT serverPort, bool explicitly) {
  if (!serverPort) return;
  std::u16string name;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    // Connections made before stay until they are closed, as on the real system.
    const bool wasClosed = serverPort->closed;
    serverPort->closed = true;
    name = serverPort->name;
    if (!wasClosed) s.byName.erase(PortName(name));
    if (explicitly) {
      serverPort->closedByCall = true;
      ReleaseIfUnusedLocked(s, serverPort);
    }
    if (wasClosed) return;
  }
  if (PortObserver* observer = g_observer.load()) observer->PortClosed(name);
}

void CloseClientPort(FLT_PORT_OBJECT* client, bool explicitly) {
  std::shared_ptr<PortClientSink> sink;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    if (explicitly) client->closedByCall = true;
    if (client->closedByFilter) {
      ReleaseIfUnusedLocked(s, client);
      return;
    }
    client->closedByFilter = true;
    sink = client->sink;
    if (!client->clientGone && client->serverPort) --client->serverPort->connections;
    s.changed.notify_all();
    ReleaseIfUnusedLocked(s, client);
  }
  if (sink) sink->Disconnected();
}

}  // namespace

void FltCloseCommunicationPort(PFLT_PORT serverPort) {
  CloseServerPort(serverPort, true);
}

void FltCloseClientPort(PFLT_FILTER, PFLT_PORT* clientPort) {
  if (!clientPort) return;
  // The variable is cleared under the ports' lock, where sends read it: a
  // send racing the close either holds the port already or finds nothing.
  FLT_PORT_OBJECT* client;
  {
    std::unique_lock<std::mutex> lock;
    Ports(&lock);
    client = *clientPort;
    *clientPort = nullptr;
  }
  if (client) CloseClientPort(client, true);
}

void KsimCloseFilterPorts(PFLT_FILTER filter) {
  std::vector<FLT_PORT_OBJECT*> clients;
  std::vector<FLT_PORT_OBJECT*> servers;
  std::vector<std::pair<PFLT_DISCONNECT_NOTIFY, PVOID>> disconnects;
  {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    for (auto& [raw, port] : s.ports) {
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
  for (FLT_PORT_OBJECT* server : servers) CloseServerPort(server, false);
  for (const auto& [callback, cookie] : disconnects) callback(cookie);
  for (FLT_PORT_OBJECT* client : clients) CloseClientPort(client, false);
}

NTSTATUS FltSendMessage(PFLT_FILTER, PFLT_PORT* clientPort, PVOID senderBuffer,
                        ULONG senderBufferLength, PVOID replyBuffer, ULONG* replyLength,
                        PLARGE_INTEGER timeout) {
  if (!clientPort) return STATUS_PORT_DISCONNECTED;
  if (replyBuffer && !replyLength) return STATUS_INVALID_PARAMETER;
  // A wait with a time-out above APC level is a bug check, as in any kernel wait.
  if (!timeout || timeout->QuadPart != 0) CheckIrqlAtMost(APC_LEVEL, 0x464D5357);
  // The time-out bounds the whole call: handing the message over as well as
  // waiting for its reply. Relative (negative) 100 ns units; an absolute time
  // counts from now on the system clock.
  frames::Deadline deadline;
  if (timeout) {
    LONGLONG ticks = timeout->QuadPart;
    if (ticks > 0) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      ticks = now.QuadPart - ticks;
      if (ticks > 0) ticks = 0;
    }
    deadline = frames::Clock::now() + std::chrono::nanoseconds(-ticks * 100);
  }
  FLT_PORT_OBJECT* client = nullptr;
  Waiter waiter{nullptr, replyBuffer, replyBuffer ? *replyLength : 0, false, 0};
  uint64_t id;
  std::shared_ptr<PortClientSink> sink;
  {
    // The filter may close the port on another thread meanwhile: the variable
    // is read where the close clears it, and the port held from then on.
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    client = *clientPort;
    if (!client) return STATUS_PORT_DISCONNECTED;
    waiter.client = client;
    if (client->closedByFilter) return STATUS_CANCELLED;
    if (client->clientGone) return STATUS_PORT_DISCONNECTED;
    id = s.nextMessageId++;
    if (replyBuffer) s.waiters[id] = &waiter;
    sink = client->sink;
    ++client->busy;
  }
  // Ends the call: the waiter leaves and the port may go.
  auto finish = [&](NTSTATUS status) {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    s.waiters.erase(id);
    if (waiter.answered) {
      *replyLength = waiter.length;
      status = STATUS_SUCCESS;
    } else if (status == STATUS_SUCCESS || status == STATUS_PORT_DISCONNECTED) {
      // The wait ended without a reply: closed by the filter, or by the client.
      if (client->closedByFilter) {
        status = STATUS_CANCELLED;
      } else if (client->clientGone || status == STATUS_PORT_DISCONNECTED) {
        status = STATUS_PORT_DISCONNECTED;
      }
    }
    --client->busy;
    ReleaseIfUnusedLocked(s, client);
    return status;
  };
  const PortClientSink::Delivery delivery =
      sink->Deliver(id, waiter.capacity, senderBuffer, senderBufferLength, deadline);
  if (delivery != PortClientSink::Delivery::kDelivered) {
    return finish(delivery == PortClientSink::Delivery::kTimedOut ? STATUS_TIMEOUT
                                                                  : STATUS_PORT_DISCONNECTED);
  }
  if (!replyBuffer) return finish(STATUS_SUCCESS);
  auto done = [&] { return waiter.answered || client->clientGone || client->closedByFilter; };
  NTSTATUS status = STATUS_SUCCESS;
  auto finished = [&] {
    std::unique_lock<std::mutex> lock;
    Ports(&lock);
    return done();
  };
  if (auto pumped = sink->AwaitReply(finished, deadline)) {
    // The reply was read from the client's socket on this thread.
    if (*pumped == frames::FrameChannel::PumpResult::kTimedOut) status = STATUS_TIMEOUT;
    if (*pumped == frames::FrameChannel::PumpResult::kEnded) status = STATUS_PORT_DISCONNECTED;
  } else {
    std::unique_lock<std::mutex> lock;
    PortState& s = Ports(&lock);
    if (!deadline) {
      s.changed.wait(lock, done);
    } else if (!s.changed.wait_until(lock, *deadline, done)) {
      status = STATUS_TIMEOUT;
    }
  }
  status = finish(status);
  // A reply the client makes from now on is late.
  if (status != STATUS_SUCCESS) sink->Withdrawn(id);
  return status;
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
    if (!AdmitsLocked(*server, nullptr)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    if (server->connections >= server->maxConnections) {
      return HRESULT_FROM_WIN32(1238);  // ERROR_CONNECTION_COUNT_LIMIT
    }
    ++server->connections;
    ++server->clientObjects;
    auto port = std::make_unique<FLT_PORT_OBJECT>();
    port->filter = server->filter;
    port->serverPort = server;
    port->sink = std::move(sink);
    port->busy = 1;  // until the connect callback has answered
    created = port.get();
    s.ports.emplace(created, std::move(port));
  }
  PVOID cookie = nullptr;
  const NTSTATUS status =
      server->connect(created, server->cookie, const_cast<void*>(context), contextSize, &cookie);
  std::unique_lock<std::mutex> lock;
  PortState& s = Ports(&lock);
  --created->busy;
  if (!NT_SUCCESS(status)) {
    if (!created->closedByFilter) --server->connections;
    created->clientGone = true;
    created->closedByFilter = true;
    created->closedByCall = true;
    created->sink.reset();
    ReleaseIfUnusedLocked(s, created);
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
  Waiter& waiter = *it->second;
  waiter.length = std::min(size, waiter.capacity);
  if (waiter.length) std::memcpy(waiter.buffer, bytes, waiter.length);
  waiter.answered = true;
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
    ReleaseIfUnusedLocked(s, client);
  }
  if (callback) callback(cookie);
}

}  // namespace platform::kernel
