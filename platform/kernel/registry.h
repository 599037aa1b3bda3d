#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"

// Registry services of the kernel.
namespace platform::kernel {

// The signature key store's reads: open a key by its kernel path and query one
// value, from an in-process table that its tests fill; keys and value names
// match without regard to case. Kept for the key store until it moves to the
// Zw*Key calls below.

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;

constexpr ULONG KEY_QUERY_VALUE = 0x1;

using KernelKeyHandle = uint64_t;

NTSTATUS ZwOpenKey(KernelKeyHandle* key, ULONG desiredAccess, const std::wstring& path,
                   ULONG attributes);
// The value's type and bytes. STATUS_OBJECT_NAME_NOT_FOUND when it is absent.
NTSTATUS ZwQueryValueKey(KernelKeyHandle key, const std::wstring& valueName, ULONG* type,
                         std::vector<uint8_t>* data);
NTSTATUS ZwClose(KernelKeyHandle key);

// Test control.
void RegistrySetValueForTesting(const std::wstring& path, const std::wstring& valueName, ULONG type,
                                const std::vector<uint8_t>& data);
void RegistryCreateKeyForTesting(const std::wstring& path);
void RegistryClearForTesting();

// The kernel's registry (\REGISTRY\MACHINE\X is HKLM\X, \REGISTRY\USER\X is
// HKU\X of platform/registry). Every operation runs the registered callbacks:
// pre callbacks with the operation's record (a failure status blocks it), the
// change, then post callbacks with its status.
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;
constexpr ULONG KEY_SET_VALUE = 0x2;
constexpr ULONG KEY_CREATE_SUB_KEY = 0x4;
constexpr ULONG KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr ULONG KEY_READ = 0x20019;
constexpr ULONG KEY_WRITE = 0x20006;
constexpr ULONG KEY_ALL_ACCESS = 0xF003F;
constexpr ULONG DELETE = 0x10000;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions,
                     ULONG* disposition);
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};
struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  char16_t Name[1];
};
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  char16_t Name[1];
};
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
// STATUS_BUFFER_OVERFLOW with the fixed part, or STATUS_BUFFER_TOO_SMALL, and
// the needed length when the buffer is short.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                         ULONG* resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID info, ULONG length, ULONG* resultLength);
enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0 };
struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;
  char16_t Name[1];
};
NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info,
                        ULONG length, ULONG* resultLength);
NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName);
NTSTATUS ZwDeleteKey(HANDLE key);
NTSTATUS ZwRenameKey(HANDLE key, PUNICODE_STRING newName);

// Registry callbacks.
enum REG_NOTIFY_CLASS {
  RegNtPreDeleteKey = 0,
  RegNtPreSetValueKey = 1,
  RegNtPreDeleteValueKey = 2,
  RegNtPreSetInformationKey = 3,
  RegNtPreRenameKey = 4,
  RegNtPreEnumerateKey = 5,
  RegNtPreEnumerateValueKey = 6,
  RegNtPreQueryKey = 7,
  RegNtPreQueryValueKey = 8,
  RegNtPreQueryMultipleValueKey = 9,
  RegNtPreCreateKey = 10,
  RegNtPostCreateKey = 11,
  RegNtPreOpenKey = 12,
  RegNtPostOpenKey = 13,
  RegNtPreKeyHandleClose = 14,
  RegNtPostDeleteKey = 15,
  RegNtPostSetValueKey = 16,
  RegNtPostDeleteValueKey = 17,
  RegNtPostSetInformationKey = 18,
  RegNtPostRenameKey = 19,
  RegNtPostEnumerateKey = 20,
  RegNtPostEnumerateValueKey = 21,
  RegNtPostQueryKey = 22,
  RegNtPostQueryValueKey = 23,
  RegNtPostQueryMultipleValueKey = 24,
  RegNtPostKeyHandleClose = 25,
  RegNtPreCreateKeyEx = 26,
  RegNtPostCreateKeyEx = 27,
  RegNtPreOpenKeyEx = 28,
  RegNtPostOpenKeyEx = 29,
};
// argument1 is the notify class cast to a pointer, argument2 the record.
using PEX_CALLBACK_FUNCTION = NTSTATUS (*)(PVOID context, PVOID argument1, PVOID argument2);
struct REG_DELETE_KEY_INFORMATION {
  PVOID Object;
};
struct REG_SET_VALUE_KEY_INFORMATION {
  PVOID Object;
  PUNICODE_STRING ValueName;
  ULONG TitleIndex;
  ULONG Type;
  PVOID Data;
  ULONG DataSize;
};
struct REG_DELETE_VALUE_KEY_INFORMATION {
  PVOID Object;
  PUNICODE_STRING ValueName;
};
struct REG_RENAME_KEY_INFORMATION {
  PVOID Object;
  PUNICODE_STRING NewName;
};
struct REG_QUERY_VALUE_KEY_INFORMATION {
  PVOID Object;
  PUNICODE_STRING ValueName;
  KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass;
  PVOID KeyValueInformation;
  ULONG Length;
  ULONG* ResultLength;
};
struct REG_KEY_HANDLE_CLOSE_INFORMATION {
  PVOID Object;
};
// Pre-create and pre-open (classes 10, 12, 26, 28). The create's options and
// disposition follow, since the driver reads them for its records.
struct REG_CREATE_KEY_INFORMATION {
  PUNICODE_STRING CompleteName;
  PVOID RootObject;
  ULONG CreateOptions;
  ULONG* Disposition;
};
// Post-create and post-open on build 2600 (classes 11, 13).
struct REG_POST_CREATE_KEY_INFORMATION {
  PUNICODE_STRING CompleteName;
  PVOID Object;
  NTSTATUS Status;
};
// Every other post class: the key, the status and the pre record.
struct REG_POST_OPERATION_INFORMATION {
  PVOID Object;
  NTSTATUS Status;
  PVOID PreInformation;
};
NTSTATUS CmRegisterCallback(PEX_CALLBACK_FUNCTION function, PVOID context, PLARGE_INTEGER cookie);
NTSTATUS CmUnRegisterCallback(LARGE_INTEGER cookie);
// The key control block of a key object: the same for every open of a key.
PVOID KsimGetKeyControlBlock(PVOID keyObject);
// The options and disposition of the key create the calling thread is in
// (from a post-create callback); STATUS_NOT_FOUND outside one.
NTSTATUS KsimQueryCreateKeyParameters(ULONG* createOptions, ULONG* disposition);

// Reading several values at once.
using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(char16_t* valueName, ULONG valueType,
                                                 PVOID valueData, ULONG valueLength, PVOID context,
                                                 PVOID entryContext);
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  char16_t* Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_CONTROL = 2;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;
constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x1;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x2;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x4;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x10;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x20;
// With TYPECHECK the expected type sits in DefaultType's top byte: a value of
// another type (or a REG_DWORD that is not 4 bytes) is STATUS_OBJECT_TYPE_MISMATCH.
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;
// Walks the table until an entry with neither routine nor name. DIRECT
// entries store a REG_DWORD in the ULONG, or a string in the UNICODE_STRING
// the entry points at (allocated with tag "Strg" when its buffer is null).
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const char16_t* path,
                                RTL_QUERY_REGISTRY_TABLE* table, PVOID context, PVOID environment);

}  // namespace platform::kernel
