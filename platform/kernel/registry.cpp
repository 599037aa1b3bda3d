/*
 * Answers key opens, value queries and closes from one process-wide table behind a single mutex.
 * An open stores the folded path under a new handle number, and a query goes from handle to path
 * to key to value under that lock. The handle holds text, not a pointer into the map, so each
 * query looks the key up again.
 */
#include "platform/kernel/registry.h"

#include <cwctype>
#include <map>
#include <mutex>

namespace platform::kernel {
namespace {

struct Value {
  ULONG type;
  std::vector<uint8_t> data;
};

struct Table {
  std::mutex mutex;
  std::map<std::wstring, std::map<std::wstring, Value>> keys;
  std::map<KernelKeyHandle, std::wstring> handles;
  // Not reset when the table is cleared, so a stale handle cannot come to name a key opened later.
  KernelKeyHandle next = 4;
};

Table& RegistryState() {
  static Table table;
  return table;
}

// Gives stored and requested names one form: "\Registry\Machine\X\" becomes "\registry\machine\x".
// Value names pass through here too.
std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

}  // namespace

NTSTATUS ZwOpenKey(KernelKeyHandle* key, ULONG, const std::wstring& path, ULONG) {
  if (!key) return STATUS_INVALID_PARAMETER;
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  const std::wstring folded = Fold(path);
  if (!t.keys.count(folded)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *key = t.next++;
  t.handles[*key] = folded;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(KernelKeyHandle key, const std::wstring& valueName, ULONG* type,
                         std::vector<uint8_t>* data) {
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  auto h = t.handles.find(key);
  if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
  auto k = t.keys.find(h->second);
  if (k == t.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto v = k->second.find(Fold(valueName));
  if (v == k->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (type) *type = v->second.type;
  if (data) *data = v->second.data;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(KernelKeyHandle key) {
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  return t.handles.erase(key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

void RegistrySetValueForTesting(const std::wstring& path, const std::wstring& valueName, ULONG type,
                                const std::vector<uint8_t>& data) {
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  t.keys[Fold(path)][Fold(valueName)] = Value{type, data};
}

void RegistryCreateKeyForTesting(const std::wstring& path) {
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  // Indexing alone inserts an empty key when the path is absent and leaves an existing key's
  // values in place.
  t.keys[Fold(path)];
}

void RegistryClearForTesting() {
  Table& t = RegistryState();
  std::lock_guard lock(t.mutex);
  t.keys.clear();
  t.handles.clear();
}

}  // namespace platform::kernel
