#include "platform/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/registry/notify.h"
#include "platform/registry/store.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"
#include "platform/threading/sync.h"

namespace platform::registry {

namespace {

using detail::Fold;
using detail::Store;

struct KeyObject : KernelObject {
  std::filesystem::path db;
  std::int64_t id = 0;
  REGSAM access = 0;
  std::wstring path;
};

struct Fault {
  std::map<std::pair<FaultPoint, std::string>, LONG> table;
  std::mutex mutex;
};

Fault& Faults() {
  static auto* faults = new Fault();
  return *faults;
}

LONG FaultFor(FaultPoint point, const std::wstring& path) {
  Fault& f = Faults();
  std::lock_guard lock(f.mutex);
  // Without injected faults no call needs its path folded.
  if (f.table.empty()) return ERROR_SUCCESS;
  auto it = f.table.find({point, Fold(path)});
  return it == f.table.end() ? ERROR_SUCCESS : it->second;
}

std::mutex g_store_mutex;

std::filesystem::path RegistryFile(const std::filesystem::path& root) {
  return root / "registry" / "registry.db";
}

}  // namespace

namespace detail {

std::shared_ptr<Store> CurrentStore() {
  static auto* current = new std::shared_ptr<Store>();
  // The store follows the host root; its file is named again only when the
  // root changed.
  static auto* current_root = new std::string();
  const std::filesystem::path root = HostRoot();
  std::lock_guard lock(g_store_mutex);
  if (!*current || root.native() != *current_root) {
    const std::filesystem::path file = RegistryFile(root);
    if (!*current || (*current)->file() != file) *current = std::make_shared<Store>(file);
    *current_root = root.native();
  }
  return (*current)->ok() ? *current : nullptr;
}

}  // namespace detail

namespace {

// The key a call starts from, resolved against the store.
struct Base {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  std::wstring path;
  REGSAM access = KEY_ALL_ACCESS;
  bool machine_root = false;
  // A handle whose key the resolution did not look for (see KeyGone).
  bool unchecked = false;
  // A predefined key (or its alias), named by path rather than by identity.
  bool predefined = true;
};

// The hive of the process's user is named by the SID every other part of
// the platform gives that user (SYSTEM for root).
std::wstring CurrentUserSid() {
  return security::ConvertSidToStringSid(security::SidFromUid(::getuid()));
}

std::vector<std::wstring> SplitPath(std::wstring_view subkey, LONG* error) {
  std::vector<std::wstring> parts;
  std::size_t i = 0;
  while (i <= subkey.size()) {
    std::size_t next = subkey.find(L'\\', i);
    if (next == std::wstring_view::npos) next = subkey.size();
    std::wstring part(subkey.substr(i, next - i));
    i = next + 1;
    if (part.empty()) continue;
    if (part.size() > kMaxKeyNameLength) *error = ERROR_INVALID_PARAMETER;
    parts.push_back(std::move(part));
  }
  return parts;
}

// Walks the levels below a key without making any, from the deepest
// ancestor of the target the store has found before (the target itself is
// always looked for, so a key deleted or made meanwhile is seen). Under the
// store mutex.
// A key reached through a handle is that key whatever holds its path now,
// so only walks from a predefined key start from a known ancestor.
LONG Find(Store& store, std::int64_t from, const std::wstring& path,
          const std::vector<std::wstring>& parts, bool from_known, std::int64_t* id,
          std::wstring* full_path) {
  std::vector<std::string> folded_parts;
  std::vector<std::string> prefixes;
  folded_parts.reserve(parts.size());
  prefixes.reserve(parts.size());
  std::string folded = Fold(path);
  for (const auto& part : parts) {
    folded_parts.push_back(Fold(part));
    folded += '\\';
    folded += folded_parts.back();
    prefixes.push_back(folded);
  }
  // Taken before any read: a commit after it shows as a change.
  const WalCommitWatch::Mark mark = store.CommitMark();
  if (from_known && !parts.empty() && mark.taken) {
    // Found before and nothing committed since by anyone: still that key.
    if (const auto* known = store.FindResolved(prefixes.back()); known && known->mark == mark) {
      *id = known->id;
      *full_path = known->path;
      return ERROR_SUCCESS;
    }
  }
  std::size_t start = 0;
  std::int64_t current = from;
  std::wstring current_path = path;
  for (std::size_t level = from_known ? parts.size() : 0; level-- > 1;) {
    if (const auto* known = store.FindResolved(prefixes[level - 1])) {
      start = level;
      current = known->id;
      current_path = known->path;
      break;
    }
  }
  for (std::size_t i = start; i < parts.size(); ++i) {
    auto row = store.FindChild(current, folded_parts[i]);
    if (!row) {
      if (i == start && start > 0 && !store.KeyExists(current)) {
        // Another process deleted the ancestor: walk again from the start.
        store.ForgetResolved();
        return Find(store, from, path, parts, from_known, id, full_path);
      }
      return ERROR_FILE_NOT_FOUND;
    }
    current = row->id;
    current_path += L"\\" + Utf8ToWide(row->name);
    store.KeepResolved(prefixes[i], current, current_path, mark);
  }
  *id = current;
  *full_path = std::move(current_path);
  return ERROR_SUCCESS;
}

// Walks (and with create, makes) the levels below a key. Under the store mutex.
LONG Walk(Store& store, std::int64_t from, std::wstring path,
          const std::vector<std::wstring>& parts, bool create, std::int64_t* id,
          std::wstring* full_path, bool* created_last, bool from_known = false) {
  if (!create) {
    if (created_last) *created_last = false;
    return Find(store, from, path, parts, from_known, id, full_path);
  }
  std::int64_t current = from;
  bool created = false;
  for (const auto& part : parts) {
    const std::string folded = Fold(part);
    if (auto row = store.FindChild(current, folded)) {
      created = false;
      current = row->id;
      path += L"\\" + Utf8ToWide(row->name);
      continue;
    }
    auto next = store.CreateChild(current, WideToUtf8(part), folded, &created);
    if (!next) return ERROR_CANTWRITE;
    if (created) store.RecordChange(Fold(path), REG_NOTIFY_CHANGE_NAME);
    current = *next;
    path += L"\\" + part;
  }
  *id = current;
  *full_path = std::move(path);
  if (created_last) *created_last = created;
  return ERROR_SUCCESS;
}

// `check_exists` false leaves a handle's key unasked: a call that finds a
// value, a subkey or a child of the key has shown it to exist, and asks
// KeyGone only before answering anything else.
LONG ResolveBase(HKEY key, Base* base, bool check_exists = true) {
  base->store = detail::CurrentStore();
  if (!base->store) return ERROR_REGISTRY_CORRUPT;
  std::wstring alias;
  std::int64_t root = detail::kMachineRootId;
  if (key == HKEY_LOCAL_MACHINE) {
    base->id = detail::kMachineRootId;
    base->path = L"HKEY_LOCAL_MACHINE";
    base->machine_root = true;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_USERS) {
    base->id = detail::kUsersRootId;
    base->path = L"HKEY_USERS";
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CURRENT_USER) {
    root = detail::kUsersRootId;
    alias = CurrentUserSid();
  } else if (key == HKEY_CLASSES_ROOT) {
    alias = L"SOFTWARE\\Classes";
  } else if (key == HKEY_CURRENT_CONFIG) {
    alias = L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
  }
  if (!alias.empty()) {
    // The aliased keys always exist on Windows; make them on first use.
    LONG error = ERROR_SUCCESS;
    const auto parts = SplitPath(alias, &error);
    const std::wstring root_name =
        root == detail::kUsersRootId ? L"HKEY_USERS" : L"HKEY_LOCAL_MACHINE";
    std::lock_guard lock(base->store->mutex());
    if (Walk(*base->store, root, root_name, parts, false, &base->id, &base->path, nullptr, true) ==
        ERROR_SUCCESS) {
      return ERROR_SUCCESS;
    }
    if (!base->store->Begin()) return ERROR_CANTWRITE;
    error = Walk(*base->store, root, root_name, parts, true, &base->id, &base->path, nullptr);
    if (error || !base->store->Commit()) {
      base->store->Rollback();
      return error ? error : ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
  }
  auto object = ReferenceHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
  if (!object) return ERROR_INVALID_HANDLE;
  if (object->db != base->store->file()) return ERROR_KEY_DELETED;
  if (check_exists) {
    std::lock_guard lock(base->store->mutex());
    if (!base->store->KeyExists(object->id)) return ERROR_KEY_DELETED;
  }
  base->unchecked = !check_exists;
  base->predefined = false;
  base->id = object->id;
  base->path = object->path;
  base->access = object->access;
  return ERROR_SUCCESS;
}

// ERROR_KEY_DELETED when the key of a handle resolved unchecked has gone,
// ERROR_SUCCESS otherwise: what the check skipped would have answered.
LONG KeyGone(const Base& base) {
  if (!base.unchecked) return ERROR_SUCCESS;
  std::lock_guard lock(base.store->mutex());
  return base.store->KeyExists(base.id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The error of a call on an unchecked handle: a deleted key's answer first.
LONG Failed(const Base& base, LONG error) {
  if (LONG gone = KeyGone(base)) return gone;
  return error;
}

// KEY_WOW64_32KEY from HKLM: SOFTWARE\X is SOFTWARE\WOW6432Node\X.
void ApplyView(const Base& base, REGSAM access, std::vector<std::wstring>* parts) {
  if (!base.machine_root || !(access & KEY_WOW64_32KEY) || parts->empty() ||
      Fold((*parts)[0]) != "SOFTWARE")
    return;
  if (parts->size() >= 2) {
    const std::string second = Fold((*parts)[1]);
    if (second == "WOW6432NODE" || second == "CLASSES") return;
  }
  parts->insert(parts->begin() + 1, L"WOW6432Node");
}

bool Allowed(const Base& base, REGSAM needed) {
  return (base.access & needed) == needed;
}

// The specific rights a requested access stands for.
REGSAM SpecificAccess(REGSAM access) {
  constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                   kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u,
                   kMaximumAllowed = 0x02000000u;
  REGSAM specific = access & KEY_ALL_ACCESS;
  if (access & (kGenericAll | kMaximumAllowed)) specific |= KEY_ALL_ACCESS;
  if (access & (kGenericRead | kGenericExecute)) specific |= KEY_READ;
  if (access & kGenericWrite) specific |= KEY_WRITE;
  return specific;
}

std::atomic<KeyAccessCheck> g_access_check{nullptr};

security::SecurityDescriptor KeySecurity(Store& store, const Base& base);

// The installed check of the caller's access to the key (id, path) of the
// base's store; called under the store's mutex.
LONG CheckKeyAccess(const Base& base, std::int64_t id, const std::wstring& path, REGSAM access) {
  const KeyAccessCheck check = g_access_check.load();
  if (check == nullptr) return ERROR_SUCCESS;
  Base key = base;
  key.id = id;
  key.path = path;
  // MAXIMUM_ALLOWED asks for whatever the descriptor grants.
  constexpr REGSAM kMaximumAllowed = 0x02000000u;
  return check(KeySecurity(*base.store, key),
               SpecificAccess(access & ~kMaximumAllowed) | (access & kMaximumAllowed));
}

HKEY NewKeyHandle(const Base& base, std::int64_t id, std::wstring path, REGSAM access) {
  auto object = std::make_shared<KeyObject>();
  object->db = base.store->file();
  object->id = id;
  object->access = SpecificAccess(access);
  object->path = std::move(path);
  return reinterpret_cast<HKEY>(InsertHandle(std::move(object)));
}

std::string ValueFold(std::wstring_view name) {
  return Fold(name);
}

}  // namespace

LONG RegCreateKeyEx(HKEY key, std::wstring_view subkey, DWORD /*options*/, REGSAM access,
                    HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  LONG error = ERROR_SUCCESS;
  auto parts = SplitPath(subkey, &error);
  if (error) return error;
  ApplyView(base, access, &parts);
  if (!parts.empty() && !Allowed(base, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  std::int64_t id = 0;
  std::wstring path;
  bool created = false;
  {
    std::lock_guard lock(base.store->mutex());
    // The key itself when it exists, else the deepest one on its path, which
    // the first missing level is created in.
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
      const std::vector<std::wstring> prefix(parts.begin(), parts.begin() + depth);
      if (Walk(*base.store, base.id, base.path, prefix, false, &id, &path, nullptr,
               base.predefined) != ERROR_SUCCESS)
        continue;
      error = CheckKeyAccess(base, id, path, depth == parts.size() ? access : KEY_CREATE_SUB_KEY);
      if (error) return error;
      break;
    }
    if (!base.store->Begin()) return ERROR_CANTWRITE;
    error = Walk(*base.store, base.id, base.path, parts, true, &id, &path, &created);
    if (error || !base.store->Commit()) {
      base.store->Rollback();
      return error ? error : ERROR_CANTWRITE;
    }
  }
  if (created) detail::WakeWatcher();
  *result = NewKeyHandle(base, id, std::move(path), access);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY key, std::string_view subkey, DWORD options, REGSAM access, HKEY* result) {
  return RegOpenKeyEx(key, AnsiToWide(subkey), options, access, result);
}

LONG RegOpenKeyEx(HKEY key, std::wstring_view subkey, DWORD /*options*/, REGSAM access,
                  HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  Base base;
  if (LONG e = ResolveBase(key, &base, false)) return e;
  LONG error = ERROR_SUCCESS;
  auto parts = SplitPath(subkey, &error);
  if (error) return Failed(base, error);
  ApplyView(base, access, &parts);
  std::int64_t id = 0;
  std::wstring path;
  LONG denied = ERROR_SUCCESS;
  {
    std::lock_guard lock(base.store->mutex());
    error =
        Walk(*base.store, base.id, base.path, parts, false, &id, &path, nullptr, base.predefined);
    if (!error) denied = CheckKeyAccess(base, id, path, access);
  }
  // Only a child found shows the handle's key to exist.
  if (error || parts.empty()) error = Failed(base, error);
  if (error) return error;
  if (LONG fault = FaultFor(FaultPoint::kOpen, path)) return fault;
  if (denied) return denied;
  *result = NewKeyHandle(base, id, std::move(path), access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER ||
      key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_CONFIG) {
    return ERROR_SUCCESS;
  }
  if (!ReferenceHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
  CloseHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, std::wstring_view name, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Base base;
  if (LONG e = ResolveBase(key, &base, false)) return e;
  if (!Allowed(base, KEY_QUERY_VALUE)) return Failed(base, ERROR_ACCESS_DENIED);
  if (LONG fault = FaultFor(FaultPoint::kQueryValue, base.path)) return Failed(base, fault);
  std::optional<detail::ValueRow> value;
  {
    std::lock_guard lock(base.store->mutex());
    value = base.store->GetValue(base.id, ValueFold(name));
  }
  if (!value) return Failed(base, ERROR_FILE_NOT_FOUND);
  if (type) *type = value->type;
  const DWORD needed = static_cast<DWORD>(value->data.size());
  if (!data) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::copy(value->data.begin(), value->data.end(), data);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::wstring_view name, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  if (!Allowed(base, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (LONG fault = FaultFor(FaultPoint::kSetValue, base.path)) return fault;
  const std::vector<std::uint8_t> bytes(data, data + size);
  {
    std::lock_guard lock(base.store->mutex());
    if (!base.store->Begin()) return ERROR_CANTWRITE;
    if (!base.store->SetValue(base.id, WideToUtf8(name), ValueFold(name), type, bytes)) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
    base.store->RecordChange(Fold(base.path), REG_NOTIFY_CHANGE_LAST_SET);
    if (!base.store->Commit()) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
  }
  detail::WakeWatcher();
  return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY key, std::wstring_view name) {
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  if (!Allowed(base, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  bool existed = false;
  {
    std::lock_guard lock(base.store->mutex());
    if (!base.store->Begin()) return ERROR_CANTWRITE;
    if (!base.store->DeleteValue(base.id, ValueFold(name), &existed)) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
    if (existed) base.store->RecordChange(Fold(base.path), REG_NOTIFY_CHANGE_LAST_SET);
    if (!base.store->Commit()) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
  }
  if (!existed) return ERROR_FILE_NOT_FOUND;
  detail::WakeWatcher();
  return ERROR_SUCCESS;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::wstring* name) {
  Base base;
  if (LONG e = ResolveBase(key, &base, false)) return e;
  if (!Allowed(base, KEY_ENUMERATE_SUB_KEYS)) return Failed(base, ERROR_ACCESS_DENIED);
  if (LONG fault = FaultFor(FaultPoint::kEnumKey, base.path)) return Failed(base, fault);
  std::optional<detail::KeyRow> child;
  {
    std::lock_guard lock(base.store->mutex());
    child = base.store->ChildAt(base.id, index);
  }
  if (!child) return Failed(base, ERROR_NO_MORE_ITEMS);
  if (name) *name = Utf8ToWide(child->name);
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, std::wstring* name, DWORD* type, std::vector<BYTE>* data) {
  Base base;
  if (LONG e = ResolveBase(key, &base, false)) return e;
  if (!Allowed(base, KEY_QUERY_VALUE)) return Failed(base, ERROR_ACCESS_DENIED);
  if (LONG fault = FaultFor(FaultPoint::kEnumValue, base.path)) return Failed(base, fault);
  std::optional<detail::ValueRow> value;
  {
    std::lock_guard lock(base.store->mutex());
    value = base.store->ValueAt(base.id, index);
  }
  if (!value) return Failed(base, ERROR_NO_MORE_ITEMS);
  if (name) *name = Utf8ToWide(value->name);
  if (type) *type = value->type;
  if (data) *data = std::move(value->data);
  return ERROR_SUCCESS;
}

LONG RegQueryInfoKey(HKEY key, RegKeyInfo* info) {
  if (!info) return ERROR_INVALID_PARAMETER;
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  if (!Allowed(base, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(base.store->mutex());
  *info = RegKeyInfo();
  for (const auto& child : base.store->Children(base.id)) {
    ++info->subkeys;
    info->max_subkey_length = std::max<DWORD>(
        info->max_subkey_length, static_cast<DWORD>(Utf16Length(Utf8ToWide(child.name))));
  }
  for (const auto& value : base.store->Values(base.id)) {
    ++info->values;
    info->max_value_name_length = std::max<DWORD>(
        info->max_value_name_length, static_cast<DWORD>(Utf16Length(Utf8ToWide(value.name))));
    info->max_value_length =
        std::max<DWORD>(info->max_value_length, static_cast<DWORD>(value.data.size()));
  }
  info->last_write_time = base.store->LastWrite(base.id);
  return ERROR_SUCCESS;
}

namespace {

LONG DeleteKeyImpl(HKEY key, std::wstring_view subkey, REGSAM view, bool whole_tree) {
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  LONG error = ERROR_SUCCESS;
  auto parts = SplitPath(subkey, &error);
  if (error) return error;
  ApplyView(base, view, &parts);
  {
    std::lock_guard lock(base.store->mutex());
    std::int64_t id = 0;
    std::wstring path;
    error = Walk(*base.store, base.id, base.path, parts, false, &id, &path, nullptr);
    if (error) return error;
    if (id == detail::kMachineRootId || id == detail::kUsersRootId) return ERROR_ACCESS_DENIED;
    if (!whole_tree && !base.store->Children(id).empty()) return ERROR_ACCESS_DENIED;
    if (!base.store->Begin()) return ERROR_CANTWRITE;
    const bool cleared_only = whole_tree && parts.empty();
    const bool ok = cleared_only ? base.store->ClearKey(id) : base.store->DeleteKeyTree(id);
    base.store->ForgetResolved();
    if (!ok) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
    if (cleared_only) {
      base.store->RecordChange(Fold(path), REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
    } else {
      base.store->RecordChange(Fold(path.substr(0, path.rfind(L'\\'))), REG_NOTIFY_CHANGE_NAME);
      base.store->RecordChange(Fold(path), detail::kChangeKeyDeleted);
    }
    if (!base.store->Commit()) {
      base.store->Rollback();
      return ERROR_CANTWRITE;
    }
  }
  detail::WakeWatcher();
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegDeleteKey(HKEY key, std::wstring_view subkey) {
  if (subkey.empty()) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(key, subkey, 0, false);
}

LONG RegDeleteKeyEx(HKEY key, std::wstring_view subkey, REGSAM view) {
  if (subkey.empty()) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(key, subkey, view, false);
}

LONG RegDeleteTree(HKEY key, std::wstring_view subkey) {
  return DeleteKeyImpl(key, subkey, 0, true);
}

LONG RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, DWORD filter, HANDLE event,
                             bool asynchronous) {
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  if (!Allowed(base, KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  std::shared_ptr<threading::Event> target;
  if (asynchronous) {
    target = ReferenceHandleAs<threading::Event>(event);
    if (!target) return ERROR_INVALID_HANDLE;
  } else {
    target = std::make_shared<threading::Event>(true, false);
  }
  std::int64_t after = 0;
  {
    std::lock_guard lock(base.store->mutex());
    after = base.store->LastChange();
  }
  detail::AddWatch(base.store->file(), Fold(base.path), watch_subtree, filter, target, after);
  if (!asynchronous) {
    HANDLE wait = InsertHandle(target);
    threading::WaitForSingleObject(wait, threading::INFINITE);
    CloseHandle(wait);
  }
  return ERROR_SUCCESS;
}

LONG GetKeyPath(HKEY key, std::wstring* path) {
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  *path = base.path;
  return ERROR_SUCCESS;
}

namespace {

// Keys keep no descriptors of their own: a user's hive (HKEY_USERS\<SID> and
// its "<SID>_Classes" twin) belongs to that user, every other key to the
// built-in Administrators, as on a freshly installed system.
security::Sid KeyOwner(std::wstring_view path) {
  constexpr std::wstring_view kUsers = L"HKEY_USERS\\";
  if (path.size() > kUsers.size() && EqualsNoCase(path.substr(0, kUsers.size()), kUsers)) {
    std::wstring_view hive = path.substr(kUsers.size());
    hive = hive.substr(0, hive.find(L'\\'));
    constexpr std::wstring_view kClasses = L"_Classes";
    if (hive.size() > kClasses.size() &&
        EqualsNoCase(hive.substr(hive.size() - kClasses.size()), kClasses)) {
      hive.remove_suffix(kClasses.size());
    }
    security::Sid sid;
    if (security::ConvertStringSidToSid(hive, &sid) == ERROR_SUCCESS && hive.starts_with(L"S-"))
      return sid;
  }
  return security::BuiltinAdministratorsSid();
}

}  // namespace

namespace {

constexpr BYTE kContainerInherit = 0x02;
constexpr BYTE kNoPropagateInherit = 0x04;
constexpr BYTE kInheritOnly = 0x08;
constexpr BYTE kInherited = 0x10;

// The entries a key `depth` levels below a key with this DACL inherits: the
// container-inheritable ones (those that stop propagating only by a child).
std::vector<security::Ace> InheritedEntries(const std::vector<security::Ace>& dacl, int depth) {
  std::vector<security::Ace> inherited;
  for (const security::Ace& ace : dacl) {
    if (!(ace.flags & kContainerInherit)) continue;
    const bool last = (ace.flags & kNoPropagateInherit) != 0;
    if (last && depth > 1) continue;
    security::Ace entry = ace;
    entry.flags = static_cast<BYTE>((last ? 0 : ace.flags & ~kInheritOnly) | kInherited);
    inherited.push_back(entry);
  }
  return inherited;
}

// A key's descriptor: the one set on it; else the owner its hive stands for,
// SYSTEM as group, and the entries it inherits from the nearest key above it
// that was given a descriptor, or when that passes nothing on the DACL of a
// fresh system (SYSTEM and Administrators full control, the hive's user full
// control of its own hive, Users read).
security::SecurityDescriptor KeySecurity(Store& store, const Base& base) {
  const auto nearest = store.NearestSecurity(base.id);
  security::SecurityDescriptor stored;
  const bool read =
      nearest && security::FromSelfRelative(nearest->first.data(), nearest->first.size(),
                                            &stored) == ERROR_SUCCESS;
  if (read && nearest->second == 0) return stored;
  security::SecurityDescriptor parts;
  parts.owner = KeyOwner(base.path);
  parts.group = security::LocalSystemSid();
  if (read && stored.dacl) {
    auto inherited = InheritedEntries(*stored.dacl, nearest->second);
    if (!inherited.empty()) {
      parts.dacl = std::move(inherited);
      return parts;
    }
  }
  std::vector<security::Ace> dacl = {{security::ACCESS_ALLOWED_ACE_TYPE, kContainerInherit,
                                      KEY_ALL_ACCESS, security::LocalSystemSid()},
                                     {security::ACCESS_ALLOWED_ACE_TYPE, kContainerInherit,
                                      KEY_ALL_ACCESS, security::BuiltinAdministratorsSid()}};
  if (*parts.owner != security::BuiltinAdministratorsSid())
    dacl.push_back(
        {security::ACCESS_ALLOWED_ACE_TYPE, kContainerInherit, KEY_ALL_ACCESS, *parts.owner});
  dacl.push_back({security::ACCESS_ALLOWED_ACE_TYPE, kContainerInherit, KEY_READ,
                  security::BuiltinUsersSid()});
  parts.dacl = std::move(dacl);
  return parts;
}

constexpr DWORD kKnownSecurity = security::OWNER_SECURITY_INFORMATION |
                                 security::GROUP_SECURITY_INFORMATION |
                                 security::DACL_SECURITY_INFORMATION;
// The inheritance bits a caller may add to the information; inheritance is
// not modelled, so they change nothing.
constexpr DWORD kInheritanceBits = 0x80000000u | 0x40000000u | 0x20000000u | 0x10000000u;

}  // namespace

void SetKeyAccessCheck(KeyAccessCheck check) {
  g_access_check = check;
}

LONG RegGetKeySecurity(HKEY key, DWORD information, void* descriptor, DWORD* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  information &= ~kInheritanceBits;
  if (information & ~kKnownSecurity) return ERROR_NOT_SUPPORTED;
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  constexpr REGSAM kReadControl = 0x00020000;
  if (!Allowed(base, kReadControl)) return ERROR_ACCESS_DENIED;
  if (LONG fault = FaultFor(FaultPoint::kGetSecurity, base.path)) return fault;
  security::SecurityDescriptor whole;
  {
    std::lock_guard lock(base.store->mutex());
    if (!base.store->KeyExists(base.id)) return ERROR_KEY_DELETED;
    whole = KeySecurity(*base.store, base);
  }
  security::SecurityDescriptor parts;
  if (information & security::OWNER_SECURITY_INFORMATION) parts.owner = whole.owner;
  if (information & security::GROUP_SECURITY_INFORMATION) parts.group = whole.group;
  if (information & security::DACL_SECURITY_INFORMATION) parts.dacl = whole.dacl;
  const std::vector<BYTE> bytes = security::ToSelfRelative(parts);
  const DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (descriptor == nullptr || room < bytes.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(descriptor, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LONG RegSetKeySecurity(HKEY key, DWORD information, const void* descriptor) {
  information &= ~kInheritanceBits;
  if (descriptor == nullptr || information == 0) return ERROR_INVALID_PARAMETER;
  if (information & ~kKnownSecurity) return ERROR_NOT_SUPPORTED;
  const auto* bytes = static_cast<const BYTE*>(descriptor);
  // The block is self-relative; its length is that of its farthest part,
  // which FromSelfRelative checks against what it reads.
  security::SecurityDescriptor wanted;
  if (DWORD rc = security::FromSelfRelative(bytes, security::SelfRelativeLength(bytes), &wanted))
    return static_cast<LONG>(rc);
  return SetKeySecurity(key, information, wanted);
}

LONG SetKeySecurity(HKEY key, DWORD information, const security::SecurityDescriptor& wanted) {
  information &= ~kInheritanceBits;
  if (information == 0) return ERROR_INVALID_PARAMETER;
  if (information & ~kKnownSecurity) return ERROR_NOT_SUPPORTED;
  Base base;
  if (LONG e = ResolveBase(key, &base)) return e;
  // Windows asks WRITE_OWNER of the handle for the owner and the group,
  // WRITE_DAC for the DACL.
  constexpr REGSAM kWriteDac = 0x00040000, kWriteOwner = 0x00080000;
  if ((information &
       (security::OWNER_SECURITY_INFORMATION | security::GROUP_SECURITY_INFORMATION)) &&
      !Allowed(base, kWriteOwner))
    return ERROR_ACCESS_DENIED;
  if ((information & security::DACL_SECURITY_INFORMATION) && !Allowed(base, kWriteDac))
    return ERROR_ACCESS_DENIED;
  constexpr LONG kInvalidPrimaryGroup = 1308;  // ERROR_INVALID_PRIMARY_GROUP
  if ((information & security::OWNER_SECURITY_INFORMATION) && !wanted.owner)
    return ERROR_INVALID_OWNER;
  if ((information & security::GROUP_SECURITY_INFORMATION) && !wanted.group)
    return kInvalidPrimaryGroup;
  std::lock_guard lock(base.store->mutex());
  if (!base.store->KeyExists(base.id)) return ERROR_KEY_DELETED;
  security::SecurityDescriptor merged = KeySecurity(*base.store, base);
  if (information & security::OWNER_SECURITY_INFORMATION) merged.owner = wanted.owner;
  if (information & security::GROUP_SECURITY_INFORMATION) merged.group = wanted.group;
  if (information & security::DACL_SECURITY_INFORMATION) merged.dacl = wanted.dacl;
  if (!base.store->Begin()) return ERROR_CANTWRITE;
  if (!base.store->SetSecurity(base.id, security::ToSelfRelative(merged))) {
    base.store->Rollback();
    return ERROR_CANTWRITE;
  }
  base.store->RecordChange(Fold(base.path), REG_NOTIFY_CHANGE_SECURITY);
  if (!base.store->Commit()) return ERROR_CANTWRITE;
  return ERROR_SUCCESS;
}

HKEY PredefinedKeyFromName(std::wstring_view name) {
  static const std::pair<const wchar_t*, HKEY> kNames[] = {
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {L"HKCR", HKEY_CLASSES_ROOT},
      {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKCU", HKEY_CURRENT_USER},
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {L"HKLM", HKEY_LOCAL_MACHINE},
      {L"HKEY_USERS", HKEY_USERS},
      {L"HKU", HKEY_USERS},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {L"HKCC", HKEY_CURRENT_CONFIG},
  };
  for (const auto& [text, key] : kNames) {
    if (name == text) return key;
  }
  return nullptr;
}

CommitMark TakeCommitMark() {
  CommitMark mark;
  {
    // An injected fault answers without the store: no answer may stand on it.
    Fault& f = Faults();
    std::lock_guard lock(f.mutex);
    if (!f.table.empty()) return mark;
  }
  const std::shared_ptr<Store> store = detail::CurrentStore();
  if (!store) return mark;
  std::lock_guard lock(store->mutex());
  const WalCommitWatch::Mark commits = store->CommitMark();
  if (!commits.taken) return mark;
  static_assert(sizeof(commits.header) == sizeof(mark.commits));
  mark.store = store->serial();
  std::copy(std::begin(commits.header), std::end(commits.header), std::begin(mark.commits));
  return mark;
}

void InjectFaultForTesting(FaultPoint point, std::wstring_view key_path, LONG code) {
  Fault& f = Faults();
  std::lock_guard lock(f.mutex);
  f.table[{point, Fold(key_path)}] = code;
}

void ClearFaultsForTesting() {
  Fault& f = Faults();
  std::lock_guard lock(f.mutex);
  f.table.clear();
}

}  // namespace platform::registry
