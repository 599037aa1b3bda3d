// The kernel's Zw*Key calls over platform/registry, with registry callbacks.
#include <algorithm>

#include "platform/kernel/kernel_state.h"
#include "platform/registry/registry.h"

namespace platform::kernel {
namespace {

namespace reg = platform::registry;

constexpr ULONG kStringTag = PoolTag("Strg");

thread_local const REG_CREATE_KEY_INFORMATION* t_create = nullptr;
thread_local bool t_blocked = false;

NTSTATUS FromWin32(LONG code) {
  switch (code) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    case ERROR_NO_MORE_ITEMS:
      return STATUS_NO_MORE_ENTRIES;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// \REGISTRY\MACHINE\X -> HKLM and "X"; false for a path outside both hives.
bool SplitPath(const std::u16string& path, HKEY* root, std::wstring* subkey) {
  static const struct {
    std::u16string_view prefix;
    HKEY root;
  } hives[] = {{u"\\REGISTRY\\MACHINE", HKEY_LOCAL_MACHINE}, {u"\\REGISTRY\\USER", HKEY_USERS}};
  std::u16string upper = UpperCase(path);
  for (const auto& hive : hives) {
    if (upper.compare(0, hive.prefix.size(), hive.prefix) != 0) continue;
    if (upper.size() == hive.prefix.size()) {
      *root = hive.root;
      subkey->clear();
      return true;
    }
    if (upper[hive.prefix.size()] != u'\\') continue;
    *root = hive.root;
    *subkey = Wide(std::u16string_view(path).substr(hive.prefix.size() + 1));
    while (!subkey->empty() && subkey->back() == L'\\') subkey->pop_back();
    return true;
  }
  return false;
}

KEY_OBJECT* KeyFromHandle(Kernel::State& s, HANDLE handle) {
  auto it = s.handles.find(handle);
  if (it == s.handles.end() || it->second.kind != ObjectKind::kKey) return nullptr;
  return static_cast<KEY_OBJECT*>(it->second.object);
}

// A reference on the key object a handle names, for one operation.
class KeyReference {
 public:
  explicit KeyReference(HANDLE handle) {
    Kernel::State& s = Kernel::Current().state();
    std::lock_guard lock(s.mutex);
    key_ = KeyFromHandle(s, handle);
    if (key_) ++s.objects[key_].references;
  }
  ~KeyReference() {
    if (key_) ObDereferenceObject(key_);
  }
  KeyReference(const KeyReference&) = delete;
  KeyReference& operator=(const KeyReference&) = delete;
  KEY_OBJECT* key() const { return key_; }

 private:
  KEY_OBJECT* key_ = nullptr;
};

// Files a block under a name no path has (its path, a nul, its address): no
// open of the path meets it, and it lives as long as its key objects.
void FileAsideLocked(Kernel::State& s, decltype(Kernel::State::controlBlocks)::node_type node) {
  const KEY_CONTROL_BLOCK* block = node.mapped().get();
  node.key() =
      UpperCase(block->path) + u'\0' +
      std::u16string(reinterpret_cast<const char16_t*>(&block), sizeof(block) / sizeof(char16_t));
  s.controlBlocks.insert(std::move(node));
}

// A new key body for a path, sharing the path's control block.
KEY_OBJECT* NewKeyObject(Kernel::State& s, const std::u16string& path) {
  auto& block = s.controlBlocks[UpperCase(path)];
  if (!block) block = std::make_unique<KEY_CONTROL_BLOCK>();
  block->path = path;
  ++block->keyObjects;
  auto key = std::make_unique<KEY_OBJECT>();
  key->KeyControlBlock = block.get();
  KEY_OBJECT* raw = key.get();
  s.keys.push_back(std::move(key));
  s.AddObject(raw, ObjectKind::kKey);
  return raw;
}

std::vector<RegistryCallback> Callbacks(Kernel::State& s) {
  std::lock_guard lock(s.mutex);
  return s.registryCallbacks;
}

thread_local std::vector<const RegistryCallbackRundown*> t_inCallbacks;

// Calls one callback unless its unregistration began; false when skipped.
bool Invoke(const RegistryCallback& c, REG_NOTIFY_CLASS cls, PVOID info, NTSTATUS* status) {
  RegistryCallbackRundown& rundown = *c.rundown;
  {
    std::lock_guard lock(rundown.mutex);
    if (rundown.removed) return false;
    ++rundown.active;
  }
  t_inCallbacks.push_back(&rundown);
  *status = c.function(c.context, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(cls)), info);
  t_inCallbacks.pop_back();
  std::lock_guard lock(rundown.mutex);
  if (--rundown.active == 0) rundown.idle.notify_all();
  return true;
}

// Runs the pre callbacks; a failure blocks the operation. Returns how many
// callbacks agreed, so only those hear the post notification.
NTSTATUS RunPre(const std::vector<RegistryCallback>& callbacks, REG_NOTIFY_CLASS cls, PVOID info,
                size_t* agreed) {
  *agreed = 0;
  t_blocked = false;
  for (const auto& c : callbacks) {
    NTSTATUS status = STATUS_SUCCESS;
    Invoke(c, cls, info, &status);
    if (!NT_SUCCESS(status)) {
      t_blocked = true;
      return status;
    }
    ++*agreed;
  }
  return STATUS_SUCCESS;
}

void RunPost(const std::vector<RegistryCallback>& callbacks, size_t agreed, REG_NOTIFY_CLASS cls,
             PVOID info) {
  for (size_t i = 0; i < agreed && i < callbacks.size(); ++i) {
    NTSTATUS ignored = STATUS_SUCCESS;
    Invoke(callbacks[i], cls, info, &ignored);
  }
}

// One operation on an open key: pre callbacks, the change, post callbacks.
template <class Apply>
NTSTATUS KeyOperation(HANDLE handle, REG_NOTIFY_CLASS pre, REG_NOTIFY_CLASS post, PVOID preInfo,
                      PVOID* objectSlot, Apply apply) {
  // The operation holds the key object, so a close of the handle meanwhile
  // cannot free it under the callbacks.
  KeyReference held(handle);
  KEY_OBJECT* key = held.key();
  if (!key) return STATUS_INVALID_HANDLE;
  *objectSlot = key;
  auto callbacks = Callbacks(Kernel::Current().state());
  size_t agreed = 0;
  NTSTATUS status = RunPre(callbacks, pre, preInfo, &agreed);
  if (NT_SUCCESS(status)) status = apply(key);
  // Build 2600 has no post-notifications past the open and create ones.
  if (post >= RegNtPostDeleteKey && Kernel::Current().version().build < 3790) return status;
  REG_POST_OPERATION_INFORMATION postInfo{key, status, preInfo};
  RunPost(callbacks, agreed, post, &postInfo);
  return status;
}

std::u16string CompletePath(Kernel::State& s, POBJECT_ATTRIBUTES attributes, KEY_OBJECT** root) {
  std::u16string name = KsimToText(attributes->ObjectName);
  *root = nullptr;
  if (!attributes->RootDirectory) return name;
  std::lock_guard lock(s.mutex);
  *root = KeyFromHandle(s, attributes->RootDirectory);
  if (!*root) return {};
  return (*root)->KeyControlBlock->path + u"\\" + name;
}

NTSTATUS CreateOrOpen(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      ULONG createOptions, ULONG* disposition, bool create) {
  if (!handle || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  KEY_OBJECT* rootKey = nullptr;
  std::u16string path = CompletePath(s, attributes, &rootKey);
  if (attributes->RootDirectory && !rootKey) return STATUS_INVALID_HANDLE;
  HKEY hive;
  std::wstring subkey;
  if (!SplitPath(path, &hive, &subkey)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const bool oldBuild = Kernel::Current().version().build < 3790;
  ULONG localDisposition = 0;
  REG_CREATE_KEY_INFORMATION info{};
  UNICODE_STRING complete;
  std::u16string completeText = oldBuild ? path : KsimToText(attributes->ObjectName);
  RtlInitUnicodeString(&complete, completeText.c_str());
  info.CompleteName = &complete;
  info.RootObject = oldBuild ? nullptr : rootKey;
  info.CreateOptions = createOptions;
  info.Disposition = &localDisposition;
  REG_NOTIFY_CLASS pre = create ? (oldBuild ? RegNtPreCreateKey : RegNtPreCreateKeyEx)
                                : (oldBuild ? RegNtPreOpenKey : RegNtPreOpenKeyEx);
  REG_NOTIFY_CLASS post = create ? (oldBuild ? RegNtPostCreateKey : RegNtPostCreateKeyEx)
                                 : (oldBuild ? RegNtPostOpenKey : RegNtPostOpenKeyEx);
  auto callbacks = Callbacks(s);
  size_t agreed = 0;
  NTSTATUS status = RunPre(callbacks, pre, &info, &agreed);
  KEY_OBJECT* key = nullptr;
  if (NT_SUCCESS(status)) {
    HKEY opened = nullptr;
    LONG code;
    if (create) {
      DWORD d = 0;
      code = reg::RegCreateKeyEx(hive, subkey, createOptions, reg::KEY_ALL_ACCESS, &opened, &d);
      localDisposition = d;
    } else {
      code = reg::RegOpenKeyEx(hive, subkey, 0, reg::KEY_READ, &opened);
    }
    if (opened) reg::RegCloseKey(opened);
    status = FromWin32(code);
    if (NT_SUCCESS(status)) {
      std::lock_guard lock(s.mutex);
      key = NewKeyObject(s, path);
      *handle =
          s.InsertHandle(key, ObjectKind::kKey, access, attributes->Attributes & OBJ_KERNEL_HANDLE);
      // Held for the post callbacks, whatever happens to the handle meanwhile.
      ++s.objects[key].references;
    }
  }
  if (disposition && NT_SUCCESS(status)) *disposition = localDisposition;
  t_create = &info;
  if (oldBuild) {
    REG_POST_CREATE_KEY_INFORMATION postInfo{&complete, key, status};
    RunPost(callbacks, agreed, post, &postInfo);
  } else {
    REG_POST_OPERATION_INFORMATION postInfo{key, status, &info};
    RunPost(callbacks, agreed, post, &postInfo);
  }
  t_create = nullptr;
  if (key) ObDereferenceObject(key);
  return status;
}

// The key's path as its control block holds it now: another open of the
// path and a rename write it under the state mutex while operations run.
std::u16string KeyPath(const KEY_OBJECT* key) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  return key->KeyControlBlock->path;
}

LONG OpenKeyPath(const KEY_OBJECT* key, REGSAM access, HKEY* out) {
  // The path may name a key made after this one was deleted.
  if (key->KeyControlBlock->deleted) return ERROR_KEY_DELETED;
  HKEY hive;
  std::wstring subkey;
  if (!SplitPath(KeyPath(key), &hive, &subkey)) return ERROR_FILE_NOT_FOUND;
  return reg::RegOpenKeyEx(hive, subkey, 0, access, out);
}

struct ScopedHkey {
  HKEY key = nullptr;
  ~ScopedHkey() {
    if (key) reg::RegCloseKey(key);
  }
};

// Fills a value information block; the needed length always comes back.
NTSTATUS FillValueInformation(KEY_VALUE_INFORMATION_CLASS infoClass, const std::wstring& name,
                              DWORD type, const std::vector<BYTE>& data, PVOID info, ULONG length,
                              ULONG* resultLength) {
  std::u16string name16(name.begin(), name.end());
  ULONG fixed = 0;
  ULONG needed = 0;
  switch (infoClass) {
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      needed = fixed + static_cast<ULONG>(data.size());
      break;
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      needed = fixed + static_cast<ULONG>(name16.size() * 2);
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      needed = fixed + static_cast<ULONG>(name16.size() * 2 + data.size());
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (resultLength) *resultLength = needed;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(info);
  switch (infoClass) {
    case KeyValuePartialInformation: {
      auto* p = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = type;
      p->DataLength = static_cast<ULONG>(data.size());
      if (length < needed) return STATUS_BUFFER_OVERFLOW;
      if (!data.empty()) std::memcpy(out + fixed, data.data(), data.size());
      break;
    }
    case KeyValueBasicInformation: {
      auto* p = static_cast<KEY_VALUE_BASIC_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = type;
      p->NameLength = static_cast<ULONG>(name16.size() * 2);
      if (length < needed) return STATUS_BUFFER_OVERFLOW;
      std::memcpy(out + fixed, name16.data(), name16.size() * 2);
      break;
    }
    default: {
      auto* p = static_cast<KEY_VALUE_FULL_INFORMATION*>(info);
      p->TitleIndex = 0;
      p->Type = type;
      p->NameLength = static_cast<ULONG>(name16.size() * 2);
      p->DataOffset = fixed + p->NameLength;
      p->DataLength = static_cast<ULONG>(data.size());
      if (length < needed) return STATUS_BUFFER_OVERFLOW;
      std::memcpy(out + fixed, name16.data(), name16.size() * 2);
      if (!data.empty()) std::memcpy(out + p->DataOffset, data.data(), data.size());
      break;
    }
  }
  return STATUS_SUCCESS;
}

LONG CopyTree(HKEY from, HKEY to) {
  for (DWORD i = 0;; ++i) {
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG code = reg::RegEnumValue(from, i, &name, &type, &data);
    if (code == ERROR_NO_MORE_ITEMS) break;
    if (code != ERROR_SUCCESS) return code;
    code = reg::RegSetValueEx(to, name, type, data.data(), static_cast<DWORD>(data.size()));
    if (code != ERROR_SUCCESS) return code;
  }
  for (DWORD i = 0;; ++i) {
    std::wstring name;
    LONG code = reg::RegEnumKeyEx(from, i, &name);
    if (code == ERROR_NO_MORE_ITEMS) break;
    if (code != ERROR_SUCCESS) return code;
    ScopedHkey source, target;
    code = reg::RegOpenKeyEx(from, name, 0, reg::KEY_READ, &source.key);
    if (code == ERROR_SUCCESS) {
      code = reg::RegCreateKeyEx(to, name, 0, reg::KEY_ALL_ACCESS, &target.key);
    }
    if (code == ERROR_SUCCESS) code = CopyTree(source.key, target.key);
    if (code != ERROR_SUCCESS) return code;
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool KsimLastRegistryOperationBlocked() {
  return t_blocked;
}

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG,
                     PUNICODE_STRING, ULONG createOptions, ULONG* disposition) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwCreateKey")) return failure;
  return CreateOrOpen(key, access, attributes, createOptions, disposition, true);
}

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwOpenKey")) return failure;
  return CreateOrOpen(key, access, attributes, 0, nullptr, false);
}

NTSTATUS KsimQueryCreateKeyParameters(ULONG* createOptions, ULONG* disposition) {
  if (!t_create) return STATUS_NOT_FOUND;
  if (createOptions) *createOptions = t_create->CreateOptions;
  if (disposition) *disposition = *t_create->Disposition;
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE handle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwSetValueKey")) return failure;
  REG_SET_VALUE_KEY_INFORMATION info{nullptr, valueName, titleIndex, type, data, dataSize};
  return KeyOperation(handle, RegNtPreSetValueKey, RegNtPostSetValueKey, &info, &info.Object,
                      [&](KEY_OBJECT* key) {
                        ScopedHkey h;
                        LONG code = OpenKeyPath(key, reg::KEY_SET_VALUE, &h.key);
                        if (code == ERROR_SUCCESS) {
                          code = reg::RegSetValueEx(h.key, Wide(KsimToText(valueName)), type,
                                                    static_cast<const BYTE*>(data), dataSize);
                        }
                        return FromWin32(code);
                      });
}

NTSTATUS ZwQueryValueKey(HANDLE handle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                         ULONG* resultLength) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwQueryValueKey")) return failure;
  REG_QUERY_VALUE_KEY_INFORMATION pre{nullptr, valueName, infoClass, info, length, resultLength};
  return KeyOperation(handle, RegNtPreQueryValueKey, RegNtPostQueryValueKey, &pre, &pre.Object,
                      [&](KEY_OBJECT* key) {
                        ScopedHkey h;
                        LONG code = OpenKeyPath(key, reg::KEY_QUERY_VALUE, &h.key);
                        if (code != ERROR_SUCCESS) return FromWin32(code);
                        const std::wstring name = Wide(KsimToText(valueName));
                        DWORD type = 0;
                        std::vector<BYTE> data;
                        code = reg::QueryBinaryValue(h.key, name, &data, &type);
                        if (code != ERROR_SUCCESS) return FromWin32(code);
                        return FillValueInformation(infoClass, name, type, data, info, length,
                                                    resultLength);
                      });
}

NTSTATUS ZwEnumerateValueKey(HANDLE handle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID info, ULONG length, ULONG* resultLength) {
  ZwCallScope zw_call;
  KeyReference held(handle);
  KEY_OBJECT* key = held.key();
  if (!key) return STATUS_INVALID_HANDLE;
  ScopedHkey h;
  LONG code = OpenKeyPath(key, reg::KEY_QUERY_VALUE, &h.key);
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (code == ERROR_SUCCESS) code = reg::RegEnumValue(h.key, index, &name, &type, &data);
  if (code != ERROR_SUCCESS) return FromWin32(code);
  return FillValueInformation(infoClass, name, type, data, info, length, resultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE handle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info,
                        ULONG length, ULONG* resultLength) {
  ZwCallScope zw_call;
  if (infoClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  KeyReference held(handle);
  KEY_OBJECT* key = held.key();
  if (!key) return STATUS_INVALID_HANDLE;
  ScopedHkey h;
  LONG code = OpenKeyPath(key, reg::KEY_ENUMERATE_SUB_KEYS, &h.key);
  std::wstring name;
  if (code == ERROR_SUCCESS) code = reg::RegEnumKeyEx(h.key, index, &name);
  if (code != ERROR_SUCCESS) return FromWin32(code);
  ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  ULONG needed = fixed + static_cast<ULONG>(name.size() * 2);
  if (resultLength) *resultLength = needed;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* basic = static_cast<KEY_BASIC_INFORMATION*>(info);
  basic->LastWriteTime.QuadPart = 0;
  basic->TitleIndex = 0;
  basic->NameLength = static_cast<ULONG>(name.size() * 2);
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < name.size(); ++i) basic->Name[i] = static_cast<char16_t>(name[i]);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE handle, PUNICODE_STRING valueName) {
  ZwCallScope zw_call;
  REG_DELETE_VALUE_KEY_INFORMATION info{nullptr, valueName};
  return KeyOperation(handle, RegNtPreDeleteValueKey, RegNtPostDeleteValueKey, &info, &info.Object,
                      [&](KEY_OBJECT* key) {
                        ScopedHkey h;
                        LONG code = OpenKeyPath(key, reg::KEY_SET_VALUE, &h.key);
                        if (code == ERROR_SUCCESS) {
                          code = reg::RegDeleteValue(h.key, Wide(KsimToText(valueName)));
                        }
                        return FromWin32(code);
                      });
}

NTSTATUS ZwDeleteKey(HANDLE handle) {
  ZwCallScope zw_call;
  REG_DELETE_KEY_INFORMATION info{nullptr};
  return KeyOperation(handle, RegNtPreDeleteKey, RegNtPostDeleteKey, &info, &info.Object,
                      [&](KEY_OBJECT* key) {
                        KEY_CONTROL_BLOCK* block = key->KeyControlBlock;
                        if (block->deleted) return STATUS_KEY_DELETED;
                        HKEY hive;
                        std::wstring subkey;
                        if (!SplitPath(KeyPath(key), &hive, &subkey) || subkey.empty()) {
                          return STATUS_ACCESS_DENIED;
                        }
                        const LONG code = reg::RegDeleteKey(hive, subkey);
                        if (code != ERROR_SUCCESS) return FromWin32(code);
                        // Its open handles keep the block; a key made at the path from now
                        // on gets a block of its own.
                        Kernel::State& s = Kernel::Current().state();
                        std::lock_guard lock(s.mutex);
                        block->deleted = true;
                        auto filed = s.controlBlocks.find(UpperCase(block->path));
                        if (filed != s.controlBlocks.end() && filed->second.get() == block)
                          FileAsideLocked(s, s.controlBlocks.extract(filed));
                        return STATUS_SUCCESS;
                      });
}

NTSTATUS ZwRenameKey(HANDLE handle, PUNICODE_STRING newName) {
  ZwCallScope zw_call;
  REG_RENAME_KEY_INFORMATION info{nullptr, newName};
  return KeyOperation(
      handle, RegNtPreRenameKey, RegNtPostRenameKey, &info, &info.Object, [&](KEY_OBJECT* key) {
        if (key->KeyControlBlock->deleted) return STATUS_KEY_DELETED;
        const std::u16string oldPath = KeyPath(key);
        size_t slash = oldPath.find_last_of(u'\\');
        std::u16string newPath = oldPath.substr(0, slash + 1) + KsimToText(newName);
        HKEY hive, newHive;
        std::wstring oldSub, newSub;
        if (!SplitPath(oldPath, &hive, &oldSub) || !SplitPath(newPath, &newHive, &newSub) ||
            oldSub.empty()) {
          return STATUS_ACCESS_DENIED;
        }
        ScopedHkey existing;
        if (reg::RegOpenKeyEx(hive, newSub, 0, reg::KEY_READ, &existing.key) == ERROR_SUCCESS) {
          return STATUS_OBJECT_NAME_COLLISION;
        }
        ScopedHkey from, to;
        LONG code = reg::RegOpenKeyEx(hive, oldSub, 0, reg::KEY_READ, &from.key);
        if (code == ERROR_SUCCESS) {
          code = reg::RegCreateKeyEx(hive, newSub, 0, reg::KEY_ALL_ACCESS, &to.key);
        }
        if (code == ERROR_SUCCESS) code = CopyTree(from.key, to.key);
        if (code == ERROR_SUCCESS) code = reg::RegDeleteTree(hive, oldSub);
        if (code != ERROR_SUCCESS) return FromWin32(code);
        // The control block follows the key to its new name.
        Kernel::State& s = Kernel::Current().state();
        std::lock_guard lock(s.mutex);
        auto node = s.controlBlocks.extract(UpperCase(oldPath));
        if (!node.empty()) {
          KEY_CONTROL_BLOCK* block = node.mapped().get();
          block->path = newPath;
          node.key() = UpperCase(newPath);
          auto inserted = s.controlBlocks.insert(std::move(node));
          // The new path's block is still held by key objects of a key that
          // went otherwise than by ZwDeleteKey (with its parent's tree, or by
          // a writer outside the kernel): this one waits aside until it goes.
          if (!inserted.inserted) FileAsideLocked(s, std::move(inserted.node));
        }
        return STATUS_SUCCESS;
      });
}

NTSTATUS KsimCloseKeyHandle(Kernel::State& s, HANDLE handle, PVOID object) {
  REG_KEY_HANDLE_CLOSE_INFORMATION info{object};
  size_t agreed = 0;
  RunPre(Callbacks(s), RegNtPreKeyHandleClose, &info, &agreed);
  std::lock_guard lock(s.mutex);
  s.handles.erase(handle);
  s.ReleaseKeyIfUnusedLocked(static_cast<KEY_OBJECT*>(object));
  return STATUS_SUCCESS;
}

void Kernel::State::ReleaseKeyIfUnusedLocked(KEY_OBJECT* key) {
  if (!UnheldLocked(key, ObjectKind::kKey)) return;
  KEY_CONTROL_BLOCK* block = key->KeyControlBlock;
  objects.erase(key);
  EraseOwned(keys, key);
  if (--block->keyObjects > 0) return;
  // Filed under its path, or under the name it was set aside with when a
  // rename found the new path taken.
  const std::u16string path = UpperCase(block->path);
  auto it = controlBlocks.find(path);
  const bool filedUnderPath = it != controlBlocks.end() && it->second.get() == block;
  if (!filedUnderPath) {
    it = std::find_if(controlBlocks.begin(), controlBlocks.end(),
                      [block](const auto& entry) { return entry.second.get() == block; });
  }
  if (it != controlBlocks.end()) controlBlocks.erase(it);
  if (!filedUnderPath) return;
  // A block set aside for this path takes the path back, unless its key was
  // deleted.
  const std::u16string aside = path + u'\0';
  for (auto next = controlBlocks.lower_bound(aside);
       next != controlBlocks.end() && next->first.starts_with(aside); ++next) {
    if (next->second->deleted) continue;
    auto node = controlBlocks.extract(next);
    node.key() = path;
    controlBlocks.insert(std::move(node));
    return;
  }
}

NTSTATUS CmRegisterCallback(PEX_CALLBACK_FUNCTION function, PVOID context, PLARGE_INTEGER cookie) {
  if (NTSTATUS failure = InjectedFailure("CmRegisterCallback")) return failure;
  if (!function || !cookie) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  LONGLONG value = s.nextCookie++;
  s.registryCallbacks.push_back(
      RegistryCallback{function, context, value, std::make_shared<RegistryCallbackRundown>()});
  cookie->QuadPart = value;
  return STATUS_SUCCESS;
}

NTSTATUS CmUnRegisterCallback(LARGE_INTEGER cookie) {
  Kernel::State& s = Kernel::Current().state();
  std::unique_lock lock(s.mutex);
  auto& list = s.registryCallbacks;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const RegistryCallback& c) { return c.cookie == cookie.QuadPart; });
  if (it == list.end()) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<RegistryCallbackRundown> rundown = it->rundown;
  list.erase(it);
  lock.unlock();
  // Calls in progress end first (a callback that unregisters itself does
  // not wait for its own call).
  std::unique_lock wait(rundown->mutex);
  rundown->removed = true;
  const int own =
      static_cast<int>(std::count(t_inCallbacks.begin(), t_inCallbacks.end(), rundown.get()));
  rundown->idle.wait(wait, [&] { return rundown->active <= own; });
  return STATUS_SUCCESS;
}

PVOID KsimGetKeyControlBlock(PVOID keyObject) {
  auto* key = static_cast<KEY_OBJECT*>(keyObject);
  return key && key->Type == kKeyBodyTag ? key->KeyControlBlock : nullptr;
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const char16_t* path,
                                RTL_QUERY_REGISTRY_TABLE* table, PVOID context, PVOID) {
  std::u16string full;
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      full = path;
      break;
    case RTL_REGISTRY_SERVICES:
      full = std::u16string(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\") + path;
      break;
    case RTL_REGISTRY_CONTROL:
      full = std::u16string(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\") + path;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, full.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;
  for (RTL_QUERY_REGISTRY_TABLE* entry = table; entry->QueryRoutine || entry->Name; ++entry) {
    if (!entry->Name) {
      status = STATUS_INVALID_PARAMETER;  // whole-key enumeration is not offered
      break;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, entry->Name);
    ULONG needed = 0;
    std::vector<uint8_t> buffer(512);
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                             static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      buffer.resize(needed);
      status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                               static_cast<ULONG>(buffer.size()), &needed);
    }
    ULONG type;
    const void* data;
    ULONG size;
    const bool typeCheck = (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    const ULONG defaultType =
        typeCheck ? entry->DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1)
                  : entry->DefaultType;
    if (NT_SUCCESS(status)) {
      auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
      type = partial->Type;
      data = partial->Data;
      size = partial->DataLength;
      if (typeCheck) {
        const ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (type != expected || (expected == REG_DWORD && size != 4)) {
          status = STATUS_OBJECT_TYPE_MISMATCH;
          break;
        }
      }
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND &&
               !(entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) && defaultType != REG_NONE) {
      type = defaultType;
      data = entry->DefaultData;
      size = entry->DefaultLength;
      status = STATUS_SUCCESS;
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND &&
               !(entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) {
      status = STATUS_SUCCESS;
      continue;
    } else {
      break;
    }
    if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
      if (type == REG_DWORD && size == 4) {
        std::memcpy(entry->EntryContext, data, 4);
      } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        auto* out = static_cast<UNICODE_STRING*>(entry->EntryContext);
        ULONG chars = size / 2;
        const auto* text = static_cast<const char16_t*>(data);
        while (chars && text[chars - 1] == 0) --chars;
        if (!out->Buffer) {
          out->Buffer =
              static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, chars * 2 + 2, kStringTag));
          if (!out->Buffer) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
          }
          out->MaximumLength = static_cast<USHORT>(chars * 2 + 2);
        }
        if (chars * 2 + 2 > out->MaximumLength) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        std::memcpy(out->Buffer, text, chars * 2);
        out->Buffer[chars] = 0;
        out->Length = static_cast<USHORT>(chars * 2);
      } else {
        ULONG copy = std::min<ULONG>(size, 4);
        std::memcpy(entry->EntryContext, data, copy);
      }
    } else if (entry->QueryRoutine) {
      status = entry->QueryRoutine(entry->Name, type, const_cast<void*>(data), size, context,
                                   entry->EntryContext);
      if (!NT_SUCCESS(status)) break;
    }
  }
  ZwClose(key);
  return status;
}

}  // namespace platform::kernel
