#pragma once

#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/process.h"
#include "platform/kernel/token.h"
#include "platform/security/logon_session.h"

// Test control of the simulated kernel: activity that user-mode programs
// would cause, raised in their context, each call returning its outcome.
// Linked only into tests and the kernel host.
namespace platform::kernel::test {

struct ProcessStart {
  // 0: the machine picks the id; else the id it asks for (a program's own pid,
  // which it knows itself by), taken when no live process or thread has it.
  ULONG processId = 0;
  ULONG parentId = 4;
  ULONG creatorId = 0;                 // 0: the parent creates it
  std::u16string imagePath;            // NT path of the image file
  std::u16string parametersImagePath;  // the parameters block's form; empty: imagePath
  std::u16string commandLine;
  std::u16string currentDirectory = u"C:\\";
  std::vector<std::u16string> environment;  // "NAME=value"
  ULONG sessionId = 1;
  bool is32bit = false;
  // Buffers as addresses (normalised) or as offsets from the block.
  bool normalized = true;
  platform::security::Identity identity{};  // uid 0: LocalSystem
  platform::security::LUID logonId{0x3E7, 0};
  ULONG imageSize = 0x20000;
};

struct ProcessOutcome {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG processId = 0;
  ULONG threadId = 0;
  PEPROCESS process = nullptr;
  bool terminated = false;  // ended by a kernel call during its start
  NTSTATUS exitStatus = 0;
};

ProcessOutcome StartProcess(const ProcessStart& start);
// Ends a process with its notifications; STATUS_INVALID_CID when it is not running.
NTSTATUS ExitProcess(ULONG processId, NTSTATUS exitStatus);
// Lets the machine free an exited process, its threads, token and image file
// object as soon as no reference or handle holds any of them (a program of
// the host that stood for it is gone for good).
void ReleaseProcess(ULONG processId);
// Kernel objects the machine holds in all (processes, threads, tokens, files,
// key objects and key control blocks), exited ones included.
size_t HeldObjects();
// A new thread in the process, created by a thread of the creator process
// (a remote thread when they differ). 0 when the process is not running.
ULONG CreateThread(ULONG processId, ULONG creatorId = 0);
NTSTATUS ExitThread(ULONG threadId);
// Maps an image into a process (or, with processId 0, a driver into the system):
// the file's loader view at `base` when the file is a mappable image, its
// section keeping one open of the file for the machine's life (the
// notification reports `size`, which may differ from the view's);
// STATUS_CONFLICTING_ADDRESSES without a notification when the view would
// overlap one already mapped in the process.
NTSTATUS LoadImage(ULONG processId, const std::u16string& imagePath, ULONG_PTR base, SIZE_T size,
                   ULONG properties = 0);
void SetCritical(ULONG processId, bool critical);
// What the machine knows a running process by besides its id: its create
// time and its cookie (ProcessCookie, which only the process itself may ask
// for). False when the process is not running.
bool ProcessIdentity(ULONG processId, LONGLONG* createTime, ULONG* cookie);
void SetImpersonation(ULONG threadId, const platform::security::Identity& identity,
                      SECURITY_IMPERSONATION_LEVEL level);

// Registry activity by a process (its first thread, user mode).
struct RegistryOutcome {
  NTSTATUS status = STATUS_SUCCESS;
  bool blocked = false;  // a registry callback refused it
  ULONG disposition = 0;
};
RegistryOutcome CreateKey(ULONG processId, const std::u16string& path, ULONG createOptions = 0);
// Several calls on one handle of the key, as a program makes them between
// its open and its close; each step's status goes to `statuses`.
struct RegistryStep {
  enum Kind { kSetValue, kDeleteValue, kRename, kDelete } kind = kSetValue;
  std::u16string name;  // value name, or the new name of a rename
  ULONG type = 0;
  std::vector<uint8_t> data;
};
RegistryOutcome KeySession(ULONG processId, const std::u16string& keyPath,
                           const std::vector<RegistryStep>& steps,
                           std::vector<NTSTATUS>* statuses = nullptr);
// Creates `name` relative to an open handle of `rootPath`.
RegistryOutcome CreateKeyRelative(ULONG processId, const std::u16string& rootPath,
                                  const std::u16string& name, ULONG createOptions = 0);
RegistryOutcome SetValue(ULONG processId, const std::u16string& keyPath,
                         const std::u16string& valueName, ULONG type,
                         const std::vector<uint8_t>& data);
RegistryOutcome DeleteValue(ULONG processId, const std::u16string& keyPath,
                            const std::u16string& valueName);
RegistryOutcome DeleteKey(ULONG processId, const std::u16string& keyPath);
RegistryOutcome RenameKey(ULONG processId, const std::u16string& keyPath,
                          const std::u16string& newName);
// How many registry callbacks are registered (an unregistration in progress
// has already taken its callback off the list).
std::size_t RegistryCallbackCount();

// Logon sessions (with the kernel's termination notifications).
platform::security::LUID AddLogonSession(const platform::security::LogonSession& session);
bool EndLogonSession(const platform::security::LUID& logonId);

// Makes MmGetSystemRoutineAddress answer null (or the routine) for a name.
void SetRoutineAvailable(const std::string& name, bool available);

// Makes a kernel routine fail with the status from now on; STATUS_SUCCESS lifts it.
void FailRoutine(const std::string& name, NTSTATUS status);
void SetSafeBootMode(ULONG mode);
// The error-log packets written so far, each as its bytes.
std::vector<std::vector<uint8_t>> ErrorLogEntries();

// The system shutting down: IRP_MJ_SHUTDOWN to every device registered for
// shutdown notification, the newest registration first, on the calling
// (System) thread; what each dispatch routine returned and left in the IRP.
struct ShutdownDelivery {
  NTSTATUS status = STATUS_SUCCESS;  // the dispatch routine's
  bool completed = false;            // it called IoCompleteRequest
  IO_STATUS_BLOCK ioStatus;
};
std::vector<ShutdownDelivery> ShutdownSystem();
// Devices created and not deleted; devices registered for shutdown.
size_t LiveDevices();
size_t ShutdownRegistrations();

// Unload checks: references the driver still holds (per object and in all),
// handles still open, system threads joined.
LONG OutstandingReferences();
size_t OpenHandles();
void JoinSystemThreads();

}  // namespace platform::kernel::test
