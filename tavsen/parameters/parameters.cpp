#include "tavsen/parameters/parameters.h"

#include <atomic>
#include <cstring>

#include "platform/kernel/process.h"
#include "tavsen/kernel/registry_values.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

struct ParameterBits {
  const char16_t* name;
  ULONG defaultValue;
  ULONG parameterBit;
  ULONG64 configBit;
};
// The twenty flag values in table order; their bits are not in that order.
constexpr ParameterBits kParameterBits[kParameterValueCount] = {
    {u"UnloadEnabled", 1, 0x1, 0x100},
    {u"WriteUsnCloseBeforeCachingHash", 0, 0x2, 0},
    {u"ProcessEmptyFiles", 0, 0x4, 0},
    {u"ExitOnFailedProcessEnumeration", 0, 0x8, 0},
    {u"OpenProcessForCookieQuery", 0, 0x80, 0},
    {u"ForceUnload", 0, 0x100, 0x200},
    {u"CheckAadInRegistryCallback", 0, 0x200, 0},
    {u"CapturePreviousValueData", 0, 0x400, 0x1},
    {u"AllowManualDetach", 0, 0x800, 0},
    {u"DisableLoopbackFsctl", 0, 0x1000, 0},
    {u"QueryFileInfoOnCleanup", 0, 0x2000, 0x2},
    {u"QueryFileUsnOnCleanup", 0, 0x4000, 0x4},
    {u"QueryFileSecurityOnCleanup", 0, 0x8000, 0x8},
    {u"QueryStreamInfoOnCleanup", 0, 0x10000, 0x10},
    {u"CheckFileHeaderOnCleanup", 0, 0x20000, 0x20},
    {u"AttachToSnapshotVolumes", 0, 0x4000000, 0},
    {u"LogTerminatingProcessErrors", 0, 0x400000, 0},
    {u"DisableCheckForKnownServices", 0, 0x2000000, 0},
    {u"SkipKernelModeSections", 0, 0x8000000, 0x2000},
    {u"ProcessDataScanSections", 0, 0x10000000, 0x4000},
};

ULONG g_valueDataComparisonSize = 1024;
ULONG g_kcbContextTableSize = 128;
volatile ULONG64 g_configFlags = 0;

ULONG* Target(const TavsenDwordEntry& entry, ULONG* block) {
  return entry.target < kMaxBlockOffset
             ? reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(block) + entry.target)
             : reinterpret_cast<ULONG*>(entry.target);
}

ULONG Clamp(ULONG value, ULONG low, ULONG high) {
  return value < low ? low : value > high ? high : value;
}

}  // namespace

NTSTATUS TavsenQueryRegistryDwords(PCUNICODE_STRING path, const TavsenDwordEntry* table,
                                   ULONG count, ULONG** block) {
  *block = nullptr;
  if (!path || !path->Buffer || (count && !table)) return STATUS_INVALID_PARAMETER;
  ULONG offsets = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (table[i].target < kMaxBlockOffset) {
      ++offsets;
      // An offset must name one of the block's own slots.
      if (table[i].target % 4 != 0) return STATUS_INVALID_PARAMETER;
    }
  }
  for (ULONG i = 0; i < count; ++i) {
    if (table[i].target < kMaxBlockOffset && table[i].target / 4 >= offsets) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  // The values first, then the query table (count + 1 entries, the last
  // one empty), in one zeroed allocation.
  const size_t valuesSize = 4u * offsets;
  const size_t tableOffset = (valuesSize + 7) & ~size_t{7};
  const size_t size = tableOffset + (count + 1) * sizeof(k::RTL_QUERY_REGISTRY_TABLE);
  auto* memory = static_cast<UCHAR*>(TavsenAllocateTagged(size, k::PagedPool, kTagParameterBlock));
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(memory, 0, size);
  auto* values = reinterpret_cast<ULONG*>(memory);
  auto* query = reinterpret_cast<k::RTL_QUERY_REGISTRY_TABLE*>(memory + tableOffset);
  for (ULONG i = 0; i < count; ++i) {
    query[i].Flags = k::RTL_QUERY_REGISTRY_DIRECT | k::RTL_QUERY_REGISTRY_TYPECHECK;
    query[i].Name = const_cast<char16_t*>(table[i].name);
    query[i].EntryContext = Target(table[i], values);
    query[i].DefaultType = (k::REG_DWORD << k::RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | k::REG_DWORD;
    query[i].DefaultData = const_cast<ULONG*>(&table[i].defaultValue);
    query[i].DefaultLength = sizeof(ULONG);
  }
  std::u16string text(path->Buffer, path->Length / 2);
  NTSTATUS status = k::RtlQueryRegistryValues(k::RTL_REGISTRY_ABSOLUTE | k::RTL_REGISTRY_OPTIONAL,
                                              text.c_str(), query, nullptr, nullptr);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    // No key: every value takes its default.
    for (ULONG i = 0; i < count; ++i) *Target(table[i], values) = table[i].defaultValue;
    status = STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    TavsenFreeTagged(memory, kTagParameterBlock);
    return status;
  }
  *block = values;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenReadParameters(PCUNICODE_STRING parametersPath, ULONG** block) {
  TavsenDwordEntry table[kParameterValueCount + 2];
  ULONG n = 0;
  for (ULONG i = 0; i < kParameterValueCount; ++i) {
    table[n++] = {kParameterBits[i].name, i * 4u, kParameterBits[i].defaultValue};
    // The two sizes sit between CheckAadInRegistryCallback and
    // CapturePreviousValueData in the table and go to their own globals.
    if (i == 6) {
      table[n++] = {u"ValueDataComparisonSize",
                    reinterpret_cast<ULONG_PTR>(&g_valueDataComparisonSize), 1024};
      table[n++] = {u"KcbContextTableSize", reinterpret_cast<ULONG_PTR>(&g_kcbContextTableSize),
                    128};
    }
  }
  return TavsenQueryRegistryDwords(parametersPath, table, n, block);
}

ULONG TavsenDeriveParameterFlags(const ULONG* block) {
  ULONG flags = 0;
  for (ULONG i = 0; i < kParameterValueCount; ++i) {
    if (block[i] != 0) flags |= kParameterBits[i].parameterBit;
  }
  return flags;
}

ULONG64 TavsenDeriveConfigFlags(const ULONG* block) {
  ULONG64 flags = 0;
  for (ULONG i = 0; i < kParameterValueCount; ++i) {
    if (block[i] != 0) flags |= kParameterBits[i].configBit;
  }
  return flags;
}

volatile ULONG64* TavsenConfigFlags() {
  return &g_configFlags;
}

ULONG TavsenValueDataComparisonSizeRead() {
  return g_valueDataComparisonSize;
}

ULONG TavsenKcbContextTableSizeRead() {
  return g_kcbContextTableSize;
}

TavsenRegistryTableSizes TavsenClampRegistryTableSizes() {
  TavsenRegistryTableSizes sizes;
  sizes.valueDataComparisonSize = Clamp(g_valueDataComparisonSize, 64, 2048);
  ULONG buckets = Clamp(g_kcbContextTableSize, 32, 1024);
  // Round down to a power of two: with hash AND (count - 1) any other count
  // leaves buckets that no hash reaches.
  while (buckets & (buckets - 1)) buckets &= buckets - 1;
  sizes.bucketCount = buckets;
  sizes.bucketMask = buckets - 1;
  return sizes;
}

NTSTATUS TavsenQueryInstanceAltitude(PCUNICODE_STRING servicePath, UNICODE_STRING* altitude) {
  *altitude = UNICODE_STRING{};
  UNICODE_STRING suffix;
  k::RtlInitUnicodeString(&suffix, u"\\Instances");
  UNICODE_STRING instancesPath{};
  NTSTATUS status = TavsenConcatStrings(servicePath, &suffix, k::PagedPool, kTagJoinedPath, false,
                                        &instancesPath);
  if (!NT_SUCCESS(status)) return status;
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &instancesPath,
                                k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE instances = nullptr;
  HANDLE instance = nullptr;
  UNICODE_STRING defaultInstance{};
  UNICODE_STRING text{};
  status = k::ZwOpenKey(&instances, k::KEY_READ, &attributes);
  if (NT_SUCCESS(status)) {
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, u"DefaultInstance");
    status = TavsenQueryStringValue(instances, &name, &defaultInstance, kTagRegistryString);
  }
  if (NT_SUCCESS(status)) {
    k::OBJECT_ATTRIBUTES relative;
    k::InitializeObjectAttributes(&relative, &defaultInstance,
                                  k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, instances,
                                  nullptr);
    status = k::ZwOpenKey(&instance, k::KEY_READ, &relative);
  }
  if (NT_SUCCESS(status)) {
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, u"Altitude");
    status = TavsenQueryStringValue(instance, &name, &text, kTagRegistryString);
  }
  if (NT_SUCCESS(status) && text.Length == 0) status = STATUS_OBJECT_NAME_INVALID;
  if (NT_SUCCESS(status)) {
    *altitude = text;
  } else if (text.Buffer) {
    TavsenFreeStringBuffer(&text, kTagRegistryString);
  }
  if (defaultInstance.Buffer) TavsenFreeStringBuffer(&defaultInstance, kTagRegistryString);
  if (instance) k::ZwClose(instance);
  if (instances) k::ZwClose(instances);
  TavsenFreeStringBuffer(&instancesPath, kTagJoinedPath);
  return status;
}

}  // namespace tavsen
