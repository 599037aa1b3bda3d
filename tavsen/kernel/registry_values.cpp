#include "tavsen/kernel/registry_values.h"

#include <cstring>

#include "platform/kernel/process.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG kPartialHeader = offsetof(k::KEY_VALUE_PARTIAL_INFORMATION, Data);

}  // namespace

NTSTATUS TavsenQueryValue(HANDLE key, PCUNICODE_STRING name,
                          k::KEY_VALUE_INFORMATION_CLASS infoClass, void** buffer, ULONG* size) {
  *buffer = nullptr;
  if (size) *size = 0;
  auto* valueName = const_cast<PUNICODE_STRING>(name);
  ULONG needed = 0;
  NTSTATUS status = k::ZwQueryValueKey(key, valueName, infoClass, nullptr, 0, &needed);
  if (status == STATUS_SUCCESS) return STATUS_DATA_ERROR;
  void* block = nullptr;
  while (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
    TavsenFreeTagged(block, kTagRegistryValue);
    block = TavsenAllocateTagged(needed, k::PagedPool, kTagRegistryValue);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    status = k::ZwQueryValueKey(key, valueName, infoClass, block, needed, &needed);
  }
  if (status != STATUS_SUCCESS) {
    TavsenFreeTagged(block, kTagRegistryValue);
    return status;
  }
  *buffer = block;
  if (size) *size = needed;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryBinaryValue(HANDLE key, PCUNICODE_STRING name, void** data, ULONG* size,
                                ULONG tag) {
  *data = nullptr;
  *size = 0;
  void* buffer = nullptr;
  NTSTATUS status = TavsenQueryValue(key, name, k::KeyValuePartialInformation, &buffer, nullptr);
  if (status != STATUS_SUCCESS) return status;
  auto* info = static_cast<k::KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (info->Type != k::REG_BINARY) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else if (info->DataLength > 0) {
    void* copy = TavsenAllocateTagged(info->DataLength, k::PagedPool, tag);
    if (!copy) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      std::memcpy(copy, info->Data, info->DataLength);
      *data = copy;
      *size = info->DataLength;
    }
  }
  TavsenFreeTagged(buffer, kTagRegistryValue);
  return status;
}

NTSTATUS TavsenQueryQwordValue(HANDLE key, PCUNICODE_STRING name, ULONG64* value) {
  *value = 0;
  alignas(8) uint8_t buffer[20] = {};
  ULONG length = 0;
  NTSTATUS status =
      k::ZwQueryValueKey(key, const_cast<PUNICODE_STRING>(name), k::KeyValuePartialInformation,
                         buffer, sizeof(buffer), &length);
  if (status != STATUS_SUCCESS) return status;
  if (length != 20) return STATUS_DATA_ERROR;
  auto* info = reinterpret_cast<k::KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (info->Type != k::REG_QWORD) return STATUS_OBJECT_TYPE_MISMATCH;
  if (info->DataLength != 8) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(value, info->Data, 8);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenQueryStringValue(HANDLE key, PCUNICODE_STRING name, UNICODE_STRING* out, ULONG tag) {
  *out = UNICODE_STRING{};
  void* buffer = nullptr;
  NTSTATUS status = TavsenQueryValue(key, name, k::KeyValuePartialInformation, &buffer, nullptr);
  if (status != STATUS_SUCCESS) return status;
  auto* info = static_cast<k::KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG bytes = info->DataLength;
  if (info->Type != k::REG_SZ && info->Type != k::REG_EXPAND_SZ) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else if (bytes < 2 || bytes >= 65535) {
    status = STATUS_OBJECT_NAME_INVALID;
  } else {
    char16_t last;
    std::memcpy(&last, info->Data + (bytes & ~1u) - 2, 2);
    bytes &= ~1u;
    if (last == 0) bytes -= 2;
    ULONG capacity = bytes ? bytes : 2;
    auto* text = static_cast<char16_t*>(TavsenAllocateTagged(capacity, k::PagedPool, tag));
    if (!text) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      if (bytes) {
        std::memcpy(text, info->Data, bytes);
      } else {
        text[0] = 0;
      }
      out->Buffer = text;
      out->Length = static_cast<USHORT>(bytes);
      out->MaximumLength = static_cast<USHORT>(capacity);
    }
  }
  TavsenFreeTagged(buffer, kTagRegistryValue);
  return status;
}

NTSTATUS TavsenOpenRegistryKey(PCUNICODE_STRING nameOrPath, HANDLE* key) {
  *key = nullptr;
  if (!nameOrPath || nameOrPath->Length == 0 || !nameOrPath->Buffer) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  UNICODE_STRING path = *nameOrPath;
  UNICODE_STRING joined{};
  if (nameOrPath->Buffer[0] != u'\\') {
    UNICODE_STRING root;
    k::RtlInitUnicodeString(&root, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\");
    NTSTATUS status =
        TavsenConcatStrings(&root, nameOrPath, k::PagedPool, kTagJoinedPath, false, &joined);
    if (status != STATUS_SUCCESS) return status;
    path = joined;
  }
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &path, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE,
                                nullptr, nullptr);
  NTSTATUS status = k::ZwOpenKey(key, k::KEY_READ, &attributes);
  if (joined.Buffer) TavsenFreeStringBuffer(&joined, kTagJoinedPath);
  if (status != STATUS_SUCCESS) *key = nullptr;
  return status;
}

NTSTATUS TavsenQueryServiceStart(PCUNICODE_STRING service, ULONG* start) {
  *start = 0;
  HANDLE key = nullptr;
  NTSTATUS status = TavsenOpenRegistryKey(service, &key);
  if (status != STATUS_SUCCESS) return status;
  alignas(8) uint8_t buffer[16] = {};
  ULONG length = 0;
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, u"Start");
  status = k::ZwQueryValueKey(key, &name, k::KeyValuePartialInformation, buffer, sizeof(buffer),
                              &length);
  if (status == STATUS_SUCCESS) {
    auto* info = reinterpret_cast<k::KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (info->DataLength != 4) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else if (info->Type != k::REG_DWORD) {
      status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
      std::memcpy(start, info->Data, 4);
    }
  }
  k::ZwClose(key);
  return status;
}

}  // namespace tavsen
