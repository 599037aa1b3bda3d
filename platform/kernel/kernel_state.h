#pragma once

// The machine's state, shared by the kernel's source files (not for drivers).

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/token.h"
#include "platform/security/token.h"

namespace platform::kernel {

// A sparse user address space: mapped regions by base address.
class AddressSpace {
 public:
  // Maps a zeroed region at the next free address (64 KiB aligned, below 2 GiB
  // so 32-bit processes can reach it).
  ULONG_PTR Map(size_t size);
  // Maps the bytes at a fixed address (an image view); false when the range
  // overlaps a region already mapped.
  bool MapAt(ULONG_PTR base, std::vector<uint8_t> bytes);
  bool Read(ULONG_PTR address, void* destination, size_t length) const;
  bool Write(ULONG_PTR address, const void* source, size_t length);
  bool Contains(ULONG_PTR address, size_t length) const;
  // The region holding the address: base and size.
  bool Region(ULONG_PTR address, ULONG_PTR* base, size_t* size) const;
  // The base of the first region above the address; 0 when there is none.
  ULONG_PTR NextRegionAbove(ULONG_PTR address) const;

 private:
  const std::vector<uint8_t>* Find(ULONG_PTR address, size_t length, ULONG_PTR* base) const;
  std::map<ULONG_PTR, std::vector<uint8_t>> regions_;
  ULONG_PTR next_ = 0x10000;
};

struct ACCESS_TOKEN {
  platform::security::Token token;
  platform::security::LUID authenticationId;
  ULONG sessionId = 0;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};

struct ImageRecord {
  std::u16string name;
  ULONG_PTR base = 0;
  SIZE_T size = 0;
};

struct EPROCESS {
  DISPATCHER_HEADER Header;
  ULONG id = 0;
  ULONG parentId = 0;
  CLIENT_ID creator;
  LONGLONG createTime = 0;
  LONGLONG exitTime = 0;  // when its exit began
  ULONG cookie = 0;
  ULONG sessionId = 0;
  bool is32bit = false;
  bool critical = false;
  bool terminating = false;
  bool exited = false;
  bool starting = false;
  bool suspended = false;
  NTSTATUS exitStatus = 0x103;  // STATUS_PENDING while it runs
  bool terminatedByKernelCall = false;
  std::u16string imagePath;  // NT path
  std::string shortName;     // at most 15 characters
  ACCESS_TOKEN* token = nullptr;
  AddressSpace memory;
  ULONG_PTR peb = 0;
  ULONG_PTR peb32 = 0;
  FILE_OBJECT* imageFile = nullptr;
  std::vector<ETHREAD*> threads;
  std::vector<ImageRecord> images;
};

struct ETHREAD {
  DISPATCHER_HEADER Header;
  ULONG id = 0;
  EPROCESS* process = nullptr;
  bool system = false;
  bool terminating = false;
  LONG basePriority = 0;
  ULONG_PTR startAddress = 0;
  ACCESS_TOKEN* impersonation = nullptr;
  bool hardErrorsEnabled = true;
  PVOID topLevelIrp = nullptr;
};

// A key object as the registry callback sees it: a type tag, then the key
// control block. Every key object of a path shares one block while any of
// them lives; the block goes with the last of them. A deleted key's block
// leaves the path index at once: a key made later at the path is another key.
struct KEY_CONTROL_BLOCK {
  std::u16string path;  // \REGISTRY\...
  LONG keyObjects = 0;  // live key objects that point to it
  // Read by operations on the key without the state mutex.
  std::atomic<bool> deleted{false};
};
inline constexpr ULONG kKeyBodyTag = 0x6b793032;
struct KEY_OBJECT {
  ULONG Type = kKeyBodyTag;
  ULONG Reserved = 0;
  KEY_CONTROL_BLOCK* KeyControlBlock = nullptr;
};

enum class ObjectKind { kProcess, kThread, kKey, kToken, kFile, kEvent, kOther };

struct ObjectRecord {
  ObjectKind kind;
  LONG references = 0;  // taken by callers of Ob*/Ps*
};

struct HandleEntry {
  PVOID object;
  ObjectKind kind;
  ACCESS_MASK access;
};

struct ThreadContext {
  uint64_t generation = 0;
  EPROCESS* process = nullptr;
  ETHREAD* thread = nullptr;
  EPROCESS* attached = nullptr;
  KPROCESSOR_MODE previousMode = KernelMode;
  KIRQL irql = PASSIVE_LEVEL;
  int criticalRegion = 0;
};

// The calls of one registry callback in progress: unregistration waits for
// them, and no call starts once it began, as the kernel's rundown does.
struct RegistryCallbackRundown {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  bool removed = false;
};

struct RegistryCallback {
  PEX_CALLBACK_FUNCTION function;
  PVOID context;
  LONGLONG cookie;
  std::shared_ptr<RegistryCallbackRundown> rundown;
};

struct Kernel::State {
  uint64_t generation = 0;
  KernelVersion version;
  mutable std::recursive_mutex mutex;

  // Processes and threads live until the machine lets them go (see
  // releasedProcesses); tokens other than a process's own and key objects
  // are freed when the last handle, reference and impersonating thread is
  // gone, as the object manager frees them.
  std::vector<std::unique_ptr<EPROCESS>> processes;
  std::vector<std::unique_ptr<ETHREAD>> threads;
  std::vector<std::unique_ptr<ACCESS_TOKEN>> tokens;
  std::vector<std::unique_ptr<FILE_OBJECT>> files;
  std::vector<std::unique_ptr<KEY_OBJECT>> keys;
  std::map<std::u16string, std::unique_ptr<KEY_CONTROL_BLOCK>> controlBlocks;  // upper-cased
  std::map<const void*, ObjectRecord> objects;
  std::map<ULONG, EPROCESS*> liveProcesses;
  std::map<ULONG, ETHREAD*> liveThreads;
  std::map<HANDLE, HandleEntry> handles;
  ULONG_PTR nextHandle = 0;
  ULONG nextId = 8;
  EPROCESS* system = nullptr;

  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> processRoutines;
  std::vector<PCREATE_THREAD_NOTIFY_ROUTINE> threadRoutines;
  std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> imageRoutines;
  std::vector<RegistryCallback> registryCallbacks;
  LONGLONG nextCookie = 0x1000;
  std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> logonRoutines;
  int logonSubscription = -1;

  std::map<std::string, bool> routineAvailable;
  std::map<std::string, NTSTATUS> failures;  // routine -> status it fails with
  ULONG safeBootMode = 0;
  struct ErrorLogEntry {
    std::vector<uint8_t> packet;
  };
  std::vector<ErrorLogEntry> errorLog;
  std::vector<std::thread> systemThreads;

  // The I/O manager: driver objects made for a driver's entry, the devices
  // drivers created (kept after deletion, like every object), the devices
  // registered for shutdown, the newest first.
  struct DeviceRecord {
    DEVICE_OBJECT device;
    std::vector<uint8_t> extension;
    std::u16string name;  // upper-cased; empty when unnamed
    bool deleted = false;
  };
  std::vector<DRIVER_OBJECT*> driverObjects;
  std::vector<std::unique_ptr<DeviceRecord>> devices;
  std::vector<PDEVICE_OBJECT> shutdownDevices;

  // Bookkeeping helpers; the caller holds `mutex`.
  void AddObject(const void* object, ObjectKind kind) { objects[object] = ObjectRecord{kind, 0}; }
  HANDLE InsertHandle(PVOID object, ObjectKind kind, ACCESS_MASK access, bool kernelHandle);
  // Whether the object is recorded as `kind` and neither a reference nor a
  // handle holds it any more: what lets its keeper free it.
  bool UnheldLocked(const void* object, ObjectKind kind) const;
  // Skips the ids that processes given their program's own pid hold.
  ULONG AllocateId() {
    ULONG id = nextId;
    while (IdInUse(id)) id += 4;
    nextId = id + 4;
    return id;
  }
  bool IdInUse(ULONG id) const {
    return liveProcesses.count(id) != 0 || liveThreads.count(id) != 0;
  }
  ETHREAD* NewThread(EPROCESS* process, bool system);
  // Exited processes (with their threads, token and image file object) and
  // ended System threads of host threads, freed as soon as no reference and
  // no handle holds any of their objects.
  std::vector<EPROCESS*> releasedProcesses;
  std::vector<ETHREAD*> releasedThreads;
  // Image file objects of freed processes come back to the caller, to be given
  // to the library that keeps the files once the lock is let go.
  void FreeReleasedLocked(std::vector<std::unique_ptr<FILE_OBJECT>>* imageFiles);
  ACCESS_TOKEN* NewToken(const platform::security::Token& token,
                         platform::security::LUID authenticationId, ULONG sessionId);
  // Frees the token when nothing holds it any more: no handle, no
  // reference, no thread impersonating with it, no process whose primary
  // token it is (that one goes with its process).
  void ReleaseTokenIfUnusedLocked(ACCESS_TOKEN* token);
  // Frees the key object when no handle or reference holds it, and its
  // control block with the last key object of the block.
  void ReleaseKeyIfUnusedLocked(KEY_OBJECT* key);
  // Sets a thread's impersonation token; the one it replaces may go.
  void SetImpersonationLocked(ETHREAD* thread, ACCESS_TOKEN* token);
};

// Removes the object from the list that owns it (freeing it).
template <class T>
void EraseOwned(std::vector<std::unique_ptr<T>>& owned, const T* object) {
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (it->get() == object) {
      owned.erase(it);
      return;
    }
  }
}

// The calling host thread's simulated context (System by default).
ThreadContext& CurrentContext();
// The process whose address space user addresses refer to.
EPROCESS* AddressSpaceProcess();
// Switches the calling host thread to a simulated thread for a scope.
using ContextSwitch = KsimScopedContext;

// Dispatcher objects share one lock and one condition: simple and enough for
// the waits the driver makes.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherChanged();
// Signals a process or thread object (it ended).
void SignalObject(DISPATCHER_HEADER* header);

// A host thread that called into the machine without a context ran as a System
// thread of its own; when the host thread ends, that thread ends and is freed.
void KsimReleaseHostThread(PETHREAD thread);
// Frees what FreeReleasedLocked let go of, then hands the image files back to
// the library that keeps them.
void FreeReleased(Kernel::State& s);

// Runs the exit of a process: thread and process notifications in its
// context, then marks it ended.
void ExitProcess(EPROCESS* process, NTSTATUS status);
void RunImageNotifications(EPROCESS* process, const std::u16string& name, ULONG_PTR base,
                           SIZE_T size, ULONG properties);
void RunThreadNotifications(ETHREAD* thread, bool create);
void RunProcessNotifications(EPROCESS* process, bool create);

// Closes a key handle after the handle-close callbacks.
NTSTATUS KsimCloseKeyHandle(Kernel::State& s, HANDLE handle, PVOID object);

// A system service called through its Zw name runs with previous mode kernel,
// at PASSIVE_LEVEL only; test control marks the next call as one a user-mode
// program made, so the mode stays user.
void KsimMarkUserModeCall();
class ZwCallScope {
 public:
  ZwCallScope();
  ~ZwCallScope();
  ZwCallScope(const ZwCallScope&) = delete;
  ZwCallScope& operator=(const ZwCallScope&) = delete;

 private:
  KPROCESSOR_MODE saved_;
};

// Whether a pre callback refused the calling thread's last registry operation.
bool KsimLastRegistryOperationBlocked();

// The status test control made a routine fail with, or STATUS_SUCCESS.
NTSTATUS InjectedFailure(const char* routine);

std::u16string UpperCase(std::u16string_view text);
void CheckIrqlAtMost(KIRQL limit, ULONG_PTR what);

}  // namespace platform::kernel
