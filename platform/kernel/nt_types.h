#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

// The kernel's own types as the sensor driver names them. Text is UTF-16
// (char16_t), as the kernel keeps it. Routines that exist only in this
// simulated kernel carry the Ksim prefix.
namespace platform::kernel {

using CCHAR = char;
using CHAR = char;
using KIRQL = UCHAR;
using ACCESS_MASK = ULONG;
using PVOID = void*;
using PHANDLE = HANDLE*;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

inline constexpr NTSTATUS STATUS_WAIT_0 = 0;
inline constexpr NTSTATUS STATUS_ABANDONED = 0x00000080;
inline constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
inline constexpr NTSTATUS STATUS_INVALID_CID = static_cast<NTSTATUS>(0xC000000Bu);
inline constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = static_cast<NTSTATUS>(0xC0000018u);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = static_cast<NTSTATUS>(0xC000010Au);
inline constexpr NTSTATUS STATUS_VARIABLE_NOT_FOUND = static_cast<NTSTATUS>(0xC0000100u);
inline constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005Fu);
inline constexpr NTSTATUS STATUS_ALREADY_REGISTERED = static_cast<NTSTATUS>(0xC0000718u);
inline constexpr NTSTATUS STATUS_CALLBACK_BYPASS = static_cast<NTSTATUS>(0xC0000503u);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = static_cast<NTSTATUS>(0xC000007Au);
inline constexpr NTSTATUS STATUS_KEY_DELETED = static_cast<NTSTATUS>(0xC000017Cu);
inline constexpr NTSTATUS STATUS_NO_TOKEN = static_cast<NTSTATUS>(0xC000007Cu);
inline constexpr NTSTATUS STATUS_BAD_IMPERSONATION_LEVEL = static_cast<NTSTATUS>(0xC00000A5u);

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct UNICODE_STRING {
  USHORT Length = 0;  // bytes, without a terminator
  USHORT MaximumLength = 0;
  char16_t* Buffer = nullptr;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Points the string at a terminated text without copying it.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);
// Frees a string the kernel allocated for the caller (tag "Strg").
void RtlFreeUnicodeString(UNICODE_STRING* string);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in a new buffer, freed with
// RtlFreeUnicodeString.
NTSTATUS RtlStringFromGUID(const GUID& guid, UNICODE_STRING* string);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Copies as much as fits into the destination's buffer.
void RtlCopyUnicodeString(UNICODE_STRING* destination, PCUNICODE_STRING source);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string,
                               BOOLEAN caseInsensitive);
// The text of a counted string (for the simulation's own use and for tests).
std::u16string KsimToText(PCUNICODE_STRING string);

inline constexpr ULONG OBJ_INHERIT = 0x2;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_OPENIF = 0x80;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
  ULONG Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  PUNICODE_STRING ObjectName = nullptr;
  ULONG Attributes = 0;
  PVOID SecurityDescriptor = nullptr;
  PVOID SecurityQualityOfService = nullptr;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

struct CLIENT_ID {
  HANDLE UniqueProcess = nullptr;
  HANDLE UniqueThread = nullptr;
};
using PCLIENT_ID = CLIENT_ID*;

inline HANDLE KsimIdToHandle(ULONG id) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
}
inline ULONG KsimHandleToId(HANDLE handle) {
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
}

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) {
  head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
  return head->Flink == head;
}
inline bool RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY previous = entry->Blink;
  previous->Flink = next;
  next->Blink = previous;
  return next == previous;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// A bug check. The kernel stops the machine; in a test process the check is
// thrown so the test sees which rule the driver broke.
class BugCheck : public std::exception {
 public:
  BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
  const char* what() const noexcept override { return text_.c_str(); }
  ULONG code() const { return code_; }
  ULONG_PTR parameter(int index) const { return parameters_[index]; }

 private:
  ULONG code_;
  ULONG_PTR parameters_[4];
  std::string text_;
};

// Bug-check codes the simulation raises.
inline constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
inline constexpr ULONG PROCESS_HAS_LOCKED_PAGES = 0x76;
inline constexpr ULONG REFERENCE_BY_POINTER = 0x18;
inline constexpr ULONG INVALID_PROCESS_ATTACH_ATTEMPT = 0x05;
inline constexpr ULONG INVALID_PROCESS_DETACH_ATTEMPT = 0x06;
inline constexpr ULONG BAD_POOL_CALLER = 0xC2;
inline constexpr ULONG DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS = 0xCE;
inline constexpr ULONG IRQL_GT_ZERO_AT_SYSTEM_SERVICE = 0x4A;
inline constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x1E;

[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

inline constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = static_cast<NTSTATUS>(0xC0000047u);
// Raises the status as an exception. Drivers here have no structured
// exception handling, so nothing handles it: the machine stops with
// KMODE_EXCEPTION_NOT_HANDLED and the status as the first parameter.
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

enum class BugCheckAction {
  kThrow,  // tests: throw BugCheck
  kAbort,  // the kernel host: log to stderr and abort
};
void KsimSetBugCheckAction(BugCheckAction action);

}  // namespace platform::kernel
