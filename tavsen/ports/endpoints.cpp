#include "tavsen/ports/endpoints.h"

#include <cstring>

#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/token.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/ports/ports_internal.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/process/process_commands.h"

namespace tavsen {

namespace k = platform::kernel;
using ports_internal::CheckedRemove;
using ports_internal::Pid;

namespace {

inline constexpr ULONG kEndpointTableInitialised = 0x1;
inline constexpr ULONG kEndpointTableTearingDown = 0x40000000;
inline constexpr ULONG kEndpointTableTornDown = 0x80000000;

struct KindTriple {
  ULONG cacheable;
  ULONG nonCacheable;
  volatile ULONG revision;
};

struct EndpointTable {
  volatile ULONG flags;
  EX_RUNDOWN_REF rundown;
  EX_PUSH_LOCK lock;
  LIST_ENTRY cacheable;
  ULONG cacheableCount;
  LIST_ENTRY nonCacheable;
  ULONG nonCacheableCount;
  volatile ULONG nextId;
  KindTriple kinds[kRequestKinds];
};

EndpointTable g_table;

TavsenEndpoint* EndpointOf(LIST_ENTRY* link) {
  return reinterpret_cast<TavsenEndpoint*>(reinterpret_cast<char*>(link) -
                                           offsetof(TavsenEndpoint, link));
}

bool AcquireTable() {
  return (g_table.flags & kEndpointTableInitialised) &&
         !(g_table.flags & kEndpointTableTearingDown) &&
         k::ExAcquireRundownProtection(&g_table.rundown);
}

void ReleaseTable() {
  k::ExReleaseRundownProtection(&g_table.rundown);
}

TavsenDiagEndpointValues EndpointDiagValues(const TavsenEndpoint* e) {
  return {e->id, Pid(e->processId), Pid(k::PsGetCurrentThreadId()), e->flags};
}

void AdvanceRevision(ULONG kind) {
  ULONG next = g_table.kinds[kind].revision + 1;
  if (next == 0) next = 1;
  g_table.kinds[kind].revision = next;
}

// Adds (delta 1) or removes (delta -1) an endpoint's kinds from the counts.
// Called under the table lock exclusive. A kind that loses its last cacheable
// endpoint moves to a new revision, so verdicts cached under it go stale.
void CountKinds(ULONG kinds, bool cacheable, int delta) {
  for (ULONG kind = 0; kind < kRequestKinds; ++kind) {
    if (!(kinds & (1u << kind))) continue;
    KindTriple& t = g_table.kinds[kind];
    ULONG& count = cacheable ? t.cacheable : t.nonCacheable;
    if (delta > 0) {
      ++count;
    } else if (count > 0) {
      --count;
      if (cacheable && count == 0) AdvanceRevision(kind);
    }
  }
}

bool SameName(const TavsenEndpoint* a, const TavsenEndpoint* b) {
  if (a->name.Length != b->name.Length) return false;
  for (USHORT i = 0; i < a->name.Length / 2; ++i) {
    char16_t x = a->name.Buffer[i];
    char16_t y = b->name.Buffer[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool NameTaken(const LIST_ENTRY* head, const TavsenEndpoint* fresh) {
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    const TavsenEndpoint* other = EndpointOf(l);
    if (!SameName(other, fresh)) continue;
    if (!(fresh->flags & kEndpointHasGuid)) return true;
    if ((other->flags & kEndpointHasGuid) &&
        std::memcmp(&other->guid, &fresh->guid, sizeof(GUID)) == 0) {
      return true;
    }
  }
  return false;
}

// Called holding one endpoint rundown acquisition.
NTSTATUS DestroyEndpoint(TavsenEndpoint* endpoint) {
  ULONG seen = endpoint->flags;
  for (;;) {
    if (seen & kEndpointClosing) {
      k::ExReleaseRundownProtection(&endpoint->rundown);
      return STATUS_FLT_DELETING_OBJECT;
    }
    if (__atomic_compare_exchange_n(&endpoint->flags, &seen, seen | kEndpointClosing, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  // Closing the port ends the sends waiting on it, so the wait below is short.
  k::FltCloseClientPort(TavsenPortsFilter(), &endpoint->clientPort);
  k::ExReleaseRundownProtection(&endpoint->rundown);
  k::ExWaitForRundownProtectionRelease(&endpoint->rundown);
  k::FltAcquirePushLockExclusive(&g_table.lock);
  if (endpoint->link.Flink) {
    CheckedRemove(&endpoint->link);
    const bool cacheable = endpoint->registrationFlags & kRegistrationCacheable;
    if (cacheable) {
      --g_table.cacheableCount;
    } else {
      --g_table.nonCacheableCount;
    }
    CountKinds(endpoint->kinds, cacheable, -1);
  }
  k::FltReleasePushLock(&g_table.lock);
  k::ExRundownCompleted(&endpoint->rundown);
  k::FltDeletePushLock(&endpoint->pendingLock);
  endpoint->pendingLock.~EX_PUSH_LOCK();
  endpoint->rundown.~EX_RUNDOWN_REF();
  TavsenUpdateFlags32(&endpoint->flags, kEndpointFreed, 0);
  TavsenFreeTagged(endpoint, kTagEndpoint);
  ReleaseTable();
  return STATUS_SUCCESS;
}

// RPC-facility failures travel in the output when the caller gave room for them.
NTSTATUS ReportResult(NTSTATUS status, void* output, ULONG outputLength, ULONG* returnedLength) {
  if ((static_cast<ULONG>(status) & 0x0FFF0000u) == 0x00020000u && output && outputLength >= 4) {
    const ULONG detailed = static_cast<ULONG>(status);
    std::memcpy(output, &detailed, 4);
    if (returnedLength) *returnedLength = 4;
    return STATUS_PARTIAL_COPY;
  }
  return status;
}

// The caller's endpoint with its rundown held (the table rundown is the caller's).
NTSTATUS FindCallerEndpoint(TavsenCommandClient* client, TavsenEndpoint** out) {
  *out = nullptr;
  k::FltAcquirePushLockShared(&g_table.lock);
  TavsenEndpoint* endpoint = client->endpoint;
  if (endpoint && k::ExAcquireRundownProtection(&endpoint->rundown)) *out = endpoint;
  k::FltReleasePushLock(&g_table.lock);
  return *out ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace

NTSTATUS TavsenInitEndpointTable() {
  // The table is a static: its lock and rundown are initialised in place,
  // never constructed or destroyed again.
  g_table.flags = 0;
  k::ExInitializeRundownProtection(&g_table.rundown);
  k::FltInitializePushLock(&g_table.lock);
  k::InitializeListHead(&g_table.cacheable);
  k::InitializeListHead(&g_table.nonCacheable);
  g_table.cacheableCount = 0;
  g_table.nonCacheableCount = 0;
  g_table.nextId = 0;
  for (KindTriple& t : g_table.kinds) t = {0, 0, 1};
  g_table.flags = kEndpointTableInitialised;
  return STATUS_SUCCESS;
}

void TavsenTeardownEndpointTable() {
  const ULONG flags = g_table.flags;
  if (!(flags & kEndpointTableInitialised) || (flags & kEndpointTableTearingDown)) return;
  TavsenUpdateFlags32(&g_table.flags, kEndpointTableTearingDown, 0);
  k::ExWaitForRundownProtectionRelease(&g_table.rundown);
  k::ExRundownCompleted(&g_table.rundown);
  k::FltDeletePushLock(&g_table.lock);
  TavsenUpdateFlags32(&g_table.flags, kEndpointTableTornDown, kEndpointTableInitialised);
}

ULONG TavsenEndpointTableFlags() {
  return g_table.flags;
}

NTSTATUS TavsenCmdRegisterRpcEndpoint(TavsenCommandClient* client, const void* payload,
                                      ULONG payloadLength, void* output, ULONG outputLength,
                                      ULONG* returnedLength) {
  uint8_t fixed[40];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, fixed, sizeof fixed);
  if (!NT_SUCCESS(status)) return status;
  ULONG flags, registrationFlags, kinds, timeout, nameLength;
  GUID guid;
  std::memcpy(&flags, fixed, 4);
  std::memcpy(&registrationFlags, fixed + 4, 4);
  std::memcpy(&kinds, fixed + 8, 4);
  std::memcpy(&timeout, fixed + 12, 4);
  std::memcpy(&guid, fixed + 16, 16);
  std::memcpy(&nameLength, fixed + 32, 4);
  if (payloadLength - 36 < nameLength) return STATUS_REGISTRATION_TOO_SHORT;
  if (nameLength == 0 || nameLength > kMaxEndpointNameBytes || (fixed[36] == 0 && fixed[37] == 0)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  if (flags & ~kEndpointHasGuid) return STATUS_INVALID_PARAMETER;

  // The name, copied once out of the caller's buffer and terminated.
  auto* nameCopy =
      static_cast<char16_t*>(TavsenAllocateTagged(nameLength + 2, k::PagedPool, kTagNames));
  if (!nameCopy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(nameCopy, static_cast<const uint8_t*>(payload) + 36, nameLength);
  nameCopy[nameLength / 2] = 0;
  k::UNICODE_STRING name{static_cast<USHORT>(nameLength & ~1u), static_cast<USHORT>(nameLength + 2),
                         nameCopy};

  TavsenEndpoint* endpoint = nullptr;
  bool attached = false;
  TavsenDiagEndpointValues values{0, Pid(k::PsGetCurrentProcessId()),
                                  Pid(k::PsGetCurrentThreadId()), 0};
  if (registrationFlags & ~kRegistrationCacheable) {
    status = STATUS_INVALID_PARAMETER_4;
  } else if (kinds == 0 || kinds > 7) {
    status = STATUS_INVALID_PARAMETER_5;
  } else if (!AcquireTable()) {
    status = STATUS_FLT_DELETING_OBJECT;
  } else {
    endpoint = static_cast<TavsenEndpoint*>(
        TavsenAllocateTagged(sizeof(TavsenEndpoint) + nameLength, k::NonPagedPoolNx, kTagEndpoint));
    if (!endpoint) {
      ReleaseTable();
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (endpoint) {
    std::memset(static_cast<void*>(endpoint), 0, sizeof *endpoint);
    new (&endpoint->rundown) EX_RUNDOWN_REF();
    new (&endpoint->pendingLock) EX_PUSH_LOCK();
    k::ExInitializeRundownProtection(&endpoint->rundown);
    k::FltInitializePushLock(&endpoint->pendingLock);
    k::InitializeListHead(&endpoint->pending);
    endpoint->processId = k::PsGetCurrentProcessId();
    if (k::IoIs32bitProcess(nullptr)) endpoint->flags = endpoint->flags | kEndpoint32Bit;
    ULONG id;
    do {
      id = __atomic_add_fetch(&g_table.nextId, 1, __ATOMIC_SEQ_CST);
    } while (id == 0);
    endpoint->id = id;
    auto* inlineName = reinterpret_cast<char16_t*>(endpoint + 1);
    std::memcpy(inlineName, nameCopy, nameLength);
    endpoint->name = {name.Length, static_cast<USHORT>(nameLength), inlineName};
    if (flags & kEndpointHasGuid) {
      endpoint->guid = guid;
      endpoint->flags = endpoint->flags | kEndpointHasGuid;
    }
    endpoint->registrationFlags = registrationFlags;
    endpoint->kinds = kinds;
    endpoint->timeout = timeout;
    k::ExAcquireRundownProtection(&endpoint->rundown);  // the registration's own
    values.endpointId = id;

    TavsenMessageClient* connection = nullptr;
    status = TavsenClaimMessageClient(endpoint->processId, k::PsGetCurrentThreadId(), &connection);
    if (NT_SUCCESS(status)) {
      endpoint->clientPort = connection->clientPort;
      connection->clientPort = nullptr;
      TavsenFreeMessageClient(connection);
      status =
          k::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&client->endpoint),
                                               endpoint, nullptr) == nullptr
              ? STATUS_SUCCESS
              : RPC_NT_DUPLICATE_ENDPOINT;
      attached = NT_SUCCESS(status);
    } else {
      status = RPC_NT_NO_ENDPOINT_FOUND;
    }
    if (NT_SUCCESS(status)) {
      k::FltAcquirePushLockExclusive(&g_table.lock);
      const bool cacheable = registrationFlags & kRegistrationCacheable;
      if (g_table.cacheableCount + g_table.nonCacheableCount >= kMaxEndpoints) {
        status = STATUS_TOO_MANY_ENDPOINTS;
      } else if (NameTaken(&g_table.cacheable, endpoint) ||
                 NameTaken(&g_table.nonCacheable, endpoint)) {
        status = RPC_NT_DUPLICATE_ENDPOINT;
      } else {
        k::InsertTailList(cacheable ? &g_table.cacheable : &g_table.nonCacheable, &endpoint->link);
        if (cacheable) {
          ++g_table.cacheableCount;
        } else {
          ++g_table.nonCacheableCount;
        }
        CountKinds(kinds, cacheable, 1);
      }
      k::FltReleasePushLock(&g_table.lock);
    }
    values.endpointFlags = endpoint->flags;
    if (NT_SUCCESS(status)) {
      k::ExReleaseRundownProtection(&endpoint->rundown);
    } else {
      // Whoever takes the pointer back destroys the endpoint; a disconnect
      // racing us may have taken it already.
      bool ours = true;
      if (attached) {
        ours = k::InterlockedCompareExchangePointer(
                   reinterpret_cast<PVOID volatile*>(&client->endpoint), nullptr, endpoint) ==
               endpoint;
      }
      if (ours) {
        DestroyEndpoint(endpoint);
      } else {
        k::ExReleaseRundownProtection(&endpoint->rundown);
      }
    }
  }
  TavsenWriteEndpointRegisteredEvent(status, values, &name, guid, kinds, registrationFlags,
                                     timeout);
  TavsenFreeTagged(nameCopy, kTagNames);
  return ReportResult(status, output, outputLength, returnedLength);
}

NTSTATUS TavsenCmdUnregisterRpcEndpoint(TavsenCommandClient* client, const void*, ULONG,
                                        void* output, ULONG outputLength, ULONG* returnedLength) {
  if (!AcquireTable()) return STATUS_FLT_DELETING_OBJECT;
  auto* endpoint = static_cast<TavsenEndpoint*>(
      k::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&client->endpoint), nullptr));
  const NTSTATUS status = endpoint ? TavsenUnregisterEndpoint(endpoint, kEndpointRemovedByCommand)
                                   : RPC_NT_NO_ENDPOINT_FOUND;
  ReleaseTable();
  return ReportResult(status, output, outputLength, returnedLength);
}

NTSTATUS TavsenUnregisterEndpoint(TavsenEndpoint* endpoint, ULONG reason) {
  if (!k::ExAcquireRundownProtection(&endpoint->rundown)) return STATUS_FLT_DELETING_OBJECT;
  TavsenDiagEndpointValues values = EndpointDiagValues(endpoint);
  values.endpointFlags = (values.endpointFlags & 0xFFFF) | (reason << 16);
  TavsenWriteEndpointUnregisteredEvent(Pid(endpoint->processId), &endpoint->name, endpoint->guid,
                                       values);
  return DestroyEndpoint(endpoint);
}

NTSTATUS TavsenCmdInvalidateVerdictCache(const void* payload, ULONG payloadLength) {
  uint8_t input[8];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
  if (!NT_SUCCESS(status)) return status;
  ULONG mask;
  std::memcpy(&mask, input, 4);
  const TavsenDiagProcess caller{Pid(k::PsGetCurrentProcessId()), nullptr};
  if (mask == 0 || mask > 7) {
    TavsenWriteVerdictCacheInvalidatedEvent(STATUS_INVALID_PARAMETER_1, caller, mask, 0);
    return STATUS_INVALID_PARAMETER_1;
  }
  if (!AcquireTable()) return STATUS_FLT_DELETING_OBJECT;
  k::FltAcquirePushLockExclusive(&g_table.lock);
  ULONG revision = 0;
  for (ULONG kind = 0; kind < kRequestKinds; ++kind) {
    if (!(mask & (1u << kind))) continue;
    AdvanceRevision(kind);
    revision = g_table.kinds[kind].revision;
  }
  k::FltReleasePushLock(&g_table.lock);
  ReleaseTable();
  TavsenWriteVerdictCacheInvalidatedEvent(STATUS_SUCCESS, caller, mask, revision);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdSetClientState(TavsenCommandClient* client, const void* payload,
                                 ULONG payloadLength, void* output, ULONG outputLength,
                                 ULONG* returnedLength) {
  uint8_t input[16];
  NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
  if (!NT_SUCCESS(status)) return status;
  if (output) {
    status = TavsenCheckCommandOutput(output, outputLength, 8, returnedLength);
    if (!NT_SUCCESS(status)) return status;
  }
  ULONG selector, value;
  std::memcpy(&selector, input, 4);
  std::memcpy(&value, input + 8, 4);
  if (selector < 1 || selector > 3) return STATUS_INVALID_PARAMETER_2;
  if (!AcquireTable()) return STATUS_FLT_DELETING_OBJECT;
  TavsenEndpoint* endpoint = nullptr;
  status = FindCallerEndpoint(client, &endpoint);
  if (!NT_SUCCESS(status)) {
    ReleaseTable();
    return status;
  }
  ULONG previous = 0;
  if (selector == 1) {
    const ULONG old = (value & 0xFF) ? TavsenUpdateFlags32(&endpoint->flags, kEndpointEnabled, 0)
                                     : TavsenUpdateFlags32(&endpoint->flags, 0, kEndpointEnabled);
    previous = (old & kEndpointEnabled) ? 1 : 0;
  } else if (selector == 2) {
    // The per-kind counts follow the new mask, so removal later uncounts what
    // was counted and a kind that loses its last cacheable endpoint goes stale.
    k::FltAcquirePushLockExclusive(&g_table.lock);
    previous = __atomic_exchange_n(&endpoint->kinds, value, __ATOMIC_SEQ_CST);
    if (endpoint->link.Flink) {
      const bool cacheable = endpoint->registrationFlags & kRegistrationCacheable;
      CountKinds(previous & ~value, cacheable, -1);
      CountKinds(value & ~previous, cacheable, 1);
    }
    k::FltReleasePushLock(&g_table.lock);
  } else {
    previous = __atomic_exchange_n(&endpoint->timeout, value, __ATOMIC_SEQ_CST);
  }
  k::ExReleaseRundownProtection(&endpoint->rundown);
  ReleaseTable();
  if (output) {
    const ULONG result[2] = {previous, 0};
    std::memcpy(output, result, 8);
    if (returnedLength) *returnedLength = 8;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCmdImpersonateRequestor(TavsenCommandClient* client, const void* payload,
                                       ULONG payloadLength, void* output, ULONG outputLength,
                                       ULONG* returnedLength) {
  ULONG64 processId, threadId, sequence;
  if (k::IoIs32bitProcess(nullptr)) {
    uint8_t input[24];
    const NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
    if (!NT_SUCCESS(status)) return status;
    ULONG pid, tid;
    std::memcpy(&pid, input + 8, 4);
    std::memcpy(&tid, input + 12, 4);
    std::memcpy(&sequence, input + 16, 8);
    processId = pid;
    threadId = tid;
  } else {
    uint8_t input[32];
    const NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(&processId, input + 8, 8);
    std::memcpy(&threadId, input + 16, 8);
    std::memcpy(&sequence, input + 24, 8);
  }
  k::CLIENT_ID cid{reinterpret_cast<HANDLE>(static_cast<uintptr_t>(processId)),
                   reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId))};
  k::PEPROCESS process = nullptr;
  k::PETHREAD thread = nullptr;
  NTSTATUS status = k::PsLookupProcessThreadByCid(&cid, &process, &thread);
  if (!NT_SUCCESS(status)) return ReportResult(status, output, outputLength, returnedLength);
  if (process) k::ObDereferenceObject(process);
  if (!AcquireTable()) {
    k::ObDereferenceObject(thread);
    return STATUS_FLT_DELETING_OBJECT;
  }
  TavsenEndpoint* endpoint = nullptr;
  status = FindCallerEndpoint(client, &endpoint);
  if (NT_SUCCESS(status)) {
    TavsenDelivery* request = nullptr;
    status = TavsenFindPendingRequest(endpoint, sequence, &request);
    if (NT_SUCCESS(status)) {
      // Only the thread that raised this very request may be impersonated:
      // the ids in the command must be the request's own.
      ULONG requestPid, requestTid;
      std::memcpy(&requestPid, request->request + 12, 4);
      std::memcpy(&requestTid, request->request + 16, 4);
      if (requestPid != processId || requestTid != threadId) {
        status = STATUS_ACCESS_DENIED;
      } else {
        k::SECURITY_QUALITY_OF_SERVICE qos;
        qos.ImpersonationLevel = k::SecurityImpersonation;
        qos.ContextTrackingMode = 1;
        qos.EffectiveOnly = 0;
        k::SECURITY_CLIENT_CONTEXT context;
        status = k::SeCreateClientSecurity(thread, &qos, 0, &context);
        if (NT_SUCCESS(status)) {
          status = k::SeImpersonateClientEx(&context, nullptr);
          if (context.ClientToken) {
            if (k::SeTokenType(context.ClientToken) == k::TokenPrimary) {
              k::PsDereferencePrimaryToken(context.ClientToken);
            } else {
              k::PsDereferenceImpersonationToken(context.ClientToken);
            }
          }
        }
      }
      k::ExReleaseRundownProtection(&request->rundown);
    }
    k::ExReleaseRundownProtection(&endpoint->rundown);
  }
  ReleaseTable();
  k::ObDereferenceObject(thread);
  return ReportResult(status, output, outputLength, returnedLength);
}

bool TavsenGetKindEndpointCounts(ULONG kind, TavsenKindCounts* counts) {
  *counts = {};
  if (kind >= kRequestKinds || !AcquireTable()) return false;
  k::FltAcquirePushLockShared(&g_table.lock);
  bool any = false;
  if (g_table.cacheableCount + g_table.nonCacheableCount != 0) {
    const KindTriple& t = g_table.kinds[kind];
    *counts = {t.cacheable, t.nonCacheable, t.revision};
    any = t.cacheable + t.nonCacheable != 0;
  }
  k::FltReleasePushLock(&g_table.lock);
  ReleaseTable();
  return any;
}

ULONG TavsenKindRevision(ULONG kind) {
  return kind < kRequestKinds ? __atomic_load_n(&g_table.kinds[kind].revision, __ATOMIC_SEQ_CST)
                              : 0;
}

NTSTATUS TavsenSelectEndpoint(TavsenEndpoint* previous, ULONG kindMask, bool nonCacheableOnly,
                              TavsenEndpoint** out) {
  *out = nullptr;
  if (!AcquireTable()) return STATUS_FLT_DELETING_OBJECT;
  k::FltAcquirePushLockShared(&g_table.lock);
  LIST_ENTRY* head = nullptr;
  LIST_ENTRY* start = nullptr;
  NTSTATUS status = RPC_NT_NO_ENDPOINT_FOUND;
  if (previous) {
    const bool cacheable = previous->registrationFlags & kRegistrationCacheable;
    head = cacheable ? &g_table.cacheable : &g_table.nonCacheable;
    // A previous endpoint removed meanwhile has no place to continue from.
    start = previous->link.Flink ? previous->link.Flink : head;
  } else if ((nonCacheableOnly || k::IsListEmpty(&g_table.cacheable)) &&
             k::IsListEmpty(&g_table.nonCacheable)) {
    status = RPC_NT_NO_MORE_BINDINGS;
  } else {
    head = nonCacheableOnly ? &g_table.nonCacheable : &g_table.cacheable;
    start = head->Flink;
  }
  while (head) {
    for (LIST_ENTRY* l = start; l != head; l = l->Flink) {
      TavsenEndpoint* e = EndpointOf(l);
      const ULONG flags = e->flags;
      if ((flags & kEndpointFailed) || !(flags & kEndpointEnabled) || !(e->kinds & kindMask)) {
        continue;
      }
      if (!k::ExAcquireRundownProtection(&e->rundown)) continue;
      *out = e;
      status = STATUS_SUCCESS;
      break;
    }
    if (*out || head == &g_table.nonCacheable) break;
    head = &g_table.nonCacheable;
    start = head->Flink;
  }
  k::FltReleasePushLock(&g_table.lock);
  ReleaseTable();
  return status;
}

void TavsenReleaseEndpoint(TavsenEndpoint* endpoint) {
  if (endpoint) k::ExReleaseRundownProtection(&endpoint->rundown);
}

ULONG TavsenKindFromMask(ULONG mask) {
  ULONG kind = 0;
  while (mask >>= 1) ++kind;
  return kind;
}

ULONG TavsenEndpointCount() {
  if (!AcquireTable()) return 0;
  k::FltAcquirePushLockShared(&g_table.lock);
  const ULONG count = g_table.cacheableCount + g_table.nonCacheableCount;
  k::FltReleasePushLock(&g_table.lock);
  ReleaseTable();
  return count;
}

}  // namespace tavsen
