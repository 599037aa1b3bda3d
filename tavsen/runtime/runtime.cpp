#include "tavsen/runtime/runtime.h"

#include <array>
#include <atomic>
#include <cstring>

#include "platform/kernel/runtime.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG kDriverTags[] = {
    PoolTag("SMA0"), PoolTag("SMA1"), PoolTag("SMA2"), PoolTag("SMA3"), PoolTag("SMA6"),
    PoolTag("SMA7"), PoolTag("SMA8"), PoolTag("SMA9"), PoolTag("SMAf"), PoolTag("SMAb"),
    PoolTag("SMAc"), PoolTag("SMAd"), PoolTag("SMAe"), PoolTag("SMAn"), PoolTag("SMAg"),
    PoolTag("SMAh"), PoolTag("SMAi"), PoolTag("SMAj"), PoolTag("SMAk"), PoolTag("SMAl"),
    PoolTag("SMAm"), PoolTag("SMAo"), PoolTag("SMAp"), PoolTag("SMAq"), PoolTag("SMAr"),
    PoolTag("SMAs"), PoolTag("SMAv"), PoolTag("SME0"), PoolTag("SME1"), PoolTag("SME2"),
    PoolTag("SMH2"), PoolTag("SMH3"), PoolTag("SMH6"), PoolTag("SMH7"), PoolTag("SMH8"),
    PoolTag("SMHE"), PoolTag("SMHF"), PoolTag("SMHg"), PoolTag("SMHw"), PoolTag("SMHx"),
    PoolTag("SMHa"), PoolTag("SMHb"), PoolTag("SMHc"), PoolTag("SMHd"), PoolTag("SMHe"),
    PoolTag("SMHi"), PoolTag("SMHj"), PoolTag("SMHl"), PoolTag("SMHh"), PoolTag("SMHI"),
    PoolTag("SMHo"), PoolTag("SMHH"), PoolTag("SMHm"), PoolTag("SMHf")};

std::atomic<ULONG> g_gateWaits{0};
volatile LONG g_cryptoLibrary = 0;
std::atomic<k::PSID> g_productServiceSid{nullptr};

char16_t Upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  return c;
}

USHORT Chars(PCUNICODE_STRING s) {
  return s->Length / sizeof(char16_t);
}

}  // namespace

const ULONG* TavsenDriverTags(size_t* count) {
  *count = std::size(kDriverTags);
  return kDriverTags;
}

void TavsenBugCheck(ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  k::KeBugCheckEx(kTavsenRuntimeBugCheck, p1, p2, p3, p4);
}

void* TavsenAllocateTagged(size_t size, POOL_TYPE type, ULONG tag) {
  return k::ExAllocatePoolWithTag(type, size, tag);
}

void TavsenFreeTagged(void* pointer, ULONG tag) {
  if (pointer) k::ExFreePoolWithTag(pointer, tag);
}

// ---- Strings ----

NTSTATUS TavsenAllocateStringBlock(USHORT capacity, POOL_TYPE type, ULONG tag,
                                   PUNICODE_STRING* out) {
  *out = nullptr;
  auto* block = static_cast<PUNICODE_STRING>(
      TavsenAllocateTagged(sizeof(UNICODE_STRING) + capacity, type, tag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  block->Length = 0;
  block->MaximumLength = capacity;
  block->Buffer = reinterpret_cast<char16_t*>(block + 1);
  *out = block;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenDuplicateString(PCUNICODE_STRING source, POOL_TYPE type, ULONG tag,
                               PUNICODE_STRING* out) {
  *out = nullptr;
  if (!source || source->Length == 0 || !source->Buffer) return STATUS_OBJECT_NAME_INVALID;
  NTSTATUS status = TavsenAllocateStringBlock(source->Length, type, tag, out);
  if (status != STATUS_SUCCESS) return status;
  std::memcpy((*out)->Buffer, source->Buffer, source->Length);
  (*out)->Length = source->Length;
  return STATUS_SUCCESS;
}

void TavsenFreeStringBlock(PUNICODE_STRING block, ULONG tag) {
  TavsenFreeTagged(block, tag);
}

NTSTATUS TavsenAllocateRefString(USHORT capacity, POOL_TYPE type, ULONG tag,
                                 TavsenRefString** out) {
  *out = nullptr;
  auto* block = static_cast<TavsenRefString*>(
      TavsenAllocateTagged(sizeof(TavsenRefString) + capacity, type, tag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  block->string.Length = 0;
  block->string.MaximumLength = capacity;
  block->string.Buffer = reinterpret_cast<char16_t*>(block + 1);
  block->references = 1;
  block->tag = tag;
  *out = block;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenDuplicateRefString(PCUNICODE_STRING source, POOL_TYPE type, ULONG tag,
                                  TavsenRefString** out) {
  *out = nullptr;
  if (!source || source->Length == 0 || !source->Buffer) return STATUS_OBJECT_NAME_INVALID;
  NTSTATUS status = TavsenAllocateRefString(source->Length, type, tag, out);
  if (status != STATUS_SUCCESS) return status;
  std::memcpy((*out)->string.Buffer, source->Buffer, source->Length);
  (*out)->string.Length = source->Length;
  return STATUS_SUCCESS;
}

void TavsenReferenceRefString(TavsenRefString* string) {
  LONG seen = string->references;
  for (;;) {
    if (seen == 0 || static_cast<ULONG>(seen) == 0xFFFFFFFFu) {
      TavsenBugCheck(reinterpret_cast<ULONG_PTR>(string));
    }
    LONG previous = k::InterlockedCompareExchange(&string->references, seen + 1, seen);
    if (previous == seen) return;
    seen = previous;
  }
}

void TavsenReleaseRefString(TavsenRefString* string) {
  LONG seen = string->references;
  for (;;) {
    if (seen == 0) TavsenBugCheck(reinterpret_cast<ULONG_PTR>(string));
    LONG previous = k::InterlockedCompareExchange(&string->references, seen - 1, seen);
    if (previous == seen) break;
    seen = previous;
  }
  if (seen == 1) TavsenFreeTagged(string, string->tag);
}

NTSTATUS TavsenConcatStrings(PCUNICODE_STRING first, PCUNICODE_STRING second, POOL_TYPE type,
                             ULONG tag, bool terminatorRoom, UNICODE_STRING* out) {
  *out = UNICODE_STRING{};
  uint32_t sum = uint32_t{first->Length} + second->Length;
  if (sum > 0xFFFF) return STATUS_INTEGER_OVERFLOW;
  uint32_t capacity = sum + (terminatorRoom ? 2 : 0);
  if (capacity > 0xFFFF) return STATUS_INTEGER_OVERFLOW;
  auto* buffer = static_cast<char16_t*>(TavsenAllocateTagged(capacity, type, tag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (first->Length) std::memcpy(buffer, first->Buffer, first->Length);
  if (second->Length) {
    std::memcpy(reinterpret_cast<char*>(buffer) + first->Length, second->Buffer, second->Length);
  }
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(sum);
  out->MaximumLength = static_cast<USHORT>(capacity);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCopyString(PCUNICODE_STRING source, ULONG tag, UNICODE_STRING* out) {
  *out = UNICODE_STRING{};
  if (!source || source->Length == 0 || !source->Buffer) return STATUS_OBJECT_NAME_INVALID;
  auto* buffer = static_cast<char16_t*>(TavsenAllocateTagged(source->Length, k::PagedPool, tag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, source->Buffer, source->Length);
  out->Buffer = buffer;
  out->Length = out->MaximumLength = source->Length;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenCopyStringBlock(PCUNICODE_STRING source, ULONG tag, PUNICODE_STRING* out) {
  return TavsenDuplicateString(source, k::PagedPool, tag, out);
}

void TavsenFreeStringBuffer(UNICODE_STRING* string, ULONG tag) {
  TavsenFreeTagged(string->Buffer, tag);
  *string = UNICODE_STRING{};
}

NTSTATUS TavsenStripQuotes(UNICODE_STRING* string) {
  USHORT n = Chars(string);
  if (n < 2) return STATUS_OBJECT_PATH_INVALID;
  bool open = string->Buffer[0] == u'"';
  bool close = string->Buffer[n - 1] == u'"';
  if (!open && !close) return STATUS_SUCCESS;
  if (open != close) return STATUS_OBJECT_PATH_INVALID;
  // Keep a terminated text terminated: the closing quote becomes the NUL.
  bool terminated =
      string->MaximumLength >= string->Length + sizeof(char16_t) && string->Buffer[n] == u'\0';
  if (terminated) string->Buffer[n - 1] = u'\0';
  string->Buffer += 1;
  string->Length = static_cast<USHORT>(string->Length - 2 * sizeof(char16_t));
  string->MaximumLength = static_cast<USHORT>(string->MaximumLength - 2 * sizeof(char16_t));
  return STATUS_SUCCESS;
}

NTSTATUS TavsenPrefixBefore(PCUNICODE_STRING string, char16_t character, bool include,
                            UNICODE_STRING* out) {
  *out = UNICODE_STRING{};
  USHORT n = Chars(string);
  for (USHORT i = 0; i < n; ++i) {
    if (string->Buffer[i] != character) continue;
    out->Buffer = string->Buffer;
    out->Length = static_cast<USHORT>((i + (include ? 1 : 0)) * sizeof(char16_t));
    out->MaximumLength = out->Length;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS TavsenSuffixAfter(PCUNICODE_STRING string, char16_t character, bool exclude,
                           UNICODE_STRING* out) {
  *out = UNICODE_STRING{};
  USHORT n = Chars(string);
  for (USHORT i = n; i-- > 0;) {
    if (string->Buffer[i] != character) continue;
    USHORT start = exclude ? static_cast<USHORT>(i + 1) : i;
    out->Buffer = string->Buffer + start;
    out->Length = static_cast<USHORT>((n - start) * sizeof(char16_t));
    out->MaximumLength = out->Length;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS TavsenSkipBytes(UNICODE_STRING* string, USHORT count) {
  if (count > string->Length) return STATUS_INVALID_PARAMETER_1;
  string->Buffer = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(string->Buffer) + count);
  string->Length = static_cast<USHORT>(string->Length - count);
  string->MaximumLength =
      static_cast<USHORT>(string->MaximumLength >= count ? string->MaximumLength - count : 0);
  return STATUS_SUCCESS;
}

bool TavsenEndsWith(PCUNICODE_STRING suffix, PCUNICODE_STRING string, bool caseInsensitive) {
  if (suffix->Length > string->Length) return false;
  USHORT n = Chars(suffix);
  const char16_t* tail = string->Buffer + (Chars(string) - n);
  for (USHORT i = 0; i < n; ++i) {
    char16_t a = suffix->Buffer[i];
    char16_t b = tail[i];
    if (caseInsensitive ? Upcase(a) != Upcase(b) : a != b) return false;
  }
  return true;
}

// ---- Flags ----

ULONG TavsenUpdateFlags32(volatile ULONG* word, ULONG set, ULONG clear) {
  ULONG old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(word, &old, (old | set) & ~clear, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return old;
}

ULONG64 TavsenUpdateFlags64(volatile ULONG64* word, ULONG64 set, ULONG64 clear) {
  ULONG64 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(word, &old, (old | set) & ~clear, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return old;
}

// ---- Completion gate ----

namespace {

struct GateWaiter {
  void* previous;
  k::KEVENT event;
};

void* const kSignalled = reinterpret_cast<void*>(1);

}  // namespace

void TavsenSignalGate(TavsenGate* gate) {
  void* old = k::InterlockedExchangePointer(&gate->word, kSignalled);
  if (old == nullptr || old == kSignalled) return;
  // Read the next link before waking a waiter: its record lives on its stack.
  for (auto* waiter = static_cast<GateWaiter*>(old); waiter;) {
    auto* next = static_cast<GateWaiter*>(waiter->previous);
    k::KeSetEvent(&waiter->event, 0, k::FALSE);
    waiter = next;
  }
}

void TavsenWaitGate(TavsenGate* gate) {
  void* seen = __atomic_load_n(&gate->word, __ATOMIC_SEQ_CST);
  if (seen == kSignalled) return;
  GateWaiter waiter;
  k::KeInitializeEvent(&waiter.event, k::NotificationEvent, k::FALSE);
  for (;;) {
    waiter.previous = seen;
    void* previous = k::InterlockedCompareExchangePointer(&gate->word, &waiter, seen);
    if (previous == seen) break;
    if (previous == kSignalled) return;
    seen = previous;
  }
  g_gateWaits.fetch_add(1);
  k::KeWaitForSingleObject(&waiter.event, k::Executive, k::KernelMode, k::FALSE, nullptr);
}

ULONG TavsenGateWaitCount() {
  return g_gateWaits.load();
}

// ---- CRC-32C ----

namespace {

constexpr ULONG kCastagnoli = 0x82F63B78u;

constexpr std::array<std::array<ULONG, 256>, 8> MakeTables() {
  std::array<std::array<ULONG, 256>, 8> t{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kCastagnoli : c >> 1;
    t[0][i] = c;
  }
  for (ULONG i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

inline ULONG Step8(ULONG crc, const uint8_t* p) {
  uint32_t lo;
  uint32_t hi;
  std::memcpy(&lo, p, 4);
  std::memcpy(&hi, p + 4, 4);
  lo ^= crc;
  return kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
         kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
         kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
}

}  // namespace

ULONG TavsenCrc32cBytewise(const void* data, size_t length, ULONG seed) {
  ULONG crc = ~seed;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTables[0][(crc ^ p[i]) & 0xFF];
  return ~crc;
}

ULONG64 TavsenCrc32c(const void* data, size_t length, ULONG seed) {
  ULONG crc = ~seed;
  const auto* p = static_cast<const uint8_t*>(data);
  while (length && (reinterpret_cast<uintptr_t>(p) & 7)) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    --length;
  }
  while (length >= 32) {
    crc = Step8(crc, p);
    crc = Step8(crc, p + 8);
    crc = Step8(crc, p + 16);
    crc = Step8(crc, p + 24);
    p += 32;
    length -= 32;
  }
  while (length--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

// ---- Crypto library reference ----

int TavsenAcquireCryptoLibrary() {
  LONG seen = g_cryptoLibrary;
  for (;;) {
    if (seen > 1'000'000'000) return -2;
    LONG previous = k::InterlockedCompareExchange(&g_cryptoLibrary, seen + 1, seen);
    if (previous == seen) return 0;
    seen = previous;
  }
}

int TavsenReleaseCryptoLibrary() {
  LONG seen = g_cryptoLibrary;
  for (;;) {
    if (seen < 1) return -2;
    LONG previous = k::InterlockedCompareExchange(&g_cryptoLibrary, seen - 1, seen);
    if (previous == seen) return 0;
    seen = previous;
  }
}

ULONG TavsenCryptoLibraryCount() {
  return static_cast<ULONG>(g_cryptoLibrary);
}

// ---- Security descriptor ----

void TavsenSetProductServiceSid(k::PSID sid) {
  g_productServiceSid.store(sid);
}
k::PSID TavsenProductServiceSid() {
  return g_productServiceSid.load();
}

NTSTATUS TavsenBuildObjectSecurity(ACCESS_MASK access, bool includeLocalService,
                                   k::SECURITY_DESCRIPTOR** out) {
  *out = nullptr;
  k::PSID service = TavsenProductServiceSid();
  if (!service) return STATUS_INVALID_SID;
  // LocalSystem S-1-5-18 and LocalService S-1-5-19.
  alignas(4) uint8_t localSystem[12];
  alignas(4) uint8_t localService[12];
  k::SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  k::RtlInitializeSid(localSystem, &nt, 1);
  *k::RtlSubAuthoritySid(localSystem, 0) = 18;
  k::RtlInitializeSid(localService, &nt, 1);
  *k::RtlSubAuthoritySid(localService, 0) = 19;

  ULONG serviceLength = k::RtlLengthSid(service);
  ULONG aclSize = 24 + k::RtlLengthSid(localSystem) + serviceLength;
  if (includeLocalService) aclSize += 8 + k::RtlLengthSid(localService);
  // The descriptor, then the ACL, then the owner's copy so the block stands alone.
  size_t descriptorSize = (sizeof(k::SECURITY_DESCRIPTOR) + 7) & ~size_t{7};
  size_t total = descriptorSize + aclSize + serviceLength;
  auto* block =
      static_cast<uint8_t*>(TavsenAllocateTagged(total, k::PagedPool, kTagSecurityDescriptor));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, total);
  auto* descriptor = reinterpret_cast<k::SECURITY_DESCRIPTOR*>(block);
  auto* acl = reinterpret_cast<k::PACL>(block + descriptorSize);
  k::PSID owner = block + descriptorSize + aclSize;
  NTSTATUS status = k::RtlCreateSecurityDescriptor(descriptor, 1);
  if (status == STATUS_SUCCESS) status = k::RtlCreateAcl(acl, aclSize, k::ACL_REVISION);
  if (status == STATUS_SUCCESS) {
    status = k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, access, service);
  }
  if (status == STATUS_SUCCESS) {
    status = k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, access, localSystem);
  }
  if (status == STATUS_SUCCESS && includeLocalService) {
    status = k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, access, localService);
  }
  if (status == STATUS_SUCCESS)
    status = k::RtlSetDaclSecurityDescriptor(descriptor, k::TRUE, acl, k::FALSE);
  if (status == STATUS_SUCCESS) status = k::RtlCopySid(serviceLength, owner, service);
  if (status == STATUS_SUCCESS)
    status = k::RtlSetOwnerSecurityDescriptor(descriptor, owner, k::FALSE);
  if (status != STATUS_SUCCESS) {
    TavsenFreeTagged(block, kTagSecurityDescriptor);
    return status;
  }
  *out = descriptor;
  return STATUS_SUCCESS;
}

void TavsenFreeObjectSecurity(k::SECURITY_DESCRIPTOR* descriptor) {
  TavsenFreeTagged(descriptor, kTagSecurityDescriptor);
}

namespace {
std::atomic<ULONG> g_parameterFlags{0};
}  // namespace

ULONG TavsenParameterFlags() {
  return g_parameterFlags.load();
}

void TavsenSetParameterFlags(ULONG flags) {
  g_parameterFlags.store(flags);
}

}  // namespace tavsen
