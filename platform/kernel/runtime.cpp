/*
 * Holds the one running kernel and gives each host thread a thread-local context with its process,
 * thread, previous mode and IRQL. Routines that depend on the caller go through CurrentContext,
 * which binds a host thread to a new System thread the first time it calls into a given kernel. A
 * generation number, raised at each boot, tells a context left from an earlier kernel from a
 * current one. Scope objects swap context fields and put them back, and broken IRQL rules end in
 * KeBugCheckEx, which throws or aborts. Objects are owned by lists in the kernel's state, while
 * contexts and lookup maps hold raw pointers to them.
 */
#include <pthread.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/base/time.h"
#include "platform/kernel/kernel_state.h"
#include "platform/security/logon_session.h"

namespace platform::kernel {
namespace {

Kernel* g_current = nullptr;
// The first kernel gets 1, so 0 in a context means that it is bound to no kernel.
uint64_t g_generation = 0;
std::atomic<BugCheckAction> g_bugCheckAction{BugCheckAction::kThrow};
thread_local ThreadContext t_context;

// The System thread a host thread runs as, ended with the host thread.
struct HostThread {
  ETHREAD* thread = nullptr;
  uint64_t generation = 0;
  ~HostThread() {
    Kernel* kernel = g_current;
    // The thread object belongs to the kernel that made it. If that kernel has gone, or another
    // has booted since, the pointer is stale and must not be released.
    if (thread && kernel && kernel->state().generation == generation) {
      KsimReleaseHostThread(thread);
    }
  }
};
thread_local HostThread t_hostThread;

std::string FormatBugCheck(ULONG code, const ULONG_PTR* p) {
  // The longest text is 101 characters: 20 up to the code, 72 for four 16-digit parameters with
  // their prefixes, and 9 of punctuation and spaces.
  char text[160];
  std::snprintf(text, sizeof text, "bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", code,
                static_cast<unsigned long long>(p[0]), static_cast<unsigned long long>(p[1]),
                static_cast<unsigned long long>(p[2]), static_cast<unsigned long long>(p[3]));
  return text;
}

}  // namespace

// The text is formatted from parameters_, so that member has to be declared before text_: members
// are initialised in declaration order.
BugCheck::BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
    : code_(code), parameters_{p1, p2, p3, p4}, text_(FormatBugCheck(code, parameters_)) {}

// Does not return: it aborts after printing, or throws the BugCheck. Callers rely on this and put
// no return after a failed check.
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  BugCheck check(code, p1, p2, p3, p4);
  if (g_bugCheckAction.load() == BugCheckAction::kAbort) {
    std::fprintf(stderr, "kernel: %s\n", check.what());
    std::abort();
  }
  throw check;
}

void ExRaiseStatus(NTSTATUS status) {
  // The cast to ULONG keeps a failure status at 32 bits: 0xC0000005 arrives as that value and not
  // sign-extended to 0xFFFFFFFFC0000005.
  KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(status), 0, 0, 0);
}

void KsimSetBugCheckAction(BugCheckAction action) {
  g_bugCheckAction = action;
}

// Builds the System process and its token straight into the state without locking, since no other
// thread can reach this kernel until g_current is set on the last line. A throw before that point
// leaves no half-built kernel registered.
Kernel::Kernel(KernelVersion version) : state_(std::make_unique<State>()) {
  if (g_current) throw std::logic_error("a simulated kernel already runs in this process");
  state_->version = std::move(version);
  state_->generation = ++g_generation;
  State& s = *state_;
  auto system = std::make_unique<EPROCESS>();
  system->Header.Type = ProcessObject;
  system->id = 4;
  system->shortName = "System";
  system->createTime = static_cast<LONGLONG>(platform::CurrentClock()->NowFileTime());
  system->cookie = 0x5359;
  system->token = s.NewToken(platform::security::TokenFromIdentity({0, 0, {}, 0}),
                             platform::security::LUID{0x3E7, 0}, 0);
  // The raw pointer is taken and registered before the unique_ptr moves into the owning list; the
  // object itself stays at the same address.
  s.system = system.get();
  s.AddObject(system.get(), ObjectKind::kProcess);
  s.liveProcesses[4] = system.get();
  s.processes.push_back(std::move(system));
  *InitSafeBootMode = 0;
  PsInitialSystemProcess = s.system;
  g_current = this;
}

Kernel::~Kernel() {
  // The join comes first, while g_current and the state are still there for system threads that
  // are finishing.
  KsimJoinSystemThreads();
  // A negative value means that there is no subscription to end.
  if (state_->logonSubscription >= 0) {
    platform::security::UnsubscribeLogonSessionTermination(state_->logonSubscription);
  }
  PsInitialSystemProcess = nullptr;
  g_current = nullptr;
}

Kernel& Kernel::Current() {
  if (!g_current) throw std::logic_error("no simulated kernel runs");
  return *g_current;
}

Kernel* Kernel::CurrentOrNull() {
  return g_current;
}

KernelVersion Kernel::version() const {
  // Returns a copy made under the lock, so a concurrent set_version cannot change the string while
  // it is being read.
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

void Kernel::set_version(const KernelVersion& version) {
  std::lock_guard lock(state_->mutex);
  state_->version = version;
}

// Adds a table entry and leaves the object's reference count alone, which is why UnheldLocked has
// to search the handles as well.
HANDLE Kernel::State::InsertHandle(PVOID object, ObjectKind kind, ACCESS_MASK access,
                                   bool kernelHandle) {
  // User and kernel handles draw on the same counter. At 8, a user handle is 0x8 and a kernel
  // handle is 0xFFFFFFFF80000008.
  nextHandle += 4;
  // Kernel handles have the top bit set, as on the real system.
  ULONG_PTR value = kernelHandle ? (ULONG_PTR{0xFFFFFFFF80000000ull} | nextHandle) : nextHandle;
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  handles[handle] = HandleEntry{object, kind, access};
  return handle;
}

// Takes no lock itself; CurrentContext calls it with the state mutex held. The threads list owns
// the object, while the object table, liveThreads and the process's own list keep raw pointers
// that have to be dropped before it is freed.
ETHREAD* Kernel::State::NewThread(EPROCESS* process, bool isSystem) {
  auto thread = std::make_unique<ETHREAD>();
  thread->Header.Type = ThreadObject;
  thread->id = AllocateId();
  thread->process = process;
  thread->system = isSystem;
  ETHREAD* raw = thread.get();
  AddObject(raw, ObjectKind::kThread);
  liveThreads[raw->id] = raw;
  process->threads.push_back(raw);
  threads.push_back(std::move(thread));
  return raw;
}

// The tokens list owns the result. It is added with no handle, so the caller must attach it to a
// process or thread, or otherwise hold it, before ReleaseTokenIfUnusedLocked is run on it.
ACCESS_TOKEN* Kernel::State::NewToken(const platform::security::Token& token,
                                      platform::security::LUID authenticationId, ULONG sessionId) {
  auto object = std::make_unique<ACCESS_TOKEN>();
  object->token = token;
  object->authenticationId = authenticationId;
  object->sessionId = sessionId;
  ACCESS_TOKEN* raw = object.get();
  AddObject(raw, ObjectKind::kToken);
  tokens.push_back(std::move(object));
  return raw;
}

// True only for a registered object of the given kind with no references and no open handle. An
// unknown address or a different kind gives false, so a caller that frees on true leaves such a
// pointer alone.
bool Kernel::State::UnheldLocked(const void* object, ObjectKind kind) const {
  auto record = objects.find(object);
  if (record == objects.end() || record->second.kind != kind || record->second.references > 0) {
    return false;
  }
  for (const auto& [handle, entry] : handles) {
    if (entry.object == object) return false;
  }
  return true;
}

// Frees a token once nothing uses it: no reference, handle, impersonating thread or process. Call
// it after the old user's pointer has been cleared or replaced, or that pointer still counts as a
// use and the token stays.
void Kernel::State::ReleaseTokenIfUnusedLocked(ACCESS_TOKEN* token) {
  if (!token || !UnheldLocked(token, ObjectKind::kToken)) return;
  for (const auto& thread : threads) {
    if (thread->impersonation == token) return;
  }
  for (const auto& process : processes) {
    if (process->token == token) return;
  }
  // The record goes before the object, so the table is not left with an entry for a freed address.
  objects.erase(token);
  EraseOwned(tokens, token);
}

// Returns this host thread's context by reference, so writes through it persist. The state mutex
// is taken only on the call that binds the thread to a kernel; later calls take no lock.
ThreadContext& CurrentContext() {
  ThreadContext& c = t_context;
  Kernel* kernel = g_current;
  if (!kernel) {
    // The kernel this context belonged to has gone, so its pointers are dropped before anyone can
    // read them.
    if (c.generation != 0) c = ThreadContext{};
    return c;
  }
  Kernel::State& s = kernel->state();
  if (c.generation != s.generation) {
    c = ThreadContext{};
    c.generation = s.generation;
    std::lock_guard lock(s.mutex);
    c.process = s.system;
    // Each host thread that calls in without a context is a System thread.
    c.thread = s.NewThread(s.system, true);
    // Remembered apart from the context because KsimScopedContext may replace c.thread; at thread
    // exit HostThread must release the thread made here.
    t_hostThread.thread = c.thread;
    t_hostThread.generation = s.generation;
  }
  return c;
}

// Attaching changes this answer but not c.process: a thread of process A attached to B gets B
// here.
EPROCESS* AddressSpaceProcess() {
  ThreadContext& c = CurrentContext();
  return c.attached ? c.attached : c.process;
}

KsimScopedContext::KsimScopedContext(PETHREAD thread, KPROCESSOR_MODE previousMode) {
  ThreadContext& c = CurrentContext();
  process_ = c.process;
  thread_ = c.thread;
  attached_ = c.attached;
  mode_ = c.previousMode;
  irql_ = c.irql;
  c.process = thread->process;
  c.thread = thread;
  // Clearing the attachment makes AddressSpaceProcess give the new thread's own process. An
  // attachment of the outer context comes back when the scope ends.
  c.attached = nullptr;
  c.previousMode = previousMode;
  c.irql = PASSIVE_LEVEL;
}

KsimScopedContext::~KsimScopedContext() {
  // Scopes on one host thread must end in reverse order, each on the thread that opened it, since
  // the saved fields go back into the calling thread's context.
  ThreadContext& c = CurrentContext();
  c.process = process_;
  c.thread = thread_;
  c.attached = attached_;
  c.previousMode = mode_;
  c.irql = irql_;
}

namespace {
// A one-shot mark: the next ZwCallScope on this thread uses it up and keeps the caller's previous
// mode.
thread_local bool t_userModeCall = false;
}  // namespace

void KsimMarkUserModeCall() {
  t_userModeCall = true;
}

// Without the mark, the call runs with previous mode KernelMode until the scope ends. With it, the
// mode stays as it was, and clearing the mark makes Zw calls nested inside run as KernelMode
// again.
ZwCallScope::ZwCallScope() {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0x5A574341);
  ThreadContext& c = CurrentContext();
  saved_ = c.previousMode;
  if (t_userModeCall) {
    t_userModeCall = false;
  } else {
    c.previousMode = KernelMode;
  }
}

ZwCallScope::~ZwCallScope() {
  CurrentContext().previousMode = saved_;
}

// An IRQL equal to the limit passes. With limit 0 and a current IRQL of 2, the bug check's
// parameters are what, 2, 0 and 0.
void CheckIrqlAtMost(KIRQL limit, ULONG_PTR what) {
  KIRQL irql = CurrentContext().irql;
  if (irql > limit) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, what, irql, limit, 0);
}

KIRQL KeGetCurrentIrql() {
  return CurrentContext().irql;
}

// Raising to the current level is allowed. The check precedes both writes, so a refused raise
// leaves the context and *oldIrql unchanged; the last parameter, 1 here and 2 in KeLowerIrql,
// tells the two apart.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  ThreadContext& c = CurrentContext();
  if (newIrql < c.irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, c.irql, newIrql, 1);
  *oldIrql = c.irql;
  c.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  ThreadContext& c = CurrentContext();
  if (newIrql > c.irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, c.irql, newIrql, 2);
  c.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

BOOLEAN KeAreAllApcsDisabled() {
  const ThreadContext& c = CurrentContext();
  // Only the IRQL counts. A critical region holds off normal kernel APCs but not special ones, so
  // its counter is not consulted.
  return c.irql >= APC_LEVEL;
}

void KeEnterCriticalRegion() {
  // A count rather than a flag, so regions nest and each enter needs its own leave on the same
  // host thread.
  ++CurrentContext().criticalRegion;
}
void KeLeaveCriticalRegion() {
  --CurrentContext().criticalRegion;
}

KPROCESSOR_MODE ExGetPreviousMode() {
  return CurrentContext().previousMode;
}
// The current process is the one whose address space the thread is in, so an
// attached thread sees the process it attached to; the ids stay the thread's own.
PEPROCESS PsGetCurrentProcess() {
  return AddressSpaceProcess();
}
PEPROCESS IoGetCurrentProcess() {
  return AddressSpaceProcess();
}
BOOLEAN IoSetThreadHardErrorMode(BOOLEAN enableHardErrors) {
  ETHREAD* thread = CurrentContext().thread;
  // With no current thread there is nowhere to store the setting, so the answer is the default,
  // TRUE.
  if (!thread) return TRUE;
  const bool previous = thread->hardErrorsEnabled;
  thread->hardErrorsEnabled = enableHardErrors != FALSE;
  return previous ? TRUE : FALSE;
}

void IoGetStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
  // A thread's stack stays where it is while the thread lives, and finding
  // the main thread's reads the whole memory map: once per thread.
  struct Limits {
    bool known = false;
    ULONG_PTR low = 0, high = 0;
  };
  thread_local Limits limits;
  if (!limits.known) {
    pthread_attr_t attributes;
    void* base = nullptr;
    size_t size = 0;
    // Only a successful read is cached. After a failure both limits are 0, and the next call tries
    // again.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstack(&attributes, &base, &size);
      pthread_attr_destroy(&attributes);
      limits.known = true;
    }
    limits.low = reinterpret_cast<ULONG_PTR>(base);
    // pthread_attr_getstack gives the lowest address, so the high limit is one past the stack's
    // last byte.
    limits.high = reinterpret_cast<ULONG_PTR>(base) + size;
  }
  *lowLimit = limits.low;
  *highLimit = limits.high;
}

PVOID IoGetTopLevelIrp() {
  ETHREAD* thread = CurrentContext().thread;
  return thread ? thread->topLevelIrp : nullptr;
}

void IoSetTopLevelIrp(PVOID irp) {
  if (ETHREAD* thread = CurrentContext().thread) thread->topLevelIrp = irp;
}

PETHREAD PsGetCurrentThread() {
  return CurrentContext().thread;
}
PKTHREAD KeGetCurrentThread() {
  return CurrentContext().thread;
}
HANDLE PsGetCurrentProcessId() {
  EPROCESS* p = CurrentContext().process;
  return p ? KsimIdToHandle(p->id) : nullptr;
}
HANDLE PsGetCurrentThreadId() {
  ETHREAD* t = CurrentContext().thread;
  return t ? KsimIdToHandle(t->id) : nullptr;
}
BOOLEAN PsIsSystemThread(PETHREAD thread) {
  return thread && thread->system;
}
BOOLEAN PsIsThreadTerminating(PETHREAD thread) {
  return thread && thread->terminating;
}
HANDLE PsGetThreadId(PETHREAD thread) {
  // Unlike the two predicates above, this and the next three routines read through the pointer
  // unchecked, so the thread must not be null.
  return KsimIdToHandle(thread->id);
}
HANDLE PsGetThreadProcessId(PETHREAD thread) {
  return KsimIdToHandle(thread->process->id);
}
PEPROCESS PsGetThreadProcess(PETHREAD thread) {
  return thread->process;
}
PEPROCESS IoThreadToProcess(PETHREAD thread) {
  return thread->process;
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
  time->QuadPart = static_cast<LONGLONG>(platform::CurrentClock()->NowFileTime());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = kPerformanceFrequency;
  LARGE_INTEGER value;
  // Milliseconds times 10,000 gives 10 MHz counts: 1,500 ms is 15,000,000, or 1.5 s at
  // kPerformanceFrequency. The counter therefore moves in steps of 10,000.
  value.QuadPart = static_cast<LONGLONG>(platform::CurrentClock()->TickCountMs()) * 10'000;
  return value;
}

// There are 64 ticks a second, rounded down: 15 ms gives 960 / 1000 = 0 and 16 ms gives 1. This
// must stay in step with KeQueryTimeIncrement.
void KeQueryTickCount(PLARGE_INTEGER ticks) {
  // One tick is the time increment below (15.625 ms).
  ticks->QuadPart = static_cast<LONGLONG>(platform::CurrentClock()->TickCountMs() * 64 / 1000);
}

ULONG KeQueryTimeIncrement() {
  // In units of 100 ns; 64 of these make 10,000,000, one second.
  return 156250;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  KernelVersion v = Kernel::Current().version();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = 2;
  // At most 127 characters are copied, which leaves the last of the 128 places for the terminator.
  size_t n = std::min<size_t>(v.csdVersion.size(), 127);
  std::copy_n(v.csdVersion.begin(), n, info->szCSDVersion);
  info->szCSDVersion[n] = 0;
  return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(ULONG* major, ULONG* minor, ULONG* build, PUNICODE_STRING csdVersion) {
  KernelVersion v = Kernel::Current().version();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  if (build) *build = v.build;
  if (csdVersion && csdVersion->Buffer) {
    // Sizes are in bytes and rounded down to whole characters: "Service Pack 2" needs 28, and a
    // MaximumLength of 21 gives 20, ten characters. No terminator is added, so readers must go by
    // Length.
    size_t bytes = std::min<size_t>(v.csdVersion.size() * 2, csdVersion->MaximumLength);
    std::memcpy(csdVersion->Buffer, v.csdVersion.data(), bytes & ~size_t{1});
    csdVersion->Length = static_cast<USHORT>(bytes & ~size_t{1});
  }
  return FALSE;  // a free build
}

namespace {
// A large server machine unless a test says otherwise.
std::atomic<MM_SYSTEMSIZE> g_systemSize{MmLargeSystem};
std::atomic<bool> g_serverEdition{true};
}  // namespace

MM_SYSTEMSIZE MmQuerySystemSize() {
  return g_systemSize.load();
}
BOOLEAN MmIsThisAnNtAsSystem() {
  return g_serverEdition.load() ? TRUE : FALSE;
}
void KsimSetSystemSize(MM_SYSTEMSIZE size, bool serverEdition) {
  g_systemSize = size;
  g_serverEdition = serverEdition;
}
NTSTATUS MmIsVerifierEnabled(ULONG* flags) {
  // Cleared even though the call fails, so a caller that looks only at the flags sees none set.
  if (flags) *flags = 0;
  return STATUS_NOT_SUPPORTED;
}

}  // namespace platform::kernel

namespace platform::kernel {

namespace {
// MmGetSystemRoutineAddress hands out this array's address as data. The text is fixed and does not
// follow set_version.
const char kBuildLab[] = "3790.srv03_sp2_rtm.070216-1710";
ULONG g_noSafeBoot = 0;
constexpr ULONG kErrorLogTag = PoolTag("IoEl");
}  // namespace

// Callers read and write through this pointer; each Kernel constructor sets the value back to 0,
// so one kernel's setting does not reach the next.
ULONG* InitSafeBootMode = &g_noSafeBoot;

BOOLEAN MmIsDriverVerifying(PVOID) {
  return FALSE;
}

// STATUS_SUCCESS means that no failure is set for the routine, or that no kernel runs. An entry is
// not used up by the lookup, so the routine keeps failing until the entry is removed.
NTSTATUS InjectedFailure(const char* routine) {
  Kernel* kernel = Kernel::CurrentOrNull();
  if (!kernel) return STATUS_SUCCESS;
  Kernel::State& s = kernel->state();
  std::lock_guard lock(s.mutex);
  auto it = s.failures.find(routine);
  return it == s.failures.end() ? STATUS_SUCCESS : it->second;
}

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
  // Accepts 48 to 152 bytes, both ends included.
  if (!ioObject || entrySize > ERROR_LOG_MAXIMUM_SIZE || entrySize < sizeof(IO_ERROR_LOG_PACKET)) {
    return nullptr;
  }
  void* entry = ExAllocatePoolWithTag(NonPagedPool, entrySize, kErrorLogTag);
  if (entry) std::memset(entry, 0, entrySize);
  return entry;
}

// Consumes the packet: the log gets its own copy and the entry is freed, so the caller must not
// touch it or free it again.
void IoWriteErrorLogEntry(PVOID entry) {
  Kernel::State& s = Kernel::Current().state();
  auto* packet = static_cast<const uint8_t*>(entry);
  // The fixed part ends at offset 40, before the trailing padding, so 8 bytes of dump data make a
  // 48-byte record.
  size_t size = offsetof(IO_ERROR_LOG_PACKET, DumpData) +
                static_cast<const IO_ERROR_LOG_PACKET*>(entry)->DumpDataSize;
  {
    // The inner block ends the lock before the pool is called to free the packet.
    std::lock_guard lock(s.mutex);
    s.errorLog.push_back({std::vector<uint8_t>(packet, packet + size)});
  }
  ExFreePoolWithTag(entry, kErrorLogTag);
}

void IoFreeErrorLogEntry(PVOID entry) {
  ExFreePoolWithTag(entry, kErrorLogTag);
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (!name) return nullptr;
  std::u16string text = KsimToText(name);
  std::string ascii(text.begin(), text.end());
  struct Entry {
    const char* name;
    PVOID address;
    bool present;
  };
  static const Entry table[] = {
      {"KeAreAllApcsDisabled", reinterpret_cast<PVOID>(&KeAreAllApcsDisabled), true},
      {"ZwQueryVirtualMemory", reinterpret_cast<PVOID>(&ZwQueryVirtualMemory), true},
      {"ZwSuspendProcess", reinterpret_cast<PVOID>(&ZwSuspendProcess), true},
      {"ZwResumeProcess", reinterpret_cast<PVOID>(&ZwResumeProcess), true},
      {"KsimQueryProcessImageName", reinterpret_cast<PVOID>(&KsimQueryProcessImageName), true},
      {"PsGetProcessWow64Process", reinterpret_cast<PVOID>(&PsGetProcessWow64Process), true},
      {"RtlGetVersion", reinterpret_cast<PVOID>(&RtlGetVersion), true},
      {"NtBuildLab", const_cast<char*>(kBuildLab), true},
      {"FsRtlCreateSectionForDataScan", nullptr, false},
  };
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  for (const Entry& e : table) {
    if (ascii != e.name) continue;
    auto it = s.routineAvailable.find(ascii);
    // A test's setting wins over the table's default, but only for names listed here; an unlisted
    // name gives null whatever the setting. An entry with a null address gives null even when
    // switched to present.
    bool present = it == s.routineAvailable.end() ? e.present : it->second;
    return present ? e.address : nullptr;
  }
  return nullptr;
}

}  // namespace platform::kernel
