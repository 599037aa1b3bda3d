#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

// The few registry services the driver uses: open a key by its kernel path and
// query one value. Backed by an in-process table that tests (and later the
// kernel host) fill; keys and value names match without regard to case.
namespace platform::kernel {

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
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

}  // namespace platform::kernel
