// Object references, handles, names and counted strings.
#include <algorithm>
#include <atomic>

#include "platform/base/guid.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel {
namespace {

// Counts references to the simulated kernel's objects, turns handles into objects and back, and
// handles counted UTF-16 strings. Objects are known by address in the state's `objects` map, and
// handles live in a separate table, so either can hold an object. Functions that look up or change
// these maps take the state mutex. When ObDereferenceObject drops the last reference, or ZwClose
// removes a handle, they free what nothing holds any more. Other libraries plug in through
// function pointers kept in atomics, and a hook that is not set is skipped.
OBJECT_TYPE g_processType{"Process"};
OBJECT_TYPE g_threadType{"Thread"};
OBJECT_TYPE g_keyType{"Key"};
OBJECT_TYPE g_tokenType{"Token"};
OBJECT_TYPE g_fileType{"File"};

// Types are told apart by the address of their descriptor, not by its name text, so a second
// OBJECT_TYPE called "Key" would map to kOther. The public pointers below hold these same
// addresses.
ObjectKind KindOf(POBJECT_TYPE type) {
  if (type == &g_processType) return ObjectKind::kProcess;
  if (type == &g_threadType) return ObjectKind::kThread;
  if (type == &g_keyType) return ObjectKind::kKey;
  if (type == &g_tokenType) return ObjectKind::kToken;
  if (type == &g_fileType) return ObjectKind::kFile;
  // Objects of types other libraries define (a WMI GUID's object).
  return ObjectKind::kOther;
}

constexpr ULONG kStringTag = PoolTag("Strg");

}  // namespace

POBJECT_TYPE PsProcessType = &g_processType;
POBJECT_TYPE PsThreadType = &g_threadType;
POBJECT_TYPE CmKeyObjectType = &g_keyType;
POBJECT_TYPE SeTokenObjectType = &g_tokenType;
POBJECT_TYPE IoFileObjectType = &g_fileType;

// The string borrows the source text, which must outlive it and must not go to
// RtlFreeUnicodeString, since it is not pool memory. Sizes are in bytes: u"abc" gives Length 6 and
// MaximumLength 8, the terminator included. A null source gives 0 for both.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  destination->Buffer = const_cast<char16_t*>(source);
  size_t n = 0;
  if (source) {
    while (source[n]) ++n;
  }
  destination->Length = static_cast<USHORT>(n * 2);
  destination->MaximumLength = static_cast<USHORT>(source ? n * 2 + 2 : 0);
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, kStringTag);
  // Clearing the pointer makes a second call on the same string do nothing instead of freeing the
  // buffer twice.
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

NTSTATUS RtlStringFromGUID(const GUID& guid, UNICODE_STRING* string) {
  if (!string) return STATUS_INVALID_PARAMETER;
  const std::wstring text = platform::FormatGuid(guid);
  const auto bytes = static_cast<USHORT>(text.size() * 2);
  auto* buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, kStringTag));
  if (!buffer) return STATUS_NO_MEMORY;
  // Copied unit by unit because wchar_t may be wider than char16_t on the host, where a memcpy
  // would spread the text wrongly.
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<char16_t>(text[i]);
  buffer[text.size()] = 0;
  string->Buffer = buffer;
  string->Length = bytes;
  string->MaximumLength = static_cast<USHORT>(bytes + 2);
  return STATUS_SUCCESS;
}

// Length counts bytes, so it is halved, and the text may hold zeros or lack a terminator. A null
// string or null buffer reads as empty text, which the compare and prefix functions rely on.
std::u16string KsimToText(PCUNICODE_STRING string) {
  if (!string || !string->Buffer) return {};
  return std::u16string(string->Buffer, string->Length / 2);
}

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    // Folds ASCII letters only. Other letters keep their case, so names that differ in the case of
    // an accented letter stay different.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

// Orders by UTF-16 code unit and reduces the result to -1, 0 or 1. For "a" against "B" the result
// is 1 with case (0x61 over 0x42) and -1 without it ("A" before "B").
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  std::u16string x = KsimToText(a);
  std::u16string y = KsimToText(b);
  if (caseInsensitive) {
    x = UpperCase(x);
    y = UpperCase(y);
  }
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  return RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string,
                               BOOLEAN caseInsensitive) {
  std::u16string p = KsimToText(prefix);
  std::u16string t = KsimToText(string);
  if (p.size() > t.size()) return FALSE;
  // Cut to the prefix's length, so that plain equality decides. An empty prefix therefore matches
  // every string.
  t.resize(p.size());
  if (caseInsensitive) return UpperCase(p) == UpperCase(t);
  return p == t;
}

void RtlCopyUnicodeString(UNICODE_STRING* destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  // MaximumLength is the capacity and must be set before the call. A longer source is cut without
  // an error.
  USHORT bytes = std::min(source->Length, destination->MaximumLength);
  std::memcpy(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  // The terminator is written only when it fits. With a capacity of 8 bytes, a 6-byte source gets
  // one at index 3, while an 8-byte source fills the buffer and gets none.
  if (bytes + 2 <= destination->MaximumLength) destination->Buffer[bytes / 2] = 0;
}

void KsimInsertObject(PVOID object, POBJECT_TYPE type) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  // Overwrites a record already kept for this address, so the count starts again at 0.
  s.AddObject(object, KindOf(type));
}

void KsimRemoveObject(PVOID object) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  s.objects.erase(object);
}

// The check and the removal share one lock, so no reference or handle can appear between them.
// True tells the keeper that the object is no longer recorded; the memory itself is not freed
// here.
bool KsimRemoveUnusedFileObject(PVOID object) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (!s.UnheldLocked(object, ObjectKind::kFile)) return false;
  s.objects.erase(object);
  return true;
}

// Returns 0 both for an unknown object and for a known one without references. Handles are not
// counted.
LONG KsimObjectReferences(PVOID object) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  return it == s.objects.end() ? 0 : it->second.references;
}

void ObReferenceObject(PVOID object) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  if (it == s.objects.end()) {
    // The last parameter is 1 for a reference to an unknown object; ObDereferenceObject passes 2.
    KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(object), 0, 0, 1);
  }
  ++it->second.references;
}

namespace {
std::atomic<void (*)(PVOID)> g_fileObjectReleaser{nullptr};
}  // namespace

void KsimSetFileObjectReleaser(void (*releaser)(PVOID fileObject)) {
  g_fileObjectReleaser = releaser;
}

void ObDereferenceObject(PVOID object) {
  Kernel::State& s = Kernel::Current().state();
  bool released;
  bool lastFileReference = false;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(object);
    if (it == s.objects.end() || it->second.references <= 0) {
      // A reference given back that was never taken: on the real system the
      // object would be freed under someone else's feet.
      KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(object), 0, 0, 2);
    }
    --it->second.references;
    // Kept in locals because the release calls below may remove the record that `it` points to.
    const bool last = it->second.references == 0;
    lastFileReference = last && it->second.kind == ObjectKind::kFile;
    // The last reference to a token or key object nothing else holds frees it.
    if (last && it->second.kind == ObjectKind::kToken) {
      s.ReleaseTokenIfUnusedLocked(static_cast<ACCESS_TOKEN*>(object));
    } else if (last && it->second.kind == ObjectKind::kKey) {
      s.ReleaseKeyIfUnusedLocked(static_cast<KEY_OBJECT*>(object));
    }
    // Only a hint that something waits to be freed; FreeReleased works out what is really unheld.
    // It runs after this block, once the lock taken here is let go.
    released = last && (!s.releasedProcesses.empty() || !s.releasedThreads.empty());
  }
  // A closed file object goes with its last reference (its keeper checks
  // handles); asked before the machine frees a process's image file below.
  if (lastFileReference) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // hook in between.
    if (auto releaser = g_fileObjectReleaser.load()) releaser(object);
  }
  // The last reference to what the machine let go of frees it.
  if (released) FreeReleased(s);
}

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  if (it == s.objects.end()) return STATUS_INVALID_HANDLE;
  if (type && it->second.kind != KindOf(type)) return STATUS_OBJECT_TYPE_MISMATCH;
  ++it->second.references;
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
  if (!object) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS failure = InjectedFailure("ObReferenceObjectByHandle")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  PVOID target = nullptr;
  ObjectKind kind;
  // The current-process pseudo handle has no entry in the handle table. It stands for the process
  // whose address space is in use, which follows an attach.
  if (handle == NtCurrentProcess()) {
    target = AddressSpaceProcess();
    kind = ObjectKind::kProcess;
  } else {
    auto h = s.handles.find(handle);
    if (h == s.handles.end()) return STATUS_INVALID_HANDLE;
    target = h->second.object;
    kind = h->second.kind;
  }
  if (type && kind != KindOf(type)) return STATUS_OBJECT_TYPE_MISMATCH;
  ++s.objects[target].references;
  *object = target;
  return STATUS_SUCCESS;
}

// The new handle is a hold of its own and leaves the reference count alone. The caller ends it
// with ZwClose, not with ObDereferenceObject.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PVOID, ACCESS_MASK access,
                               POBJECT_TYPE type, KPROCESSOR_MODE, PHANDLE handle) {
  if (NTSTATUS failure = InjectedFailure("ObOpenObjectByPointer")) return failure;
  if (!handle) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  if (it == s.objects.end()) return STATUS_INVALID_HANDLE;
  if (type && it->second.kind != KindOf(type)) return STATUS_OBJECT_TYPE_MISMATCH;
  *handle = s.InsertHandle(object, it->second.kind, access, attributes & OBJ_KERNEL_HANDLE);
  return STATUS_SUCCESS;
}

NTSTATUS ObQueryNameString(PVOID object, OBJECT_NAME_INFORMATION* info, ULONG length,
                           ULONG* returnLength) {
  if (NTSTATUS failure = InjectedFailure("ObQueryNameString")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::u16string name;
  {
    // The name is copied under the lock, so the sizing and writing below do not depend on the
    // object staying alive.
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(object);
    if (it == s.objects.end()) return STATUS_INVALID_PARAMETER;
    switch (it->second.kind) {
      case ObjectKind::kKey:
        name = static_cast<KEY_OBJECT*>(object)->KeyControlBlock->path;
        break;
      case ObjectKind::kFile:
        name = static_cast<FILE_OBJECT*>(object)->KsimName;
        break;
      // Other kinds have no name here and succeed with an empty string.
      default:
        break;
    }
  }
  // Structure, text and terminator share the caller's buffer. A 10-character name needs the
  // structure's size plus 22 bytes, and is returned with Length 20 and MaximumLength 22. The size
  // is reported before the length check, so a caller can ask with a null buffer first and then
  // allocate.
  ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + name.size() * 2 + 2);
  if (returnLength) *returnLength = needed;
  if (!info || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  // The text starts right behind the structure, so Name.Buffer is valid only as long as the
  // caller's buffer.
  auto* text = reinterpret_cast<char16_t*>(info + 1);
  std::memcpy(text, name.data(), name.size() * 2);
  text[name.size()] = 0;
  info->Name.Buffer = text;
  info->Name.Length = static_cast<USHORT>(name.size() * 2);
  info->Name.MaximumLength = static_cast<USHORT>(name.size() * 2 + 2);
  return STATUS_SUCCESS;
}

namespace {
std::atomic<void (*)(PVOID)> g_fileHandleCloser{nullptr};
}  // namespace

void KsimSetFileHandleCloser(void (*closer)(PVOID fileObject)) {
  g_fileHandleCloser = closer;
}

namespace {
std::atomic<PSECTION_OBJECT_POINTERS (*)(std::u16string_view)> g_imageSectionResolver{nullptr};
}  // namespace

void KsimSetImageSectionResolver(PSECTION_OBJECT_POINTERS (*resolver)(std::u16string_view ntPath)) {
  g_imageSectionResolver = resolver;
}

PSECTION_OBJECT_POINTERS KsimResolveImageSection(std::u16string_view ntPath) {
  auto resolver = g_imageSectionResolver.load();
  // Without a resolver the answer is null, the same as for a path that has no section.
  return resolver ? resolver(ntPath) : nullptr;
}

namespace {
std::atomic<void (*)(PFILE_OBJECT)> g_imageFileBinder{nullptr};
}  // namespace

void KsimSetImageFileBinder(void (*binder)(PFILE_OBJECT file)) {
  g_imageFileBinder = binder;
}

void KsimBindImageFile(PFILE_OBJECT file) {
  if (auto binder = g_imageFileBinder.load()) binder(file);
}

namespace {
std::atomic<void (*)(PFILE_OBJECT)> g_imageFileReleaser{nullptr};
}  // namespace

void KsimSetImageFileReleaser(void (*releaser)(PFILE_OBJECT file)) {
  g_imageFileReleaser = releaser;
}

void KsimReleaseImageFile(PFILE_OBJECT file) {
  if (auto releaser = g_imageFileReleaser.load()) releaser(file);
}

namespace {
std::atomic<bool (*)(std::u16string_view, std::vector<uint8_t>*)> g_imageViewBuilder{nullptr};
}  // namespace

void KsimSetImageViewBuilder(bool (*builder)(std::u16string_view ntPath,
                                             std::vector<uint8_t>* view)) {
  g_imageViewBuilder = builder;
}

bool KsimBuildImageView(std::u16string_view ntPath, std::vector<uint8_t>* view) {
  auto builder = g_imageViewBuilder.load();
  // False without a builder, and `view` is then left untouched.
  return builder && builder(ntPath, view);
}

HANDLE KsimInsertHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK access, bool kernelHandle) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  return s.InsertHandle(object, KindOf(type), access, kernelHandle);
}

NTSTATUS ZwClose(HANDLE handle) {
  ZwCallScope zw_call;
  Kernel::State& s = Kernel::Current().state();
  HandleEntry entry;
  bool released = false;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) return STATUS_INVALID_HANDLE;
    // Copied because erasing the entry invalidates `it`, and the kind and object are needed after
    // the lock is gone.
    entry = it->second;
    // A key handle stays in the table for now, since KsimCloseKeyHandle runs the handle-close
    // callbacks before it closes the handle.
    if (entry.kind != ObjectKind::kKey) {
      // Erased before the token check, which would otherwise still find this handle holding the
      // token.
      s.handles.erase(it);
      // The last handle to a token nothing else holds frees it.
      if (entry.kind == ObjectKind::kToken)
        s.ReleaseTokenIfUnusedLocked(static_cast<ACCESS_TOKEN*>(entry.object));
      released = !s.releasedProcesses.empty() || !s.releasedThreads.empty();
    }
  }
  // The last handle to what the machine let go of frees it.
  if (released) FreeReleased(s);
  if (entry.kind != ObjectKind::kKey && entry.kind != ObjectKind::kFile) return STATUS_SUCCESS;
  if (entry.kind == ObjectKind::kFile) {
    // The file system behind the handle (the Filter Manager) closes the open.
    if (auto closer = g_fileHandleCloser.load()) closer(entry.object);
    return STATUS_SUCCESS;
  }
  // Called without the lock taken above, so the registry callbacks do not run under it.
  return KsimCloseKeyHandle(s, handle, entry.object);
}

}  // namespace platform::kernel
