// Processes, threads, address spaces and the process and module lists.
#include <algorithm>
#include <set>

#include "platform/base/time.h"
#include "platform/kernel/kernel_state.h"

namespace platform::kernel {
namespace {

constexpr ULONG kStringTag = PoolTag("Strg");

// The process a handle names (NtCurrentProcess() included), or null.
EPROCESS* ProcessFromHandle(Kernel::State& s, HANDLE handle) {
  if (handle == NtCurrentProcess()) return AddressSpaceProcess();
  auto it = s.handles.find(handle);
  if (it == s.handles.end() || it->second.kind != ObjectKind::kProcess) return nullptr;
  return static_cast<EPROCESS*>(it->second.object);
}

}  // namespace

ULONG_PTR AddressSpace::Map(size_t size) {
  ULONG_PTR base = next_;
  regions_[base] = std::vector<uint8_t>(size, 0);
  next_ += (size + 0xFFFF) & ~ULONG_PTR{0xFFFF};
  next_ += 0x10000;  // a guard gap between regions
  return base;
}

bool AddressSpace::MapAt(ULONG_PTR base, std::vector<uint8_t> bytes) {
  if (bytes.empty()) return false;
  auto next = regions_.lower_bound(base);
  if (next != regions_.end() && next->first < base + bytes.size()) return false;
  if (next != regions_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second.size() > base) return false;
  }
  regions_[base] = std::move(bytes);
  return true;
}

const std::vector<uint8_t>* AddressSpace::Find(ULONG_PTR address, size_t length,
                                               ULONG_PTR* base) const {
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const ULONG_PTR offset = address - it->first;
  if (offset > it->second.size() || length > it->second.size() - offset) return nullptr;
  if (base) *base = it->first;
  return &it->second;
}

bool AddressSpace::Read(ULONG_PTR address, void* destination, size_t length) const {
  ULONG_PTR base = 0;
  const auto* region = Find(address, length, &base);
  if (!region) return false;
  if (length) std::memcpy(destination, region->data() + (address - base), length);
  return true;
}

bool AddressSpace::Write(ULONG_PTR address, const void* source, size_t length) {
  ULONG_PTR base = 0;
  auto* region = const_cast<std::vector<uint8_t>*>(Find(address, length, &base));
  if (!region) return false;
  if (length) std::memcpy(region->data() + (address - base), source, length);
  return true;
}

bool AddressSpace::Contains(ULONG_PTR address, size_t length) const {
  return Find(address, length, nullptr) != nullptr;
}

bool AddressSpace::Region(ULONG_PTR address, ULONG_PTR* base, size_t* size) const {
  const auto* region = Find(address, 1, base);
  if (!region) return false;
  *size = region->size();
  return true;
}

ULONG_PTR AddressSpace::NextRegionAbove(ULONG_PTR address) const {
  const auto it = regions_.upper_bound(address);
  return it == regions_.end() ? 0 : it->first;
}

NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process) {
  if (NTSTATUS failure = InjectedFailure("PsLookupProcessByProcessId")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.liveProcesses.find(KsimHandleToId(processId));
  if (it == s.liveProcesses.end()) return STATUS_INVALID_PARAMETER;
  ++s.objects[it->second].references;
  *process = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS PsLookupThreadByThreadId(HANDLE threadId, PETHREAD* thread) {
  if (NTSTATUS failure = InjectedFailure("PsLookupThreadByThreadId")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.liveThreads.find(KsimHandleToId(threadId));
  if (it == s.liveThreads.end()) return STATUS_INVALID_PARAMETER;
  ++s.objects[it->second].references;
  *thread = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS PsLookupProcessThreadByCid(PCLIENT_ID clientId, PEPROCESS* process, PETHREAD* thread) {
  if (!clientId || !thread) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.liveThreads.find(KsimHandleToId(clientId->UniqueThread));
  if (it == s.liveThreads.end() ||
      it->second->process->id != KsimHandleToId(clientId->UniqueProcess)) {
    return STATUS_INVALID_CID;
  }
  ++s.objects[it->second].references;
  *thread = it->second;
  if (process) {
    ++s.objects[it->second->process].references;
    *process = it->second->process;
  }
  return STATUS_SUCCESS;
}

PVOID PsGetProcessSectionBaseAddress(PEPROCESS process) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (process == s.system || process->images.empty()) return nullptr;
  return reinterpret_cast<PVOID>(process->images.front().base);
}

HANDLE PsGetProcessId(PEPROCESS process) {
  return KsimIdToHandle(process->id);
}
HANDLE PsGetProcessInheritedFromUniqueProcessId(PEPROCESS process) {
  return KsimIdToHandle(process->parentId);
}
LONGLONG PsGetProcessCreateTimeQuadPart(PEPROCESS process) {
  return process->createTime;
}
ULONG PsGetProcessSessionId(PEPROCESS process) {
  return process->sessionId;
}
LARGE_INTEGER PsGetProcessExitTime() {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  LARGE_INTEGER time{};
  if (EPROCESS* p = CurrentContext().process) time.QuadPart = p->exitTime;
  return time;
}

NTSTATUS PsGetProcessExitStatus(PEPROCESS process) {
  return process->exitStatus;
}
BOOLEAN PsIsProcessTerminating(PEPROCESS process) {
  return process->terminating || process->exited;
}
BOOLEAN PsGetProcessExitProcessCalled(PEPROCESS process) {
  return process->terminating || process->exited;
}
PEPROCESS PsInitialSystemProcess = nullptr;
const char* PsGetProcessImageFileName(PEPROCESS process) {
  return process->shortName.c_str();
}
PVOID PsGetProcessPeb(PEPROCESS process) {
  return reinterpret_cast<PVOID>(process->peb);
}
PVOID PsGetProcessWow64Process(PEPROCESS process) {
  return reinterpret_cast<PVOID>(process->peb32);
}

BOOLEAN IoIs32bitProcess(PVOID) {
  EPROCESS* p = CurrentContext().process;
  return p && p->is32bit;
}

NTSTATUS PsReferenceProcessFilePointer(PEPROCESS process, PFILE_OBJECT* file) {
  if (NTSTATUS failure = InjectedFailure("PsReferenceProcessFilePointer")) return failure;
  if (!process->imageFile) return STATUS_UNSUCCESSFUL;
  ObReferenceObject(process->imageFile);
  *file = process->imageFile;
  return STATUS_SUCCESS;
}

NTSTATUS KsimQueryProcessImageName(PEPROCESS process, PUNICODE_STRING* name) {
  if (!process || !name) return STATUS_INVALID_PARAMETER;
  const std::u16string& path = process->imagePath;
  size_t bytes = sizeof(UNICODE_STRING) + path.size() * 2 + 2;
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* string = reinterpret_cast<UNICODE_STRING*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + sizeof(UNICODE_STRING));
  std::memcpy(text, path.data(), path.size() * 2);
  text[path.size()] = 0;
  string->Buffer = text;
  string->Length = static_cast<USHORT>(path.size() * 2);
  string->MaximumLength = static_cast<USHORT>(path.size() * 2 + 2);
  *name = string;
  return STATUS_SUCCESS;
}

BOOLEAN KsimIsProcessCritical(PEPROCESS process) {
  return process->critical;
}

void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* state) {
  ThreadContext& c = CurrentContext();
  if (c.irql > APC_LEVEL) {
    KeBugCheckEx(INVALID_PROCESS_ATTACH_ATTEMPT, reinterpret_cast<ULONG_PTR>(process), c.irql, 0,
                 0);
  }
  state->Previous = c.attached;
  state->Process = process;
  c.attached = process;
}

void KeUnstackDetachProcess(KAPC_STATE* state) {
  ThreadContext& c = CurrentContext();
  if (c.attached != state->Process) {
    KeBugCheckEx(INVALID_PROCESS_DETACH_ATTEMPT, reinterpret_cast<ULONG_PTR>(state->Process),
                 reinterpret_cast<ULONG_PTR>(c.attached), 0, 0);
  }
  c.attached = state->Previous;
}

NTSTATUS KsimProbeForRead(const void* address, SIZE_T length, ULONG alignment) {
  if (length == 0) return STATUS_SUCCESS;
  auto a = reinterpret_cast<ULONG_PTR>(address);
  if (alignment > 1 && (a & (alignment - 1))) return static_cast<NTSTATUS>(0x80000002u);
  EPROCESS* p = AddressSpaceProcess();
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  return p && p->memory.Contains(a, length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS KsimReadUserMemory(void* destination, const void* userAddress, SIZE_T length) {
  EPROCESS* p = AddressSpaceProcess();
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (!p || !p->memory.Read(reinterpret_cast<ULONG_PTR>(userAddress), destination, length)) {
    return STATUS_ACCESS_VIOLATION;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenProcess(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                       PCLIENT_ID clientId) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwOpenProcess")) return failure;
  if (!handle || !clientId) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = s.liveProcesses.find(KsimHandleToId(clientId->UniqueProcess));
  if (it == s.liveProcesses.end()) return STATUS_INVALID_CID;
  bool kernelHandle = attributes && (attributes->Attributes & OBJ_KERNEL_HANDLE);
  *handle = s.InsertHandle(it->second, ObjectKind::kProcess, access, kernelHandle);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, PVOID info,
                                   ULONG length, ULONG* returnLength) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwQueryInformationProcess")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  EPROCESS* p = ProcessFromHandle(s, process);
  if (!p) return STATUS_INVALID_HANDLE;
  auto answer = [&](const void* data, ULONG size) {
    if (returnLength) *returnLength = size;
    if (length != size) return STATUS_INFO_LENGTH_MISMATCH;
    std::memcpy(info, data, size);
    return STATUS_SUCCESS;
  };
  switch (infoClass) {
    case ProcessBasicInformation: {
      PROCESS_BASIC_INFORMATION basic{};
      basic.ExitStatus = p->exitStatus;
      basic.PebBaseAddress = reinterpret_cast<PVOID>(p->peb);
      basic.AffinityMask = 1;
      basic.BasePriority = 8;
      basic.UniqueProcessId = p->id;
      basic.InheritedFromUniqueProcessId = p->parentId;
      return answer(&basic, sizeof basic);
    }
    case ProcessSessionInformation: {
      ULONG session = p->sessionId;
      return answer(&session, sizeof session);
    }
    case ProcessWow64Information: {
      ULONG_PTR peb32 = p->peb32;
      return answer(&peb32, sizeof peb32);
    }
    case ProcessBreakOnTermination: {
      ULONG critical = p->critical ? 1 : 0;
      return answer(&critical, sizeof critical);
    }
    case ProcessCookie: {
      // Only the process itself may ask for its cookie.
      if (process != NtCurrentProcess()) return STATUS_INVALID_PARAMETER;
      ULONG cookie = p->cookie;
      return answer(&cookie, sizeof cookie);
    }
    case ProcessImageFileName: {
      ULONG needed = static_cast<ULONG>(sizeof(UNICODE_STRING) + p->imagePath.size() * 2 + 2);
      if (returnLength) *returnLength = needed;
      if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
      auto* string = static_cast<UNICODE_STRING*>(info);
      auto* text = reinterpret_cast<char16_t*>(string + 1);
      std::memcpy(text, p->imagePath.data(), p->imagePath.size() * 2);
      text[p->imagePath.size()] = 0;
      string->Buffer = text;
      string->Length = static_cast<USHORT>(p->imagePath.size() * 2);
      string->MaximumLength = static_cast<USHORT>(string->Length + 2);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS ZwTerminateProcess(HANDLE process, NTSTATUS exitStatus) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwTerminateProcess")) return failure;
  Kernel::State& s = Kernel::Current().state();
  EPROCESS* p;
  {
    std::lock_guard lock(s.mutex);
    p = ProcessFromHandle(s, process);
    if (!p) return STATUS_INVALID_HANDLE;
    if (p->exited || p->terminating) return STATUS_PROCESS_IS_TERMINATING;
    p->terminatedByKernelCall = true;
    if (p->starting) {
      // Still inside its start notifications: it ends when they are done.
      p->terminating = true;
      p->exitStatus = exitStatus;
      return STATUS_SUCCESS;
    }
  }
  ExitProcess(p, exitStatus);
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, PVOID info,
                                 ULONG length) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwSetInformationProcess")) return failure;
  if (infoClass != ProcessBreakOnTermination) return STATUS_INVALID_INFO_CLASS;
  if (length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  EPROCESS* p = ProcessFromHandle(s, process);
  if (!p) return STATUS_INVALID_HANDLE;
  p->critical = *static_cast<const ULONG*>(info) != 0;
  return STATUS_SUCCESS;
}

namespace {
NTSTATUS SetSuspended(HANDLE process, bool suspended) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  EPROCESS* p = ProcessFromHandle(s, process);
  if (!p) return STATUS_INVALID_HANDLE;
  p->suspended = suspended;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS ZwSuspendProcess(HANDLE process) {
  return SetSuspended(process, true);
}
NTSTATUS ZwResumeProcess(HANDLE process) {
  return SetSuspended(process, false);
}

namespace {
// The image mapped at the address, if any (images do not live in the sparse
// address space: they are views of their files).
const ImageRecord* ImageAt(const EPROCESS* p, ULONG_PTR address) {
  for (const ImageRecord& image : p->images) {
    if (address >= image.base && address - image.base < image.size) return &image;
  }
  return nullptr;
}
}  // namespace

NTSTATUS ZwQueryVirtualMemory(HANDLE process, PVOID address, ULONG infoClass, PVOID info,
                              SIZE_T length, SIZE_T* returnLength) {
  ZwCallScope zw_call;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  EPROCESS* p = ProcessFromHandle(s, process);
  if (!p) return STATUS_INVALID_HANDLE;
  const auto at = reinterpret_cast<ULONG_PTR>(address);
  const ImageRecord* image = ImageAt(p, at);
  if (infoClass == MemoryMappedFilenameInformation) {
    // The NT name of the file whose view holds the address, as a counted
    // string followed by its characters; private and free memory have none.
    if (!image) return STATUS_INVALID_ADDRESS;
    const SIZE_T bytes = image->name.size() * sizeof(char16_t);
    const SIZE_T needed = sizeof(UNICODE_STRING) + bytes + sizeof(char16_t);
    if (returnLength) *returnLength = needed;
    if (length < sizeof(UNICODE_STRING)) return STATUS_INFO_LENGTH_MISMATCH;
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    auto* name = static_cast<UNICODE_STRING*>(info);
    auto* characters = reinterpret_cast<char16_t*>(name + 1);
    std::memcpy(characters, image->name.data(), bytes);
    characters[image->name.size()] = u'\0';
    name->Buffer = characters;
    name->Length = static_cast<USHORT>(bytes);
    name->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
    return STATUS_SUCCESS;
  }
  if (infoClass != MemoryBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (length < sizeof(MEMORY_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  MEMORY_BASIC_INFORMATION basic{};
  ULONG_PTR base = 0;
  size_t size = 0;
  if (image) {
    // One region for the whole view (the system splits it by section).
    basic.BaseAddress = basic.AllocationBase = reinterpret_cast<PVOID>(image->base);
    basic.RegionSize = image->size;
    basic.State = 0x1000;            // committed
    basic.AllocationProtect = 0x80;  // execute, write-copy
    basic.Protect = 0x20;            // execute, read
    basic.Type = 0x1000000;          // image
  } else if (p->memory.Region(at, &base, &size)) {
    basic.BaseAddress = basic.AllocationBase = reinterpret_cast<PVOID>(base);
    basic.RegionSize = size;
    basic.State = 0x1000;  // committed
    basic.Protect = basic.AllocationProtect = 0x04;
    basic.Type = 0x20000;  // private
  } else {
    // Free memory runs from the address's page to the next region or image,
    // or to the end of the user address space, as one region.
    constexpr ULONG_PTR kUserEnd = 0x7FFFFFFF0000ull;
    const ULONG_PTR page = at & ~ULONG_PTR{0xFFF};
    if (page >= kUserEnd) return STATUS_INVALID_PARAMETER;
    ULONG_PTR end = kUserEnd;
    if (const ULONG_PTR next = p->memory.NextRegionAbove(at); next && next < end) end = next;
    for (const ImageRecord& other : p->images)
      if (other.base > at && other.base < end) end = other.base;
    basic.BaseAddress = reinterpret_cast<PVOID>(page);
    basic.RegionSize = end - page;
    basic.State = 0x10000;  // free
    basic.Protect = 0x01;
  }
  std::memcpy(info, &basic, sizeof basic);
  if (returnLength) *returnLength = sizeof basic;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                  ULONG* returnLength) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwQuerySystemInformation")) return failure;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (infoClass == SystemProcessInformation) {
    // Entry sizes, each rounded to 8 bytes, name after the fixed part.
    std::vector<EPROCESS*> list;
    for (auto& [id, p] : s.liveProcesses) list.push_back(p);
    auto entrySize = [](const EPROCESS* p) {
      size_t name = (p->shortName.size() + 1) * 2;
      return (sizeof(SYSTEM_PROCESS_INFORMATION) + name + 7) & ~size_t{7};
    };
    size_t total = 0;
    for (auto* p : list) total += entrySize(p);
    if (returnLength) *returnLength = static_cast<ULONG>(total);
    if (!info || length < total) return STATUS_INFO_LENGTH_MISMATCH;
    auto* out = static_cast<uint8_t*>(info);
    std::memset(out, 0, total);
    size_t offset = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      EPROCESS* p = list[i];
      auto* entry = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(out + offset);
      size_t size = entrySize(p);
      entry->NextEntryOffset = i + 1 < list.size() ? static_cast<ULONG>(size) : 0;
      entry->NumberOfThreads = static_cast<ULONG>(p->threads.size());
      entry->CreateTime.QuadPart = p->createTime;
      entry->UniqueProcessId = KsimIdToHandle(p->id);
      entry->InheritedFromUniqueProcessId = KsimIdToHandle(p->parentId);
      entry->SessionId = p->sessionId;
      entry->BasePriority = 8;
      // The System process is listed by its name, as the system lists it.
      auto* name = reinterpret_cast<char16_t*>(entry + 1);
      for (size_t k = 0; k < p->shortName.size(); ++k) name[k] = p->shortName[k];
      entry->ImageName.Buffer = name;
      entry->ImageName.Length = static_cast<USHORT>(p->shortName.size() * 2);
      entry->ImageName.MaximumLength = static_cast<USHORT>(entry->ImageName.Length + 2);
      offset += size;
    }
    return STATUS_SUCCESS;
  }
  if (infoClass == SystemModuleInformation) {
    const auto& images = s.system->images;
    size_t total = offsetof(RTL_PROCESS_MODULES, Modules) +
                   sizeof(RTL_PROCESS_MODULE_INFORMATION) * images.size();
    if (returnLength) *returnLength = static_cast<ULONG>(total);
    if (!info || length < total) return STATUS_INFO_LENGTH_MISMATCH;
    auto* modules = static_cast<RTL_PROCESS_MODULES*>(info);
    std::memset(modules, 0, total);
    modules->NumberOfModules = static_cast<ULONG>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      RTL_PROCESS_MODULE_INFORMATION& m = modules->Modules[i];
      m.ImageBase = reinterpret_cast<PVOID>(images[i].base);
      m.ImageSize = static_cast<ULONG>(images[i].size);
      m.LoadOrderIndex = m.InitOrderIndex = static_cast<USHORT>(i);
      m.LoadCount = 1;
      const std::u16string& name = images[i].name;
      size_t n = std::min<size_t>(name.size(), 255);
      for (size_t k = 0; k < n; ++k) m.FullPathName[k] = static_cast<UCHAR>(name[k]);
      size_t slash = name.find_last_of(u'\\');
      m.OffsetToFileName = static_cast<USHORT>(slash == std::u16string::npos ? 0 : slash + 1);
    }
    return STATUS_SUCCESS;
  }
  if (infoClass == SystemCodeIntegrityInformation) {
    // Build 3790 knows no code integrity; later builds answer "enabled".
    if (s.version.build < 6000) return STATUS_INVALID_INFO_CLASS;
    if (returnLength) *returnLength = sizeof(SYSTEM_CODEINTEGRITY_INFORMATION);
    if (length != sizeof(SYSTEM_CODEINTEGRITY_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    static_cast<SYSTEM_CODEINTEGRITY_INFORMATION*>(info)->CodeIntegrityOptions = 0x1;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

// Notification routines.
namespace {
template <class Routine>
NTSTATUS AddRoutine(std::vector<Routine>& list, Routine routine) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (std::find(list.begin(), list.end(), routine) != list.end() || list.size() >= 8) {
    return STATUS_INVALID_PARAMETER;
  }
  list.push_back(routine);
  return STATUS_SUCCESS;
}

template <class Routine>
NTSTATUS RemoveRoutine(std::vector<Routine>& list, Routine routine) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = std::find(list.begin(), list.end(), routine);
  if (it == list.end()) return STATUS_PROCEDURE_NOT_FOUND;
  list.erase(it);
  return STATUS_SUCCESS;
}

template <class Routine>
std::vector<Routine> Snapshot(const std::vector<Routine>& list) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  return list;
}
}  // namespace

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove) {
  if (NTSTATUS failure = InjectedFailure("PsSetCreateProcessNotifyRoutine")) return failure;
  Kernel::State& s = Kernel::Current().state();
  return remove ? RemoveRoutine(s.processRoutines, routine)
                : AddRoutine(s.processRoutines, routine);
}
NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine) {
  if (NTSTATUS failure = InjectedFailure("PsSetCreateThreadNotifyRoutine")) return failure;
  return AddRoutine(Kernel::Current().state().threadRoutines, routine);
}
NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine) {
  return RemoveRoutine(Kernel::Current().state().threadRoutines, routine);
}
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine) {
  if (NTSTATUS failure = InjectedFailure("PsSetLoadImageNotifyRoutine")) return failure;
  return AddRoutine(Kernel::Current().state().imageRoutines, routine);
}
NTSTATUS PsRemoveLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine) {
  return RemoveRoutine(Kernel::Current().state().imageRoutines, routine);
}

void RunProcessNotifications(EPROCESS* process, bool create) {
  for (auto routine : Snapshot(Kernel::Current().state().processRoutines)) {
    routine(KsimIdToHandle(process->parentId), KsimIdToHandle(process->id), create);
  }
}

void RunThreadNotifications(ETHREAD* thread, bool create) {
  for (auto routine : Snapshot(Kernel::Current().state().threadRoutines)) {
    routine(KsimIdToHandle(thread->process->id), KsimIdToHandle(thread->id), create);
  }
}

void RunImageNotifications(EPROCESS* process, const std::u16string& name, ULONG_PTR base,
                           SIZE_T size, ULONG properties) {
  std::u16string text = name;
  UNICODE_STRING string;
  RtlInitUnicodeString(&string, text.c_str());
  IMAGE_INFO info{};
  info.Properties = properties;
  info.ImageBase = reinterpret_cast<PVOID>(base);
  info.ImageSize = size;
  // Driver images load into the system, with process id 0.
  HANDLE pid = (properties & kImageSystemModeImage) ? nullptr : KsimIdToHandle(process->id);
  for (auto routine : Snapshot(Kernel::Current().state().imageRoutines)) {
    routine(&string, pid, &info);
  }
}

void ExitProcess(EPROCESS* process, NTSTATUS status) {
  Kernel::State& s = Kernel::Current().state();
  std::vector<ETHREAD*> threads;
  {
    std::lock_guard lock(s.mutex);
    if (process->exited) return;
    process->terminating = true;
    process->exitStatus = status;
    if (process->exitTime == 0) {
      process->exitTime = static_cast<LONGLONG>(platform::CurrentClock()->NowFileTime());
    }
    for (ETHREAD* t : process->threads) {
      if (!t->terminating) threads.push_back(t);
    }
  }
  for (ETHREAD* t : threads) {
    t->terminating = true;
    ContextSwitch in_thread(t, KernelMode);
    RunThreadNotifications(t, false);
  }
  {
    // The process notification runs in the context of its last thread.
    ETHREAD* last = threads.empty() ? CurrentContext().thread : threads.back();
    ContextSwitch in_process(last, KernelMode);
    CurrentContext().process = process;
    RunProcessNotifications(process, false);
  }
  {
    std::lock_guard lock(s.mutex);
    process->exited = true;
    s.liveProcesses.erase(process->id);
    for (ETHREAD* t : process->threads) {
      s.liveThreads.erase(t->id);
      t->Header.SignalState = 1;
    }
  }
  for (ETHREAD* t : process->threads) SignalObject(&t->Header);
  SignalObject(&process->Header);
}

namespace {

// Whether anything outside the machine's own lists still holds the object.
bool HeldLocked(const Kernel::State& s, const void* object) {
  if (!object) return false;
  auto it = s.objects.find(object);
  return it != s.objects.end() && it->second.references > 0;
}

void FreeThreadLocked(Kernel::State& s, ETHREAD* thread) {
  auto& siblings = thread->process->threads;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), thread), siblings.end());
  ACCESS_TOKEN* impersonation = thread->impersonation;
  s.objects.erase(thread);
  EraseOwned(s.threads, thread);
  // The thread held its impersonation token.
  s.ReleaseTokenIfUnusedLocked(impersonation);
}

}  // namespace

void Kernel::State::FreeReleasedLocked(std::vector<std::unique_ptr<FILE_OBJECT>>* imageFiles) {
  // Objects a handle still names stay.
  std::set<const void*> named;
  for (const auto& [handle, entry] : handles) named.insert(entry.object);
  auto held = [&](const void* object) {
    return object && (named.count(object) || HeldLocked(*this, object));
  };
  for (auto it = releasedThreads.begin(); it != releasedThreads.end();) {
    ETHREAD* thread = *it;
    if (held(thread) || held(thread->impersonation)) {
      ++it;
      continue;
    }
    FreeThreadLocked(*this, thread);
    it = releasedThreads.erase(it);
  }
  for (auto it = releasedProcesses.begin(); it != releasedProcesses.end();) {
    EPROCESS* process = *it;
    bool busy =
        !process->exited || held(process) || held(process->token) || held(process->imageFile);
    for (ETHREAD* thread : process->threads)
      busy = busy || held(thread) || held(thread->impersonation);
    if (busy) {
      ++it;
      continue;
    }
    for (ETHREAD* thread : std::vector<ETHREAD*>(process->threads)) FreeThreadLocked(*this, thread);
    if (process->token) {
      objects.erase(process->token);
      EraseOwned(tokens, process->token);
    }
    if (process->imageFile) {
      objects.erase(process->imageFile);
      for (auto file = files.begin(); file != files.end(); ++file) {
        if (file->get() == process->imageFile) {
          imageFiles->push_back(std::move(*file));
          files.erase(file);
          break;
        }
      }
    }
    objects.erase(process);
    EraseOwned(processes, process);
    it = releasedProcesses.erase(it);
  }
}

void FreeReleased(Kernel::State& s) {
  std::vector<std::unique_ptr<FILE_OBJECT>> imageFiles;
  {
    std::lock_guard lock(s.mutex);
    s.FreeReleasedLocked(&imageFiles);
  }
  for (auto& file : imageFiles) KsimReleaseImageFile(file.get());
}

void KsimReleaseHostThread(PETHREAD thread) {
  Kernel* kernel = Kernel::CurrentOrNull();
  if (!kernel || !thread) return;
  Kernel::State& s = kernel->state();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.liveThreads.find(thread->id);
    if (it == s.liveThreads.end() || it->second != thread || !thread->system) return;
    s.liveThreads.erase(it);
    thread->terminating = true;
    thread->Header.SignalState = 1;
    s.releasedThreads.push_back(thread);
  }
  FreeReleased(s);
}

NTSTATUS ExUuidCreate(GUID* uuid) {
  if (!uuid) return STATUS_INVALID_PARAMETER;
  *uuid = platform::NewGuid();
  return STATUS_SUCCESS;
}

}  // namespace platform::kernel
