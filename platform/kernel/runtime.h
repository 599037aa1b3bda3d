#pragma once

#include <memory>
#include <string>

#include "platform/kernel/nt_types.h"

// The machine and the context every kernel call runs in: which process and
// thread, which token, the previous mode and the IRQL. The context is held per
// host thread; callbacks run in the context of the thread that caused them.
namespace platform::kernel {

struct EPROCESS;
struct ETHREAD;
struct ACCESS_TOKEN;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;
using PACCESS_TOKEN = ACCESS_TOKEN*;

// The kernel's own version, independent of the user-mode identity.
struct KernelVersion {
  ULONG major = 5;
  ULONG minor = 2;
  ULONG build = 3790;
  USHORT servicePackMajor = 2;
  std::u16string csdVersion = u"Service Pack 2";
};

// The machine. One exists at a time in a process (a test or the kernel host);
// the free routines below reach it. It boots with the System process (pid 4).
class Kernel {
 public:
  explicit Kernel(KernelVersion version = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The running machine; throws std::logic_error when none runs.
  static Kernel& Current();
  static Kernel* CurrentOrNull();

  KernelVersion version() const;
  void set_version(const KernelVersion& version);

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();
BOOLEAN KeAreAllApcsDisabled();
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();

KPROCESSOR_MODE ExGetPreviousMode();
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
PETHREAD PsGetCurrentThread();
PKTHREAD KeGetCurrentThread();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetCurrentThreadId();
BOOLEAN PsIsSystemThread(PETHREAD thread);
BOOLEAN PsIsThreadTerminating(PETHREAD thread);
HANDLE PsGetThreadId(PETHREAD thread);
HANDLE PsGetThreadProcessId(PETHREAD thread);
PEPROCESS PsGetThreadProcess(PETHREAD thread);
PEPROCESS IoThreadToProcess(PETHREAD thread);
// Whether hard-error pop-ups are shown for the calling thread; returns the
// previous setting (TRUE at thread start).
BOOLEAN IoSetThreadHardErrorMode(BOOLEAN enableHardErrors);
// The bounds of the calling thread's stack (the host thread's stack here).
void IoGetStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit);
// The thread's top-level IRP value (null, an IRP or one of the FSRTL_*
// markers a file system sets while it calls out).
PVOID IoGetTopLevelIrp();
void IoSetTopLevelIrp(PVOID irp);
inline constexpr ULONG_PTR FSRTL_FSP_TOP_LEVEL_IRP = 0x01;
inline constexpr ULONG_PTR FSRTL_CACHE_TOP_LEVEL_IRP = 0x02;

// Time on the injectable clock: system time in 100 ns since 1601, and a
// performance counter of 10 MHz.
void KeQuerySystemTime(PLARGE_INTEGER time);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
inline constexpr LONGLONG kPerformanceFrequency = 10'000'000;
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();

struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  char16_t szCSDVersion[128];
};
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);
BOOLEAN PsGetVersion(ULONG* major, ULONG* minor, ULONG* build, PUNICODE_STRING csdVersion);

// Answers from a table that tests switch: present routines give their address.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);

// The system-size and edition answers the driver asks for.
enum MM_SYSTEMSIZE { MmSmallSystem = 0, MmMediumSystem = 1, MmLargeSystem = 2 };
MM_SYSTEMSIZE MmQuerySystemSize();
BOOLEAN MmIsThisAnNtAsSystem();
// Test control: the answers of the two calls above (default: large, server).
void KsimSetSystemSize(MM_SYSTEMSIZE size, bool serverEdition);
// Driver verifier: STATUS_NOT_SUPPORTED when it is off (the default).
NTSTATUS MmIsVerifierEnabled(ULONG* flags);

// Whether the driver is being verified (never here).
BOOLEAN MmIsDriverVerifying(PVOID driverObject);
// The safe-boot mode (0: normal boot), as the kernel exports it.
extern ULONG* InitSafeBootMode;

// The system error log: a packet with its dump data after the fixed part.
struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 152;
// A zeroed packet of entrySize bytes (null above the maximum or without an object).
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
void IoWriteErrorLogEntry(PVOID entry);
void IoFreeErrorLogEntry(PVOID entry);

// Makes the calling host thread run as a simulated thread for a scope (test
// control and the kernel host use it to raise activity in a process's
// context). Restores the previous context when it ends.
class KsimScopedContext {
 public:
  KsimScopedContext(PETHREAD thread, KPROCESSOR_MODE previousMode);
  ~KsimScopedContext();
  KsimScopedContext(const KsimScopedContext&) = delete;
  KsimScopedContext& operator=(const KsimScopedContext&) = delete;

 private:
  PEPROCESS process_;
  PETHREAD thread_;
  PEPROCESS attached_;
  KPROCESSOR_MODE mode_;
  KIRQL irql_;
};

}  // namespace platform::kernel
