#include "tavsen/ports/ports.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/kernel/push_lock.h"
#include "platform/kernel/sync.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/ports/dispatcher.h"
#include "tavsen/ports/endpoints.h"
#include "tavsen/ports/ports_internal.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/runtime/cookie_table.h"

namespace tavsen {

namespace k = platform::kernel;
using ports_internal::CheckedInsertHead;
using ports_internal::CheckedRemove;
using ports_internal::Pid;

namespace {

struct ClientList {
  LIST_ENTRY head;
  volatile LONG count;
  k::EX_PUSH_LOCK lock;
};

// The server-port cookies are the addresses of these variables.
PFLT_PORT g_commandPort = nullptr;
PFLT_PORT g_messagePort = nullptr;
PFLT_FILTER g_filter = nullptr;
volatile ULONG g_state = 0;
ClientList g_commandClients;
ClientList g_messageClients;

void InitList(ClientList* list) {
  k::InitializeListHead(&list->head);
  list->count = 0;
  k::FltInitializePushLock(&list->lock);
}

template <class Record>
Record* RecordOf(LIST_ENTRY* link) {
  return reinterpret_cast<Record*>(reinterpret_cast<char*>(link) - offsetof(Record, link));
}

TavsenDiagProcess CurrentProcessForEvents() {
  return {Pid(k::PsGetCurrentProcessId()), nullptr};
}

PFLT_PORT CreatePort(const char16_t* text, PFLT_PORT* variable, k::PFLT_CONNECT_NOTIFY connect,
                     k::PFLT_DISCONNECT_NOTIFY disconnect, k::PFLT_MESSAGE_NOTIFY message,
                     k::SECURITY_DESCRIPTOR* descriptor, NTSTATUS* status) {
  k::UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, text);
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &name, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE,
                                nullptr, descriptor);
  *status = k::FltCreateCommunicationPort(g_filter, variable, &attributes, variable, connect,
                                          disconnect, message, kMaxPortConnections);
  return *variable;
}

// Called with one rundown reference held by the caller. Runs once per client.
void TeardownClient(TavsenCommandClient* client, bool abort) {
  ULONG seen = client->state;
  for (;;) {
    if (seen & kCommandClientClosing) {
      k::ExReleaseRundownProtection(&client->rundown);
      return;
    }
    if (__atomic_compare_exchange_n(&client->state, &seen, seen | kCommandClientClosing, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  k::FltAcquirePushLockExclusive(&g_commandClients.lock);
  CheckedRemove(&client->link);
  client->link.Flink = nullptr;
  k::InterlockedDecrement(&g_commandClients.count);
  k::FltReleasePushLock(&g_commandClients.lock);

  k::ExReleaseRundownProtection(&client->rundown);
  k::ExWaitForRundownProtectionRelease(&client->rundown);
  if (!abort) {
    k::FltCloseClientPort(g_filter, &client->clientPort);
    auto* endpoint = static_cast<TavsenEndpoint*>(k::InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&client->endpoint), nullptr));
    if (endpoint) TavsenUnregisterEndpoint(endpoint, kEndpointRemovedByDisconnect);
  }
  k::ExRundownCompleted(&client->rundown);
  client->rundown.~EX_RUNDOWN_REF();
  TavsenFreeTagged(client, kTagCommandClient);
}

}  // namespace

ULONG TavsenPortsState() {
  return g_state;
}

PFLT_FILTER TavsenPortsFilter() {
  return g_filter;
}

ULONG TavsenPortKindFromCookie(PVOID cookie) {
  if (cookie == &g_commandPort) return kPortKindCommand;
  if (cookie == &g_messagePort) return kPortKindMessage;
  return 0;
}

PVOID TavsenServerPortCookie(ULONG kind) {
  if (kind == kPortKindCommand) return &g_commandPort;
  if (kind == kPortKindMessage) return &g_messagePort;
  return nullptr;
}

NTSTATUS TavsenCreateCommunicationPorts(PFLT_FILTER filter) {
  g_filter = filter;
  InitList(&g_commandClients);
  InitList(&g_messageClients);
  g_state = kPortsInitialised;
  k::SECURITY_DESCRIPTOR* descriptor = nullptr;
  NTSTATUS status = TavsenBuildObjectSecurity(k::FLT_PORT_ALL_ACCESS, false, &descriptor);
  if (!NT_SUCCESS(status)) return status;
  CreatePort(u"\\TavsenCommandPort", &g_commandPort, TavsenCommandPortConnect,
             TavsenCommandPortDisconnect, TavsenCommandDispatch, descriptor, &status);
  if (NT_SUCCESS(status)) {
    CreatePort(u"\\TavsenMessagePort", &g_messagePort, TavsenMessagePortConnect,
               TavsenMessagePortDisconnect, nullptr, descriptor, &status);
  }
  TavsenFreeObjectSecurity(descriptor);
  return status;
}

void TavsenCloseCommunicationPorts(ULONG stage) {
  if (stage == 0) {
    if (!(g_state & kPortsInitialised)) return;
    TavsenUpdateFlags32(&g_state, kPortsServerClosed, 0);
    if (g_commandPort) {
      k::FltCloseCommunicationPort(g_commandPort);
      g_commandPort = nullptr;
    }
    if (g_messagePort) {
      k::FltCloseCommunicationPort(g_messagePort);
      g_messagePort = nullptr;
    }
  } else if (stage == 1) {
    if (!(g_state & kPortsInitialised) || (g_state & kPortsLocksDeleted)) return;
    // Message connections nobody claimed: the filter's unregistration closed their ports.
    k::FltAcquirePushLockExclusive(&g_messageClients.lock);
    while (!k::IsListEmpty(&g_messageClients.head)) {
      LIST_ENTRY* link = k::RemoveHeadList(&g_messageClients.head);
      k::InterlockedDecrement(&g_messageClients.count);
      TavsenFreeMessageClient(RecordOf<TavsenMessageClient>(link));
    }
    k::FltReleasePushLock(&g_messageClients.lock);
    k::FltDeletePushLock(&g_commandClients.lock);
    k::FltDeletePushLock(&g_messageClients.lock);
    TavsenUpdateFlags32(&g_state, kPortsLocksDeleted, 0);
    g_filter = nullptr;
  }
}

NTSTATUS TavsenCommandPortConnect(PFLT_PORT clientPort, PVOID serverPortCookie, PVOID, ULONG,
                                  PVOID* connectionCookie) {
  if (TavsenPortKindFromCookie(serverPortCookie) != kPortKindCommand) {
    return STATUS_INVALID_PORT_ATTRIBUTES;
  }
  auto* client = static_cast<TavsenCommandClient*>(
      TavsenAllocateTagged(sizeof(TavsenCommandClient), k::PagedPool, kTagCommandClient));
  if (!client) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(client), 0, sizeof *client);
  client->type = 1;
  client->size = sizeof *client;
  new (&client->rundown) EX_RUNDOWN_REF();
  k::ExInitializeRundownProtection(&client->rundown);
  client->processId = k::PsGetCurrentProcessId();
  client->clientPort = clientPort;
  k::ExAcquireRundownProtection(&client->rundown);  // the connect's own

  k::FltAcquirePushLockExclusive(&g_commandClients.lock);
  CheckedInsertHead(&g_commandClients.head, &client->link);
  k::InterlockedIncrement(&g_commandClients.count);
  k::FltReleasePushLock(&g_commandClients.lock);

  ULONG cookie = 0;
  const NTSTATUS status = TavsenAllocateCookie(client, &cookie);
  if (NT_SUCCESS(status)) *connectionCookie = reinterpret_cast<PVOID>(uintptr_t{cookie});
  TavsenWriteClientConnectEvent(status, CurrentProcessForEvents(), kPortKindCommand);
  if (NT_SUCCESS(status)) {
    // The cookie entry keeps its owner's reference until the disconnect frees it.
    k::ExReleaseRundownProtection(&client->rundown);
  } else {
    // Filter Manager disposes of the client port of a refused connect.
    TeardownClient(client, true);
  }
  return status;
}

void TavsenCommandPortDisconnect(PVOID connectionCookie) {
  TavsenClientReference reference{};
  if (!NT_SUCCESS(TavsenReferenceClient(connectionCookie, &reference))) return;
  TavsenWriteClientDisconnectEvent(reference.cookie, {Pid(reference.client->processId), nullptr});
  TeardownClient(reference.client, false);
  TavsenReleaseCookie(reference.cookie);
  TavsenFreeCookie(reference.cookie);
}

NTSTATUS TavsenReferenceClient(PVOID connectionCookie, TavsenClientReference* reference) {
  reference->cookie = 0;
  reference->client = nullptr;
  if (!connectionCookie) return STATUS_INVALID_PARAMETER;
  const ULONG cookie = static_cast<ULONG>(reinterpret_cast<uintptr_t>(connectionCookie));
  void* value = nullptr;
  NTSTATUS status = TavsenLookupCookie(cookie, &value);
  if (!NT_SUCCESS(status)) return status;
  reference->cookie = cookie;
  auto* client = static_cast<TavsenCommandClient*>(value);
  if (!k::ExAcquireRundownProtection(&client->rundown)) {
    TavsenReleaseCookie(cookie);
    reference->cookie = 0;
    return STATUS_FLT_DELETING_OBJECT;
  }
  reference->client = client;
  return STATUS_SUCCESS;
}

void TavsenReleaseClient(TavsenClientReference* reference) {
  if (reference->client) {
    k::ExReleaseRundownProtection(&reference->client->rundown);
    reference->client = nullptr;
  }
  if (reference->cookie) {
    TavsenReleaseCookie(reference->cookie);
    reference->cookie = 0;
  }
}

NTSTATUS TavsenMessagePortConnect(PFLT_PORT clientPort, PVOID serverPortCookie, PVOID context,
                                  ULONG contextSize, PVOID* connectionCookie) {
  if (TavsenPortKindFromCookie(serverPortCookie) != kPortKindMessage) {
    return STATUS_INVALID_PORT_ATTRIBUTES;
  }
  if (!context || contextSize < sizeof(TAVSEN_MESSAGE_PORT_CONTEXT)) {
    return STATUS_INVALID_USER_BUFFER;
  }
  ULONG revision;
  std::memcpy(
      &revision,
      static_cast<const uint8_t*>(context) + offsetof(TAVSEN_MESSAGE_PORT_CONTEXT, revision),
      sizeof revision);
  if (revision != kMessagePortRevision) return STATUS_PORT_UNKNOWN_REVISION;
  const HANDLE processId = k::PsGetCurrentProcessId();
  const HANDLE threadId = k::PsGetCurrentThreadId();
  auto* record = static_cast<TavsenMessageClient*>(
      TavsenAllocateTagged(sizeof(TavsenMessageClient), k::PagedPool, kTagMessageClient));
  if (!record) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->type = 2;
  record->size = sizeof *record;
  record->processId = processId;
  record->threadId = threadId;
  record->clientPort = clientPort;

  NTSTATUS status = STATUS_SUCCESS;
  k::FltAcquirePushLockExclusive(&g_messageClients.lock);
  for (LIST_ENTRY* l = g_messageClients.head.Flink; l != &g_messageClients.head; l = l->Flink) {
    const TavsenMessageClient* other = RecordOf<TavsenMessageClient>(l);
    if (other->processId == processId && other->threadId == threadId) {
      status = STATUS_DUPLICATE_NAME;
      break;
    }
  }
  if (NT_SUCCESS(status)) {
    CheckedInsertHead(&g_messageClients.head, &record->link);
    k::InterlockedIncrement(&g_messageClients.count);
  }
  k::FltReleasePushLock(&g_messageClients.lock);
  if (!NT_SUCCESS(status)) {
    TavsenFreeTagged(record, kTagMessageClient);
    return status;
  }
  *connectionCookie = clientPort;
  return STATUS_SUCCESS;
}

void TavsenMessagePortDisconnect(PVOID connectionCookie) {
  TavsenMessageClient* found = nullptr;
  k::FltAcquirePushLockExclusive(&g_messageClients.lock);
  for (LIST_ENTRY* l = g_messageClients.head.Flink; l != &g_messageClients.head; l = l->Flink) {
    TavsenMessageClient* record = RecordOf<TavsenMessageClient>(l);
    if (record->clientPort == connectionCookie) {
      CheckedRemove(l);
      k::InterlockedDecrement(&g_messageClients.count);
      found = record;
      break;
    }
  }
  k::FltReleasePushLock(&g_messageClients.lock);
  // Not found: an endpoint claimed the connection and closes the port itself.
  if (found) TavsenFreeMessageClient(found);
}

void TavsenFreeMessageClient(TavsenMessageClient* record) {
  if (!record) return;
  if (record->clientPort) k::FltCloseClientPort(g_filter, &record->clientPort);
  TavsenFreeTagged(record, kTagMessageClient);
}

NTSTATUS TavsenClaimMessageClient(HANDLE processId, HANDLE threadId, TavsenMessageClient** record) {
  *record = nullptr;
  k::FltAcquirePushLockExclusive(&g_messageClients.lock);
  for (LIST_ENTRY* l = g_messageClients.head.Flink; l != &g_messageClients.head; l = l->Flink) {
    TavsenMessageClient* candidate = RecordOf<TavsenMessageClient>(l);
    if (candidate->processId == processId && candidate->threadId == threadId) {
      CheckedRemove(l);
      k::InterlockedDecrement(&g_messageClients.count);
      *record = candidate;
      break;
    }
  }
  k::FltReleasePushLock(&g_messageClients.lock);
  return *record ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

ULONG TavsenCommandClientCount() {
  return static_cast<ULONG>(g_commandClients.count);
}

ULONG TavsenMessageClientCount() {
  return static_cast<ULONG>(g_messageClients.count);
}

}  // namespace tavsen
