#pragma once

#include "platform/kernel/registry.h"
#include "tavsen/runtime/runtime.h"

// The driver's tuning values: the REG_DWORD values of its Parameters key,
// read once at start into the start-time ParameterFlags and the run-time
// ConfigFlags, two sizes for the registry monitor, and the altitude of its
// default instance.
namespace tavsen {

inline constexpr ULONG kTagParameterBlock = PoolTag("SMA0");

// One value of a DWORD table: a target below kMaxBlockOffset is an offset
// into the value block the reader allocates; any other is the address that
// receives the value directly.
struct TavsenDwordEntry {
  const char16_t* name;
  ULONG_PTR target;
  ULONG defaultValue;
};
inline constexpr ULONG_PTR kMaxBlockOffset = 0x10000;

// Reads every entry's value (REG_DWORD of 4 bytes; another type or size is
// STATUS_OBJECT_TYPE_MISMATCH). A missing key gives every default. On
// success *block (tag "SMA0", null when no entry has an offset) is the
// caller's: free it with TavsenFreeTagged.
NTSTATUS TavsenQueryRegistryDwords(PCUNICODE_STRING path, const TavsenDwordEntry* table,
                                   ULONG count, ULONG** block);

// The twenty flag values in parameter-table order (UnloadEnabled first).
inline constexpr ULONG kParameterValueCount = 20;
// Reads the Parameters key; the two sizes go to their globals.
NTSTATUS TavsenReadParameters(PCUNICODE_STRING parametersPath, ULONG** block);
ULONG TavsenDeriveParameterFlags(const ULONG* block);
ULONG64 TavsenDeriveConfigFlags(const ULONG* block);

// Run-time flags (commands 27 and 28 change them); the start-time flags,
// TavsenParameterFlags, live with the runtime, which every component reads.
volatile ULONG64* TavsenConfigFlags();

// ValueDataComparisonSize and KcbContextTableSize as read, and as the
// registry tables use them: the comparison size clamped to 64..2048, the
// bucket count clamped to 32..1024 and rounded down to a power of two, so
// that hash AND (count - 1) reaches every bucket.
ULONG TavsenValueDataComparisonSizeRead();
ULONG TavsenKcbContextTableSizeRead();
struct TavsenRegistryTableSizes {
  ULONG valueDataComparisonSize;
  ULONG bucketCount;
  ULONG bucketMask;
};
TavsenRegistryTableSizes TavsenClampRegistryTableSizes();

// The altitude of the default instance named under service key\Instances
// ("SMAi"; free with TavsenFreeStringBuffer). Empty: STATUS_OBJECT_NAME_INVALID.
NTSTATUS TavsenQueryInstanceAltitude(PCUNICODE_STRING servicePath, UNICODE_STRING* altitude);

}  // namespace tavsen
