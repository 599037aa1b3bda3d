#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"

// Kernel pool allocations with tags. Tests can count what a tag holds and make
// allocations of one tag fail.
namespace platform::kernel {

enum POOL_TYPE : ULONG { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// The tag as it shows in a pool dump: "SMAr" is the bytes S, M, A, r.
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(text[0])) |
         static_cast<ULONG>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<uint8_t>(text[3])) << 24;
}

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t size, ULONG tag);
// Freeing with another tag than the allocation's, or a block that is not
// allocated, is a bug check (BAD_POOL_CALLER); so is paged pool above APC level.
void ExFreePoolWithTag(void* pointer, ULONG tag);
// Frees whatever the tag.
void ExFreePool(void* pointer);

// Test control.
// Allocations still outstanding under a tag.
int64_t PoolOutstandingForTesting(ULONG tag);
// After `successes` further allocations of the tag, its allocations fail; a
// negative value lifts the limit.
void PoolFailTagAfterForTesting(ULONG tag, int64_t successes);
// Only the allocation with this 1-based ordinal, counted from now, fails.
void PoolFailTagOrdinalForTesting(ULONG tag, int64_t ordinal);
// Allocations of any tag still outstanding, and the tags holding them.
int64_t PoolOutstandingTotalForTesting();
// Lifts every failure limit.
void PoolResetForTesting();

}  // namespace platform::kernel
