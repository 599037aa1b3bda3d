#include "tavsen/sig_key_store.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/push_lock.h"
#include "platform/kernel/registry.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_verify.h"

namespace tavsen {

extern const uint8_t kTavsenBuiltinRoot[];
extern const ULONG kTavsenBuiltinRootLength;

namespace {

using namespace platform::kernel;

constexpr ULONG kTagKeyRecord = PoolTag("SMAr");
constexpr ULONG kTagCertificate = PoolTag("SMAq");
constexpr ULONG kTagLoadedRoots = PoolTag("SMAs");
constexpr ULONG kTagRevocation = PoolTag("SMAp");
constexpr ULONG kMaxCertificates = 65535;
constexpr size_t kMaxCommandInput = 0x8000000;

struct TavsenSigKeyRecord {
  TavsenSigKeyRecord* next;
  TavsenSigKeyRecord* previous;
  uint8_t* certificate;
  ULONG length;
};

struct KeyStore {
  bool initialised = false;
  bool libraryInUse = false;
  EX_PUSH_LOCK lock;
  std::atomic<SigTrustStore*> verifier{nullptr};
  uint8_t* revocation = nullptr;
  ULONG revocationLength = 0;
  bool revocationOwned = false;
  SigRootInput builtin[1] = {};
  ULONG builtinCount = 0;
  SigRootInput* loaded = nullptr;
  ULONG loadedCount = 0;
  TavsenSigKeyRecord* records = nullptr;  // head of the doubly linked list
};

KeyStore g_store;
const uint8_t* g_testRoot = nullptr;
ULONG g_testRootLength = 0;

void TavsenSigFreeKeyRecords(TavsenSigKeyRecord* head) {
  while (head) {
    TavsenSigKeyRecord* next = head->next;
    ExFreePoolWithTag(head->certificate, kTagCertificate);
    ExFreePoolWithTag(head, kTagKeyRecord);
    head = next;
  }
}

void TavsenSigSetBuiltinRoots() {
  g_store.builtin[0].bytes = g_testRoot ? g_testRoot : kTavsenBuiltinRoot;
  g_store.builtin[0].length = g_testRoot ? g_testRootLength : kTavsenBuiltinRootLength;
  g_store.builtinCount = 1;
}

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

NTSTATUS TavsenSigCheckKeyBlobHeader(const uint8_t* blob, ULONG size, ULONG* count) {
  if (size < 8) return STATUS_INVALID_BUFFER_SIZE;
  const uint32_t n = LoadU32(blob);
  if (n == 0 || n > kMaxCertificates) return STATUS_INVALID_PARAMETER;
  const uint64_t h = 8ull * n + 8;
  if (h >= size) return STATUS_INVALID_BUFFER_SIZE;
  *count = n;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenSigCheckKeyBlobEntry(const TavsenSigKeyBlobEntry& e, ULONG h, ULONG size,
                                    ULONG* total) {
  if (e.length == 0) return STATUS_INVALID_PARAMETER;
  if (e.offset < h) return STATUS_INVALID_PARAMETER;
  if (e.offset >= size) return STATUS_ARRAY_BOUNDS_EXCEEDED;
  if (e.offset > 0xFFFFFFFFu - e.length) return STATUS_INTEGER_OVERFLOW;
  if (e.offset + e.length > size) return STATUS_ARRAY_BOUNDS_EXCEEDED;
  if (*total > 0xFFFFFFFFu - e.length) return STATUS_INTEGER_OVERFLOW;
  *total += e.length;
  return STATUS_SUCCESS;
}

bool SameCertificate(const SigRootInput& root, const uint8_t* bytes, ULONG length) {
  return root.length == length && std::memcmp(root.bytes, bytes, length) == 0;
}

bool TavsenSigKeyIsKnown(const uint8_t* bytes, ULONG length) {
  for (ULONG i = 0; i < g_store.loadedCount; ++i) {
    if (SameCertificate(g_store.loaded[i], bytes, length)) return true;
  }
  for (ULONG i = 0; i < g_store.builtinCount; ++i) {
    if (SameCertificate(g_store.builtin[i], bytes, length)) return true;
  }
  return false;
}

TavsenSigKeyRecord* TavsenSigAllocKeyRecord(const uint8_t* bytes, ULONG length) {
  auto* record = static_cast<TavsenSigKeyRecord*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(TavsenSigKeyRecord), kTagKeyRecord));
  if (!record) return nullptr;
  record->certificate =
      static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, length, kTagCertificate));
  if (!record->certificate) {
    ExFreePoolWithTag(record, kTagKeyRecord);
    return nullptr;
  }
  std::memcpy(record->certificate, bytes, length);
  record->length = length;
  record->next = record->previous = nullptr;
  return record;
}

NTSTATUS TavsenSigBuildVerifier(const SigRootInput* loaded, ULONG loadedCount,
                                SigTrustStore** out) {
  const int rc = SigTrustStoreCreate(g_store.builtin, g_store.builtinCount, loaded, loadedCount,
                                     g_store.revocationLength ? g_store.revocation : nullptr,
                                     g_store.revocationLength, out);
  return rc == kSigOk ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// Installs the new verifier (or none) and releases the previous one; contexts
// taken from it keep its root set alive.
void TavsenSigSwapVerifier(SigTrustStore* next) {
  SigTrustStore* previous = g_store.verifier.exchange(next);
  if (previous) SigObjectRelease(previous);
}

void TavsenSigPublishKeyRecords(TavsenSigKeyRecord* pending) {
  while (pending) {
    TavsenSigKeyRecord* next = pending->next;
    pending->previous = nullptr;
    pending->next = g_store.records;
    if (g_store.records) g_store.records->previous = pending;
    g_store.records = pending;
    pending = next;
  }
}

void TavsenSigSetLoadedRoots(SigRootInput* roots, ULONG count) {
  if (g_store.loaded) ExFreePoolWithTag(g_store.loaded, kTagLoadedRoots);
  g_store.loaded = roots;
  g_store.loadedCount = count;
}

void DropRevocationData() {
  if (g_store.revocationOwned && g_store.revocation) {
    ExFreePoolWithTag(g_store.revocation, kTagRevocation);
  }
  g_store.revocation = nullptr;
  g_store.revocationLength = 0;
  g_store.revocationOwned = false;
}

NTSTATUS TavsenSigParseKeyBlob(const uint8_t* blob, ULONG size, TavsenSigKeyRecord** pending,
                               ULONG* newCount) {
  ULONG count = 0;
  NTSTATUS status = TavsenSigCheckKeyBlobHeader(blob, size, &count);
  if (status != STATUS_SUCCESS) return status;
  const ULONG h = 8 * count + 8;
  ULONG total = h;
  for (ULONG i = 0; i < count; ++i) {
    const TavsenSigKeyBlobEntry e{LoadU32(blob + 8 + 8 * i), LoadU32(blob + 12 + 8 * i)};
    status = TavsenSigCheckKeyBlobEntry(e, h, size, &total);
    if (status != STATUS_SUCCESS) return status;
  }
  if (total > size) return STATUS_INVALID_BUFFER_SIZE;
  TavsenSigKeyRecord* head = nullptr;
  TavsenSigKeyRecord* tail = nullptr;
  ULONG added = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG length = LoadU32(blob + 8 + 8 * i);
    const uint8_t* bytes = blob + LoadU32(blob + 12 + 8 * i);
    if (TavsenSigKeyIsKnown(bytes, length)) continue;
    TavsenSigKeyRecord* record = TavsenSigAllocKeyRecord(bytes, length);
    if (!record) {
      TavsenSigFreeKeyRecords(head);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (tail) {
      tail->next = record;
      record->previous = tail;
    } else {
      head = record;
    }
    tail = record;
    ++added;
  }
  *pending = head;
  *newCount = added;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TavsenSigKeyStoreLoad(const void* blob, ULONG size) {
  if (!g_store.initialised) return STATUS_INVALID_DEVICE_STATE;
  if (!blob) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&g_store.lock);
  TavsenSigKeyRecord* pending = nullptr;
  ULONG added = 0;
  SigRootInput* roots = nullptr;
  NTSTATUS status =
      TavsenSigParseKeyBlob(static_cast<const uint8_t*>(blob), size, &pending, &added);
  if (status == STATUS_SUCCESS && added == 0) status = STATUS_NO_MORE_ENTRIES;
  if (status == STATUS_SUCCESS) {
    const ULONG count = g_store.loadedCount + added;
    roots = static_cast<SigRootInput*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(SigRootInput) * count, kTagLoadedRoots));
    if (!roots) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      for (ULONG i = 0; i < g_store.loadedCount; ++i) roots[i] = g_store.loaded[i];
      ULONG i = g_store.loadedCount;
      for (TavsenSigKeyRecord* r = pending; r; r = r->next)
        roots[i++] = {r->certificate, r->length};
      SigTrustStore* verifier = nullptr;
      status = TavsenSigBuildVerifier(roots, count, &verifier);
      if (status == STATUS_SUCCESS) {
        TavsenSigSwapVerifier(verifier);
        TavsenSigPublishKeyRecords(pending);
        pending = nullptr;
        TavsenSigSetLoadedRoots(roots, count);
        roots = nullptr;
      }
    }
  }
  FltReleasePushLock(&g_store.lock);
  TavsenSigFreeKeyRecords(pending);
  if (roots) ExFreePoolWithTag(roots, kTagLoadedRoots);
  return status;
}

NTSTATUS TavsenSigKeyStoreClear() {
  if (!g_store.initialised) return STATUS_INVALID_DEVICE_STATE;
  FltAcquirePushLockExclusive(&g_store.lock);
  TavsenSigSetLoadedRoots(nullptr, 0);
  TavsenSigFreeKeyRecords(g_store.records);
  g_store.records = nullptr;
  SigTrustStore* verifier = nullptr;
  const NTSTATUS status = TavsenSigBuildVerifier(nullptr, 0, &verifier);
  // When the rebuild fails the old verifier must not stay: it still trusts the
  // roots the service just withdrew. Without a verifier every check fails.
  TavsenSigSwapVerifier(status == STATUS_SUCCESS ? verifier : nullptr);
  FltReleasePushLock(&g_store.lock);
  return status;
}

NTSTATUS TavsenSigRebuildVerifier() {
  if (!g_store.initialised) return STATUS_INVALID_DEVICE_STATE;
  FltAcquirePushLockExclusive(&g_store.lock);
  SigTrustStore* verifier = nullptr;
  const NTSTATUS status = TavsenSigBuildVerifier(g_store.loaded, g_store.loadedCount, &verifier);
  if (status == STATUS_SUCCESS) TavsenSigSwapVerifier(verifier);
  FltReleasePushLock(&g_store.lock);
  return status;
}

NTSTATUS TavsenSigVerifyBuffer(const void* data, uint64_t size) {
  SigResult result{};
  SigVerificationContext* context = nullptr;
  if (!g_store.initialised) return STATUS_INVALID_DEVICE_STATE;
  FltAcquirePushLockShared(&g_store.lock);
  SigTrustStore* verifier = g_store.verifier.load();
  const int created = verifier ? SigContextCreate(verifier, &context) : kSigInternal;
  FltReleasePushLock(&g_store.lock);
  if (created != kSigOk) return STATUS_INVALID_DEVICE_STATE;
  const ByteView usage = OidDriverUsage();
  const int rc = SigVerifyAttached(context, static_cast<const uint8_t*>(data), size, usage.data,
                                   usage.length, &result);
  SigObjectRelease(context);
  if (rc == kSigNoValidSignature) return STATUS_INVALID_IMAGE_HASH;
  if (rc < 0) return STATUS_FAIL_CHECK;
  return (result.status & kSigStatusValid) ? STATUS_SUCCESS : STATUS_INVALID_IMAGE_HASH;
}

void TavsenSigSetRevocationData(uint8_t* buffer, ULONG length, bool owned) {
  FltAcquirePushLockExclusive(&g_store.lock);
  DropRevocationData();
  g_store.revocation = buffer;
  g_store.revocationLength = length;
  g_store.revocationOwned = owned;
  FltReleasePushLock(&g_store.lock);
}

NTSTATUS TavsenSigReadRevocationData(const std::wstring& keyPath, uint8_t** buffer, ULONG* length) {
  if (!buffer || !length) return STATUS_INVALID_PARAMETER;
  KernelKeyHandle key = 0;
  NTSTATUS status =
      ZwOpenKey(&key, KEY_QUERY_VALUE, keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
  if (status != STATUS_SUCCESS) return status;
  ULONG type = 0;
  std::vector<uint8_t> data;
  status = ZwQueryValueKey(key, L"CRL", &type, &data);
  ZwClose(key);
  if (status != STATUS_SUCCESS) return status;
  if (type != REG_BINARY) return STATUS_OBJECT_TYPE_MISMATCH;
  if (data.empty()) return STATUS_INVALID_BUFFER_SIZE;
  if (data.size() > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
  auto* copy = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, data.size(), kTagRevocation));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, data.data(), data.size());
  *buffer = copy;
  *length = static_cast<ULONG>(data.size());
  return STATUS_SUCCESS;
}

NTSTATUS TavsenSigKeyStoreInit(const std::wstring& keyPath) {
  if (g_store.initialised) return STATUS_INVALID_DEVICE_STATE;
  FltInitializePushLock(&g_store.lock);
  g_store.records = nullptr;
  g_store.initialised = true;
  if (SigLibInit() != kSigOk) return STATUS_FLT_NOT_INITIALIZED;
  g_store.libraryInUse = true;
  TavsenSigSetBuiltinRoots();
  TavsenSigSetRevocationData(nullptr, 0, false);
  uint8_t* data = nullptr;
  ULONG length = 0;
  if (TavsenSigReadRevocationData(keyPath, &data, &length) == STATUS_SUCCESS) {
    TavsenSigSetRevocationData(data, length, true);
  }
  return TavsenSigRebuildVerifier();
}

void TavsenSigKeyStoreUninit() {
  if (!g_store.initialised) return;
  TavsenSigSwapVerifier(nullptr);
  if (g_store.libraryInUse) SigLibUninit();
  g_store.libraryInUse = false;
  DropRevocationData();
  TavsenSigSetLoadedRoots(nullptr, 0);
  TavsenSigFreeKeyRecords(g_store.records);
  g_store.records = nullptr;
  FltDeletePushLock(&g_store.lock);
  g_store.initialised = false;
}

NTSTATUS TavsenSigHandleLoadKeysCommand(const void* input, size_t inputLength) {
  if (!input || inputLength <= 16 || inputLength > kMaxCommandInput)
    return STATUS_INVALID_PARAMETER;
  auto* copy =
      static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, inputLength, kTagCertificate));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, input, inputLength);
  const NTSTATUS status = TavsenSigKeyStoreLoad(copy, static_cast<ULONG>(inputLength));
  ExFreePoolWithTag(copy, kTagCertificate);
  return status;
}

NTSTATUS TavsenSigHandleClearKeysCommand() {
  return TavsenSigKeyStoreClear();
}

void TavsenSigSetBuiltinRootForTesting(const uint8_t* bytes, ULONG length) {
  g_testRoot = bytes;
  g_testRootLength = bytes ? length : 0;
  if (g_store.initialised) TavsenSigSetBuiltinRoots();
}

ULONG TavsenSigLoadedRootCountForTesting() {
  return g_store.loadedCount;
}

}  // namespace tavsen
