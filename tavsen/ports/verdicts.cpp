#include "tavsen/ports/verdicts.h"

#include <cstring>
#include <new>

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/process.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/sync.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/ports/ports_internal.h"
#include "tavsen/process/process_commands.h"

namespace tavsen {

namespace k = platform::kernel;
using ports_internal::Pid;

namespace {

constexpr uint8_t kMagic[4] = {'R', 'p', 'c', 'M'};
constexpr ULONG kProcessNoImage = 0x2;

void Put16(uint8_t* p, USHORT v) {
  std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, ULONG v) {
  std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, ULONG64 v) {
  std::memcpy(p, &v, 8);
}
ULONG Get32(const uint8_t* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
ULONG64 Get64(const uint8_t* p) {
  ULONG64 v;
  std::memcpy(&v, p, 8);
  return v;
}

// How an item of the variable data is pointed at from the fixed part.
enum class Ref {
  kChars,     // 16-byte reference, count in characters
  kBytes,     // 16-byte reference, count in bytes
  kLen16At4,  // u16 length, u16 zero, u64 offset
  kLen32At8,  // u32 length, u32 zero, u64 offset
  kLen32At4,  // u32 length, u64 offset
};

struct Item {
  const void* data;
  ULONG bytes;
  ULONG at;  // offset of its reference in the request
  Ref form;
};

Item Text(PCUNICODE_STRING s, ULONG at) {
  if (!s || !s->Buffer || s->Length < 2) return {nullptr, 0, at, Ref::kChars};
  return {s->Buffer, static_cast<ULONG>(s->Length & ~1u), at, Ref::kChars};
}

Item Bytes(const void* data, ULONG bytes, ULONG at, Ref form = Ref::kBytes) {
  if (!data || !bytes) return {nullptr, 0, at, form};
  return {data, bytes, at, form};
}

Item Hash(const UCHAR* hash, ULONG bytes, ULONG64 processFlags, ULONG at) {
  if (processFlags & kProcessNoImage) return {nullptr, 0, at, Ref::kBytes};
  return Bytes(hash, bytes, at);
}

// One allocation sized from the present items, the header written, the
// items appended in the order given, each reference taking the running body
// offset. The kind's own fields are left to the caller.
NTSTATUS Assemble(ULONG kind, ULONG fixed, const Item* items, size_t count, uint8_t** out) {
  *out = nullptr;
  ULONG64 total = fixed;
  for (size_t i = 0; i < count; ++i) total += items[i].bytes;
  if (total > 0xFFFFFFFFu) return STATUS_INTEGER_OVERFLOW;
  auto* request = static_cast<uint8_t*>(
      TavsenAllocateTagged(static_cast<size_t>(total), k::PagedPool, kTagRequest));
  if (!request) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(request, 0, fixed);
  std::memcpy(request, kMagic, 4);
  Put32(request + 4, static_cast<ULONG>(total));
  Put32(request + 8, kind);
  Put32(request + 12, Pid(k::PsGetCurrentProcessId()));
  Put32(request + 16, Pid(k::PsGetCurrentThreadId()));
  ULONG cursor = fixed;
  for (size_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    if (!item.bytes) continue;
    std::memcpy(request + cursor, item.data, item.bytes);
    const ULONG64 offset = cursor - kRequestHeaderSize;
    uint8_t* ref = request + item.at;
    switch (item.form) {
      case Ref::kChars:
        Put16(ref, static_cast<USHORT>(item.bytes / 2));
        Put64(ref + 8, offset);
        break;
      case Ref::kBytes:
        Put16(ref, static_cast<USHORT>(item.bytes));
        Put64(ref + 8, offset);
        break;
      case Ref::kLen16At4:
        Put16(ref, static_cast<USHORT>(item.bytes));
        Put64(ref + 4, offset);
        break;
      case Ref::kLen32At8:
        Put32(ref, item.bytes);
        Put64(ref + 8, offset);
        break;
      case Ref::kLen32At4:
        Put32(ref, item.bytes);
        Put64(ref + 4, offset);
        break;
    }
    cursor += item.bytes;
  }
  *out = request;
  return STATUS_SUCCESS;
}

TavsenDiagEndpointValues DeliveryDiagValues(const TavsenEndpoint* e) {
  return {e->id, Pid(e->processId), Pid(k::PsGetCurrentThreadId()), e->flags};
}

TavsenDiagProcess CurrentProcess() {
  return {Pid(k::PsGetCurrentProcessId()), nullptr};
}

void TavsenAddPendingRequest(TavsenDelivery* d) {
  TavsenEndpoint* e = d->current;
  k::FltAcquirePushLockExclusive(&e->pendingLock);
  k::InsertTailList(&e->pending, &d->link);
  ++e->pendingCount;
  k::FltReleasePushLock(&e->pendingLock);
}

void TavsenRemovePendingRequest(TavsenDelivery* d) {
  TavsenEndpoint* e = d->current;
  // A command impersonating the requester holds the request until it is done.
  k::ExWaitForRundownProtectionRelease(&d->rundown);
  k::FltAcquirePushLockExclusive(&e->pendingLock);
  k::RemoveEntryList(&d->link);
  d->link.Flink = d->link.Blink = nullptr;
  --e->pendingCount;
  k::FltReleasePushLock(&e->pendingLock);
  k::ExRundownCompleted(&d->rundown);
}

void TavsenResetRequestForNextEndpoint(TavsenDelivery* d) {
  d->previous = d->current;
  d->current = nullptr;
  d->flags &= kDeliveryCacheableAnswer;
  d->reply = 0;
  k::ExReInitializeRundownProtection(&d->rundown);
}

// The request to the current endpoint; the outcome stays in the delivery.
void TavsenSendMessage(TavsenDelivery* d) {
  TavsenEndpoint* e = d->current;
  d->reply = 0;
  ULONG replyLength = sizeof d->reply;
  k::LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(e->timeout) * 10000;
  k::InterlockedIncrement(&e->stats.sends);
  TavsenAddPendingRequest(d);
  d->status = k::FltSendMessage(TavsenPortsFilter(), &e->clientPort, d->request, d->size, &d->reply,
                                &replyLength, &timeout);
  TavsenRemovePendingRequest(d);
  if (d->status >= 0 && d->status != STATUS_TIMEOUT && replyLength < sizeof d->reply) {
    d->status = STATUS_INFO_LENGTH_MISMATCH;
  }
}

// The delivery flags and the endpoint's counts from the send status.
NTSTATUS TavsenClassifySendStatus(TavsenDelivery* d) {
  TavsenEndpoint* e = d->current;
  if (d->status == STATUS_PORT_DISCONNECTED || d->status == STATUS_CANCELLED) {
    d->flags |= kDeliveryDisconnected;
    k::InterlockedIncrement(&e->stats.disconnects);
  } else if (d->status == STATUS_SUCCESS) {
    d->flags |= kDeliveryCompleted;
  } else if (d->status == STATUS_TIMEOUT) {
    d->flags |= kDeliveryTimedOut;
    k::InterlockedIncrement(&e->stats.timeouts);
  }
  if (d->flags & (kDeliveryTimedOut | kDeliveryDisconnected)) {
    TavsenWriteVerdictNotAnsweredEvent(CurrentProcess(), DeliveryDiagValues(e), e->guid, d->status);
  }
  return d->status;
}

NTSTATUS TavsenCheckReply(TavsenDelivery* d, TavsenVerdictState* state) {
  TavsenEndpoint* e = d->current;
  const NTSTATUS status = d->status;
  if (status >= 0 && status != STATUS_TIMEOUT) {
    k::InterlockedIncrement(&e->stats.replies);
    if (TavsenIsValidVerdict(d->reply)) {
      state->verdict = d->reply;
      return status;
    }
    k::InterlockedIncrement(&e->stats.badReplies);
    TavsenWriteInvalidVerdictEvent(CurrentProcess(), DeliveryDiagValues(e), e->guid, d->reply);
    return STATUS_INVALID_PARAMETER;
  }
  if (status == STATUS_CANCELLED || status == STATUS_PORT_DISCONNECTED) {
    TavsenUpdateFlags32(&e->flags, kEndpointFailed, 0);
  }
  k::InterlockedIncrement(&e->stats.failedSends);
  return status;
}

void TavsenCountVerdict(TavsenEndpoint* e, ULONG verdict) {
  const bool cached = verdict & TAVSEN_VERDICT_CACHEABLE;
  if (verdict & TAVSEN_VERDICT_DENY) {
    k::InterlockedIncrement(cached ? &e->stats.denyCached : &e->stats.deny);
  } else {
    k::InterlockedIncrement(cached ? &e->stats.allowCached : &e->stats.allow);
  }
}

template <class AssembleFn>
bool Ask(ULONG kind, TavsenVerdictState* state, AssembleFn assemble) {
  state->flags = 0;
  state->verdict = 0;
  const bool anyEndpoint = TavsenGetKindEndpointCounts(kind, &state->counts);
  const bool provisional = TavsenCheckCachedVerdict(state);
  if ((state->flags & kVerdictFromCache) && !(state->flags & kVerdictCachedOverride)) {
    return provisional;
  }
  // Nobody to ask: nothing is allocated and the operation proceeds.
  if (!anyEndpoint) return provisional;
  uint8_t* request = nullptr;
  if (!NT_SUCCESS(assemble(&request))) return provisional;
  TavsenDelivery delivery;
  bool result = provisional;
  if (NT_SUCCESS(TavsenInitRequest(&delivery, 1u << kind, request))) {
    TavsenSendRequestToClients(&delivery, state);
    result = TavsenApplyVerdict(state, kind);
  }
  TavsenFreeRequest(request);
  return result;
}

}  // namespace

// ---- The per-stream cache ----

void TavsenClearVerdictCache(TavsenStreamContext* context) {
  for (TavsenVerdictSlot& slot : context->verdicts) {
    k::FltAcquirePushLockExclusive(&slot.lock);
    __atomic_exchange_n(&slot.verdict, 0u, __ATOMIC_SEQ_CST);
    __atomic_exchange_n(&slot.generation, 0u, __ATOMIC_SEQ_CST);
    k::FltReleasePushLock(&slot.lock);
  }
}

void TavsenReadVerdictCache(TavsenVerdictState* state) {
  if (state->counts.cacheable == 0) {
    state->flags |= kVerdictNoCacheableEndpoint;
    return;
  }
  TavsenVerdictSlot* slot = state->slot;
  if (!slot) {
    state->flags |= kVerdictSlotEmpty;
    return;
  }
  k::FltAcquirePushLockShared(&slot->lock);
  const ULONG verdict = slot->verdict;
  if (!(verdict & (TAVSEN_VERDICT_ALLOW | TAVSEN_VERDICT_DENY))) {
    state->flags |= kVerdictSlotEmpty;
  } else if (slot->generation == state->counts.revision) {
    state->flags |= kVerdictFromCache;
    state->verdict = verdict;
    if (state->counts.nonCacheable != 0 && !(verdict & TAVSEN_VERDICT_DENY)) {
      state->flags |= kVerdictCachedOverride;
    }
  } else {
    state->flags |= kVerdictSlotStale;
  }
  k::FltReleasePushLock(&slot->lock);
}

bool TavsenCheckCachedVerdict(TavsenVerdictState* state) {
  TavsenReadVerdictCache(state);
  if (state->verdict == 0 || (state->flags & kVerdictCachedOverride)) return true;
  if (state->verdict & TAVSEN_VERDICT_DENY) {
    state->flags |= kVerdictDenied;
    return false;
  }
  state->flags |= kVerdictAllowed;
  return true;
}

bool TavsenStoreVerdict(TavsenVerdictState* state, ULONG kind) {
  if (!state->slot || state->counts.revision != TavsenKindRevision(kind)) return false;
  TavsenVerdictSlot* slot = state->slot;
  k::FltAcquirePushLockExclusive(&slot->lock);
  __atomic_exchange_n(&slot->generation, state->counts.revision, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&slot->verdict, state->verdict & (TAVSEN_VERDICT_ALLOW | TAVSEN_VERDICT_DENY),
                      __ATOMIC_SEQ_CST);
  k::FltReleasePushLock(&slot->lock);
  return true;
}

bool TavsenApplyVerdict(TavsenVerdictState* state, ULONG kind) {
  if (state->verdict & TAVSEN_VERDICT_CACHEABLE) TavsenStoreVerdict(state, kind);
  if (!(state->verdict & TAVSEN_VERDICT_DENY)) {
    if (state->verdict & TAVSEN_VERDICT_ALLOW) state->flags |= kVerdictAllowed;
    return true;
  }
  state->flags |= kVerdictDenied;
  return false;
}

NTSTATUS TavsenCmdInvalidateFileVerdictCache(const void* payload, ULONG payloadLength) {
  ULONG mask;
  ULONG64 handle;
  if (k::IoIs32bitProcess(nullptr)) {
    uint8_t input[12];
    const NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
    if (!NT_SUCCESS(status)) return status;
    mask = Get32(input);
    // A 32-bit handle value widens with its sign, as the kernel takes it.
    handle = static_cast<ULONG64>(static_cast<int64_t>(static_cast<int32_t>(Get32(input + 4))));
  } else {
    uint8_t input[24];
    const NTSTATUS status = TavsenCopyCommandInput(payload, payloadLength, input, sizeof input);
    if (!NT_SUCCESS(status)) return status;
    mask = Get32(input);
    handle = Get64(input + 8);
  }
  return TavsenInvalidateFileVerdictCache(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                                          mask);
}

NTSTATUS TavsenInvalidateFileVerdictCache(HANDLE file, ULONG kindMask) {
  const auto value = static_cast<ULONG64>(reinterpret_cast<uintptr_t>(file));
  const bool kernelRange = (value & 0xFFFFFFFF80000000ull) == 0xFFFFFFFF80000000ull;
  if (value == 0 || value == ~0ull || (kernelRange && value != ~1ull)) {
    return STATUS_INVALID_PARAMETER_1;
  }
  if (kindMask == 0 || kindMask > 7) return STATUS_INVALID_PARAMETER_2;
  PVOID object = nullptr;
  NTSTATUS status =
      k::ObReferenceObjectByHandle(file, 0, k::IoFileObjectType, k::UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  auto* fileObject = static_cast<k::PFILE_OBJECT>(object);
  k::PFLT_INSTANCE instance = nullptr;
  k::PFLT_CONTEXT context = nullptr;
  if (!k::FltSupportsStreamContexts(fileObject)) {
    status = STATUS_NOT_SUPPORTED;
  } else {
    status = TavsenGetVolumeInstance(TavsenPortsFilter(), fileObject, &instance);
    if (NT_SUCCESS(status)) status = k::FltGetStreamContext(instance, fileObject, &context);
    if (NT_SUCCESS(status)) TavsenClearVerdictCache(static_cast<TavsenStreamContext*>(context));
  }
  if (context) k::FltReleaseContext(context);
  if (instance) k::FltObjectDereference(instance);
  k::ObDereferenceObject(object);
  return status;
}

// ---- Delivery ----

bool TavsenIsValidVerdict(ULONG verdict) {
  return verdict == TAVSEN_VERDICT_ALLOW || verdict == TAVSEN_VERDICT_DENY ||
         verdict == (TAVSEN_VERDICT_CACHEABLE | TAVSEN_VERDICT_ALLOW) ||
         verdict == (TAVSEN_VERDICT_CACHEABLE | TAVSEN_VERDICT_DENY);
}

NTSTATUS TavsenInitRequest(TavsenDelivery* d, ULONG kindMask, uint8_t* request) {
  if (kindMask != 0x1 && kindMask != 0x2 && kindMask != 0x4) return STATUS_INVALID_PARAMETER;
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  new (&d->rundown) EX_RUNDOWN_REF();
  k::ExInitializeRundownProtection(&d->rundown);
  d->kindMask = kindMask;
  d->request = request;
  d->body = request + kRequestHeaderSize;
  d->size = Get32(request + 4);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenSendRequestToClient(TavsenDelivery* d, TavsenVerdictState* state) {
  TavsenEndpoint* e = d->current;
  d->flags |= kDeliverySending;
  k::InterlockedIncrement(&e->stats.inFlight);
  TavsenSendMessage(d);
  TavsenClassifySendStatus(d);
  const NTSTATUS result = TavsenCheckReply(d, state);
  if (result >= 0 && result != STATUS_TIMEOUT) {
    // Only an endpoint registered as cacheable may have its answer remembered.
    if ((state->verdict & TAVSEN_VERDICT_CACHEABLE) &&
        !(e->registrationFlags & kRegistrationCacheable)) {
      state->verdict &= ~TAVSEN_VERDICT_CACHEABLE;
    }
    TavsenCountVerdict(e, state->verdict);
  }
  k::InterlockedDecrement(&e->stats.inFlight);
  d->flags &= ~kDeliverySending;
  return result;
}

void TavsenSendRequestToClients(TavsenDelivery* d, TavsenVerdictState* state) {
  if (state->verdict == 0) state->verdict = TAVSEN_VERDICT_NONE;
  const bool restricted = state->flags & kVerdictCachedOverride;
  for (;;) {
    TavsenEndpoint* next = nullptr;
    if (!NT_SUCCESS(TavsenSelectEndpoint(d->previous, d->kindMask, restricted, &next))) break;
    TavsenReleaseEndpoint(d->previous);
    d->previous = nullptr;
    d->current = next;
    Put32(d->body, next->id);
    Put32(d->body + 4, (next->flags & kEndpoint32Bit) ? 0x1 : 0);
    Put64(d->body + 8, __atomic_fetch_add(&next->sequence, 1, __ATOMIC_SEQ_CST));
    const NTSTATUS status = TavsenSendRequestToClient(d, state);
    if (status >= 0 && status != STATUS_TIMEOUT) {
      if (state->verdict & TAVSEN_VERDICT_CACHEABLE) d->flags |= kDeliveryCacheableAnswer;
      if (state->verdict & TAVSEN_VERDICT_DENY) {
        if (!(next->registrationFlags & kRegistrationCacheable)) {
          d->flags &= ~kDeliveryCacheableAnswer;
        }
        break;
      }
    }
    TavsenResetRequestForNextEndpoint(d);
  }
  TavsenReleaseEndpoint(d->previous);
  TavsenReleaseEndpoint(d->current);
  d->previous = d->current = nullptr;
  if ((state->verdict & (TAVSEN_VERDICT_ALLOW | TAVSEN_VERDICT_DENY)) &&
      (d->flags & kDeliveryCacheableAnswer)) {
    state->verdict |= TAVSEN_VERDICT_CACHEABLE;
  }
}

NTSTATUS TavsenFindPendingRequest(TavsenEndpoint* endpoint, ULONG64 sequence,
                                  TavsenDelivery** request) {
  *request = nullptr;
  NTSTATUS status = STATUS_NOT_FOUND;
  k::FltAcquirePushLockShared(&endpoint->pendingLock);
  for (LIST_ENTRY* l = endpoint->pending.Flink; l != &endpoint->pending; l = l->Flink) {
    auto* d = reinterpret_cast<TavsenDelivery*>(reinterpret_cast<char*>(l) -
                                                offsetof(TavsenDelivery, link));
    if (Get64(d->body + 8) != sequence) continue;
    if (Get32(d->body) != endpoint->id) {
      status = STATUS_REQUEST_OF_ANOTHER_ENDPOINT;
    } else if (!k::ExAcquireRundownProtection(&d->rundown)) {
      status = STATUS_FLT_DELETING_OBJECT;
    } else {
      *request = d;
      status = STATUS_SUCCESS;
    }
    break;
  }
  k::FltReleasePushLock(&endpoint->pendingLock);
  return status;
}

// ---- Requests ----

NTSTATUS TavsenAssembleFileOpenRequest(const TavsenFileOpenFacts& f, uint8_t** out) {
  const Item items[] = {
      Text(f.imageName, 64),
      Text(f.commandLine, 80),
      Hash(f.md5, 16, f.processFlags, 96),
      Hash(f.sha256, 32, f.processFlags, 112),
      Text(f.fileName, 128),
      Bytes(f.sid.data, f.sid.length, 148, Ref::kLen16At4),
  };
  const NTSTATUS status =
      Assemble(TAVSEN_REQUEST_KIND_FILE_OPEN, kFileOpenFixedSize, items, std::size(items), out);
  if (!NT_SUCCESS(status)) return status;
  uint8_t* r = *out;
  Put32(r + 48, f.processId);
  Put64(r + 56, f.processUniqueId);
  Put32(r + 144, f.sessionId);
  Put32(r + 160, f.fileFlags);
  Put64(r + 168, f.fileSize);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenAssembleSectionRequest(const TavsenSectionFacts& f, uint8_t** out) {
  const Item items[] = {
      Text(f.imageName, 64),
      Text(f.commandLine, 80),
      Text(f.fileName, 96),
      Bytes(f.sid.data, f.sid.length, 112),
      Hash(f.md5, 16, f.processFlags, 128),
      Hash(f.sha256, 32, f.processFlags, 144),
      Bytes(f.privileges.data, f.privileges.length, 216),
      Text(f.parentImageName, 248),
  };
  const NTSTATUS status =
      Assemble(TAVSEN_REQUEST_KIND_SECTION, kSectionFixedSize, items, std::size(items), out);
  if (!NT_SUCCESS(status)) return status;
  uint8_t* r = *out;
  Put32(r + 48, f.processId);
  Put64(r + 56, f.processUniqueId);
  Put64(r + 192, f.processFlags);
  Put64(r + 200, f.logonSessionId);
  Put32(r + 208, f.sessionId);
  Put32(r + 232, f.parentProcessId);
  Put64(r + 240, f.parentUniqueId);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenAssembleProcessStartRequest(const TavsenProcessStartFacts& f, uint8_t** out) {
  const auto& v = f.versionStrings;
  Item items[] = {
      Text(f.imageName, 64),
      Text(f.commandLine, 80),
      Text(f.currentDirectory, 96),
      Bytes(f.sid.data, f.sid.length, 112),
      Hash(f.md5, 16, f.processFlags, 128),
      Hash(f.sha256, 32, f.processFlags, 144),
      Bytes(f.privileges.data, f.privileges.length, 184, Ref::kLen32At8),
      Text(f.parentImageName, 232),
      Bytes(f.peResult.data, f.peResult.length, 252, Ref::kLen32At4),
      // The data of the version strings goes in this order; their references
      // stand in the resource order.
      Text(v[kVersionCompanyName], 280),
      Text(v[kVersionFileDescription], 296),
      Text(v[kVersionFileVersion], 312),
      Text(v[kVersionOriginalFilename], 376),
      Text(v[kVersionProductName], 392),
      Text(v[kVersionProductVersion], 408),
      Text(v[kVersionInternalName], 328),
      Text(v[kVersionLegalCopyright], 344),
      Text(v[kVersionLegalTrademarks], 360),
  };
  Item& pe = items[8];
  // The PE result goes only when it holds something (its first word is not 0).
  if (pe.bytes < 4 || Get32(static_cast<const uint8_t*>(pe.data)) == 0)
    pe = {nullptr, 0, 252, Ref::kLen32At4};
  ULONG64 others = kProcessStartFixedSize;
  for (const Item& item : items) others += &item == &pe ? 0 : item.bytes;
  if (others + pe.bytes > kMaxRequestSize) pe = {nullptr, 0, 252, Ref::kLen32At4};
  const NTSTATUS status = Assemble(TAVSEN_REQUEST_KIND_PROCESS_START, kProcessStartFixedSize, items,
                                   std::size(items), out);
  if (!NT_SUCCESS(status)) return status;
  uint8_t* r = *out;
  Put32(r + 48, f.processId);
  Put64(r + 56, f.processUniqueId);
  Put64(r + 160, f.processFlags);
  Put64(r + 168, f.logonSessionId);
  Put32(r + 176, f.sessionId);
  Put32(r + 200, f.creatingProcessId);
  Put64(r + 208, f.creatingUniqueId);
  Put32(r + 216, f.parentProcessId);
  Put64(r + 224, f.parentUniqueId);
  Put32(r + 248, f.parentChildCount);
  Put16(r + 264, f.characteristics);
  Put16(r + 266, f.dllCharacteristics);
  Put16(r + 268, f.subsystem);
  Put32(r + 272, f.imageType);
  Put64(r + 424, f.fileVersion);
  Put64(r + 432, f.productVersion);
  return STATUS_SUCCESS;
}

void TavsenFreeRequest(uint8_t* request) {
  TavsenFreeTagged(request, kTagRequest);
}

bool TavsenBuildFileOpenRequest(const TavsenFileOpenFacts& facts, TavsenVerdictState* state) {
  return Ask(TAVSEN_REQUEST_KIND_FILE_OPEN, state,
             [&](uint8_t** r) { return TavsenAssembleFileOpenRequest(facts, r); });
}

bool TavsenBuildSectionRequest(const TavsenSectionFacts& facts, TavsenVerdictState* state) {
  return Ask(TAVSEN_REQUEST_KIND_SECTION, state,
             [&](uint8_t** r) { return TavsenAssembleSectionRequest(facts, r); });
}

bool TavsenBuildProcessStartRequest(const TavsenProcessStartFacts& facts,
                                    TavsenVerdictState* state) {
  return Ask(TAVSEN_REQUEST_KIND_PROCESS_START, state,
             [&](uint8_t** r) { return TavsenAssembleProcessStartRequest(facts, r); });
}

}  // namespace tavsen
