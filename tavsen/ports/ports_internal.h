#pragma once

#include <cstdint>

#include "platform/kernel/nt_types.h"
#include "tavsen/runtime/runtime.h"

// Small helpers the port, endpoint and verdict code share.
namespace tavsen::ports_internal {

inline ULONG Pid(HANDLE id) {
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(id));
}

// Unlinks an entry; a corrupted link stops the system.
inline void CheckedRemove(platform::kernel::LIST_ENTRY* entry) {
  if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
    TavsenBugCheck(0x3, reinterpret_cast<ULONG_PTR>(entry));
  }
  platform::kernel::RemoveEntryList(entry);
  entry->Flink = entry->Blink = nullptr;
}

inline void CheckedInsertHead(platform::kernel::LIST_ENTRY* head,
                              platform::kernel::LIST_ENTRY* entry) {
  if (head->Flink->Blink != head) TavsenBugCheck(0x3, reinterpret_cast<ULONG_PTR>(head));
  platform::kernel::InsertHeadList(head, entry);
}

}  // namespace tavsen::ports_internal
