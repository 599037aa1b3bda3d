/*
 * Maps handle values to shared objects in one locked table. Duplicating adds another entry for the
 * same object, and closing removes one entry and notifies the object when no other entry refers to
 * it.
 */
#include "platform/base/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/base/error.h"

namespace platform {

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Handle values are multiples of four, as Windows gives them.
  std::uintptr_t next = 0x100;
};

Table& GetTable() {
  static Table* table = new Table();  // outlives every static that may still close handles
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  // Values only count up, so a closed handle's value is not given to the next object.
  std::uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The returned reference keeps the object alive even if another thread closes the handle
  // meanwhile.
  return it->second;
}

HANDLE DuplicateHandle(HANDLE handle) {
  auto object = ReferenceHandle(handle);
  return object ? InsertHandle(std::move(object)) : nullptr;
}

bool CloseHandle(HANDLE handle) {
  // Declared outside the locked block so that the callback and a possible destructor run unlocked;
  // either may use the table, and the mutex is not recursive.
  std::shared_ptr<KernelObject> object;
  bool last = false;
  {
    Table& t = GetTable();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    object = std::move(it->second);
    t.objects.erase(it);
    last = true;
    // No per-object count is kept, so the table is searched: with 0x100 and 0x104 on one object,
    // closing 0x100 finds 0x104 and skips the callback.
    for (const auto& [value, other] : t.objects) {
      if (other == object) {
        last = false;
        break;
      }
    }
  }
  if (last) object->OnLastHandleClosed();
  return true;
}

}  // namespace platform
