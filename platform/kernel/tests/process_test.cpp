/*
 * Runs a small driver against simulated process starts, exits and image loads, and checks what its
 * notification routines see and in which order. The fixture registers the routines in SetUp, and
 * they write what they observe into the TestDriver that g_driver points to. On a process start the
 * driver also attaches to the new process and reads its parameters, for both pointer sizes and
 * both forms of string pointer. TearDown unregisters the routines and then requires that no pool,
 * reference or handle is left, so each test must end or release what it opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/ksim_process_layout.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

constexpr ULONG kTagCommandLine = PoolTag("TDcl");
constexpr ULONG kTagImagePath = PoolTag("TDip");

// A small test driver: records what its three notification routines see and,
// on a process start, reads the command line and image path through the
// attach-and-read path, copying them into tagged pool.
struct TestDriver {
  std::vector<std::string> events;
  std::u16string commandLine;
  std::u16string imagePath;
  // Negative, and so a failure to NT_SUCCESS, which keeps a read that never ran from passing as
  // STATUS_SUCCESS.
  NTSTATUS readStatus = -1;
  ULONG contextPidAtCreate = 0;
  NTSTATUS terminateWith = 0;  // non-zero: terminate the new process in its create notification
};
// The notification routines take no context argument, so they find their driver here. They use it
// without a null check, so it must be set before DriverEntry and cleared only after DriverUnload.
TestDriver* g_driver = nullptr;

// Reads one UNICODE_STRING field of the parameters block into pool.
NTSTATUS ReadString(ULONG_PTR block, size_t field, bool wide, bool normalized, ULONG tag,
                    std::u16string* out) {
  USHORT length = 0;
  // Length is the first field of a UNICODE_STRING and counts bytes, not characters.
  NTSTATUS status = KsimReadUserMemory(&length, reinterpret_cast<void*>(block + field), 2);
  if (!NT_SUCCESS(status)) return status;
  ULONG_PTR buffer = 0;
  if (wide) {
    // Two 16-bit lengths come before the buffer pointer. A 64-bit pointer is aligned to 8 and so
    // sits at offset 8; a 32-bit one follows directly at offset 4.
    status = KsimReadUserMemory(&buffer, reinterpret_cast<void*>(block + field + 8), 8);
  } else {
    uint32_t b32 = 0;
    // Read into a 32-bit variable and then widened, so the upper half of the address is zero and
    // the four bytes after the field are not taken in.
    status = KsimReadUserMemory(&b32, reinterpret_cast<void*>(block + field + 4), 4);
    buffer = b32;
  }
  if (!NT_SUCCESS(status)) return status;
  // In a block that is not normalized the field holds an offset from the start of the block. With
  // a block at 0x20000 and a field of 0x500, the text is at 0x20500.
  if (!normalized) buffer += block;
  // Two bytes more than the text, so that a length of 0 still asks for a block of some size. No
  // terminator is written, which is why the text is taken by its length below.
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, length + 2u, tag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  status = KsimReadUserMemory(copy, reinterpret_cast<void*>(buffer), length);
  // Bytes to characters: the 20 characters of "notepad.exe C:\a.txt" have a length of 40, and 40 /
  // 2 gives 20. The free that follows runs whether or not the read succeeded, which keeps the
  // tag's count at 0.
  if (NT_SUCCESS(status)) out->assign(copy, length / 2);
  ExFreePoolWithTag(copy, tag);
  return status;
}

// Follows PEB, parameters block and strings inside the target's address space. After attaching
// there is no early return: each step runs only if the one before succeeded, so the detach at the
// end is reached on every path.
NTSTATUS ReadParameters(PEPROCESS process, TestDriver* d) {
  KAPC_STATE apc;
  KeStackAttachProcess(process, &apc);
  NTSTATUS status;
  ULONG_PTR block = 0;
  // A process with no 32-bit PEB is a 64-bit one. This choice decides the PEB that is read, the
  // width of its pointers and the set of field offsets.
  bool wide = PsGetProcessWow64Process(process) == nullptr;
  if (wide) {
    status = KsimReadUserMemory(
        &block, static_cast<char*>(PsGetProcessPeb(process)) + layout::kPebProcessParameters64, 8);
  } else {
    uint32_t b32 = 0;
    status = KsimReadUserMemory(
        &b32,
        static_cast<char*>(PsGetProcessWow64Process(process)) + layout::kPebProcessParameters32, 4);
    block = b32;
  }
  ULONG flags = 0;
  if (NT_SUCCESS(status)) {
    // The whole fixed part of the block is probed before any field is used, with alignment 1 so
    // that the block's address itself is not a reason to refuse it.
    status = KsimProbeForRead(reinterpret_cast<void*>(block),
                              wide ? layout::kParametersSize64 : layout::kParametersSize32, 1);
  }
  if (NT_SUCCESS(status)) {
    status =
        KsimReadUserMemory(&flags, reinterpret_cast<void*>(block + layout::kParametersFlags), 4);
  }
  // Flags stay 0 if an earlier step failed, but then the value is not used, since both string
  // reads also depend on status.
  const bool normalized = flags & layout::kParametersNormalized;
  if (NT_SUCCESS(status)) {
    status = ReadString(block, wide ? layout::kCommandLine64 : layout::kCommandLine32, wide,
                        normalized, kTagCommandLine, &d->commandLine);
  }
  if (NT_SUCCESS(status)) {
    status = ReadString(block, wide ? layout::kImagePathName64 : layout::kImagePathName32, wide,
                        normalized, kTagImagePath, &d->imagePath);
  }
  KeUnstackDetachProcess(&apc);
  return status;
}

// Records the event first, so that even a failed lookup leaves a trace. On a create it goes on to
// read the parameters, and ends the process only after that, when the strings have already been
// copied.
void OnProcess(HANDLE parent, HANDLE pid, BOOLEAN create) {
  TestDriver* d = g_driver;
  d->events.push_back((create ? "process+ " : "process- ") + std::to_string(KsimHandleToId(pid)) +
                      " parent " + std::to_string(KsimHandleToId(parent)));
  if (!create) return;
  // Taken before ReadParameters attaches to the new process, so it tells in which process the
  // notification itself was called.
  d->contextPidAtCreate = KsimHandleToId(PsGetCurrentProcessId());
  PEPROCESS process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(pid, &process))) return;
  d->readStatus = ReadParameters(process, d);
  // Gives back the reference that the lookup took; without it the OutstandingReferences check in
  // TearDown would fail.
  ObDereferenceObject(process);
  if (d->terminateWith) {
    // Only the process id is filled in. A null thread id asks for the process as such.
    CLIENT_ID id{pid, nullptr};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (NT_SUCCESS(ZwOpenProcess(&handle, PROCESS_TERMINATE, &attributes, &id))) {
      ZwTerminateProcess(handle, d->terminateWith);
      // Closed whatever ZwTerminateProcess returned, since TearDown counts open handles.
      ZwClose(handle);
    }
  }
}

// Writes both the process that owns the thread and the process the call runs in. The two differ
// when one process creates a thread in another, which the remote thread test relies on.
void OnThread(HANDLE pid, HANDLE tid, BOOLEAN create) {
  g_driver->events.push_back((create ? "thread+ " : "thread- ") +
                             std::to_string(KsimHandleToId(pid)) + " in " +
                             std::to_string(KsimHandleToId(PsGetCurrentProcessId())));
  (void)tid;
}

void OnImage(PUNICODE_STRING name, HANDLE pid, IMAGE_INFO*) {
  // The narrow string below is built one char per UTF-16 unit, which keeps ASCII text intact; the
  // image paths in these tests are ASCII.
  std::u16string text = KsimToText(name);
  g_driver->events.push_back("image " + std::string(text.begin(), text.end()) + " " +
                             std::to_string(KsimHandleToId(pid)) + " in " +
                             std::to_string(KsimHandleToId(PsGetCurrentProcessId())));
}

NTSTATUS DriverEntry() {
  NTSTATUS status = PsSetCreateProcessNotifyRoutine(&OnProcess, FALSE);
  // Each registration is tried only if the one before succeeded, so the status returned is that of
  // the first failure.
  if (NT_SUCCESS(status)) status = PsSetCreateThreadNotifyRoutine(&OnThread);
  if (NT_SUCCESS(status)) status = PsSetLoadImageNotifyRoutine(&OnImage);
  return status;
}

void DriverUnload() {
  PsRemoveLoadImageNotifyRoutine(&OnImage);
  PsRemoveCreateThreadNotifyRoutine(&OnThread);
  // Process notifications have no separate removal routine: the registering call with TRUE as its
  // second argument removes the routine.
  PsSetCreateProcessNotifyRoutine(&OnProcess, TRUE);
}

// The parameters are (is32bit, normalized). TEST_F tests use the same fixture without parameters,
// so SetUp, TearDown and those tests must not call GetParam().
class ProcessStartTest : public platform::testing::HostRootTest,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    g_driver = &driver_;
    ASSERT_EQ(DriverEntry(), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Comes first, while the kernel and g_driver still exist. System threads are joined next, so
    // that nothing still running can hold an object when the counts are taken.
    DriverUnload();
    test::JoinSystemThreads();
    // What a driver must leave behind at unload: nothing.
    EXPECT_EQ(PoolOutstandingForTesting(kTagCommandLine), 0);
    EXPECT_EQ(PoolOutstandingForTesting(kTagImagePath), 0);
    EXPECT_EQ(test::OutstandingReferences(), 0);
    EXPECT_EQ(test::OpenHandles(), 0u);
    g_driver = nullptr;
    kernel_.reset();
    HostRootTest::TearDown();
  }
  TestDriver driver_;
  std::unique_ptr<Kernel> kernel_;
};

TEST_P(ProcessStartTest, DriverSeesStartInOrderAndReadsParameters) {
  const auto [is32bit, normalized] = GetParam();
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe";
  // Differs from the device path above on purpose: the image event must show the device path, and
  // the string read from the parameters block must show this one.
  start.parametersImagePath = u"C:\\Windows\\notepad.exe";
  start.commandLine = u"notepad.exe C:\\a.txt";
  start.environment = {u"Path=C:\\Windows"};
  start.is32bit = is32bit;
  start.normalized = normalized;
  test::ProcessOutcome outcome = test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_FALSE(outcome.terminated);
  const std::string pid = std::to_string(outcome.processId);
  // The order is part of the check. The image is mapped in the context of the new process, while
  // the process and its first thread are announced in the context of the creator, here the System
  // process with id 4.
  EXPECT_EQ(driver_.events,
            (std::vector<std::string>{
                "process+ " + pid + " parent 4",
                "image \\Device\\HarddiskVolume1\\Windows\\notepad.exe " + pid + " in " + pid,
                "thread+ " + pid + " in 4"}));
  EXPECT_EQ(driver_.contextPidAtCreate, 4u);
  EXPECT_EQ(driver_.readStatus, STATUS_SUCCESS);
  EXPECT_EQ(driver_.commandLine, start.commandLine);
  EXPECT_EQ(driver_.imagePath, start.parametersImagePath);

  // Emptied so that the exit is compared by itself: the thread goes first, then the process.
  driver_.events.clear();
  ASSERT_EQ(test::ExitProcess(outcome.processId, 0), STATUS_SUCCESS);
  EXPECT_EQ(driver_.events, (std::vector<std::string>{"thread- " + pid + " in " + pid,
                                                      "process- " + pid + " parent 4"}));
  PEPROCESS gone = nullptr;
  // Once the process has exited its id finds nothing, and as the lookup fails there is no
  // reference to give back.
  EXPECT_EQ(PsLookupProcessByProcessId(KsimIdToHandle(outcome.processId), &gone),
            STATUS_INVALID_PARAMETER);
}

// Two Bool generators combine to four runs. The run (true, false), for example, has 4-byte
// pointers that hold offsets from the block.
INSTANTIATE_TEST_SUITE_P(Layouts, ProcessStartTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(ProcessStartTest, DriverTerminatingInCreateNotificationEndsTheStart) {
  driver_.terminateWith = STATUS_ACCESS_DENIED;
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\bad.exe";
  start.commandLine = u"bad.exe";
  test::ProcessOutcome outcome = test::StartProcess(start);
  EXPECT_TRUE(outcome.terminated);
  // The status the driver passed to ZwTerminateProcess becomes the exit status of the process.
  EXPECT_EQ(outcome.exitStatus, STATUS_ACCESS_DENIED);
  const std::string pid = std::to_string(outcome.processId);
  // No image or thread ever runs for it.
  EXPECT_EQ(driver_.events, (std::vector<std::string>{"process+ " + pid + " parent 4",
                                                      "process- " + pid + " parent 4"}));
}

// A program known to the machine by its own pid asks the driver about itself
// by that pid; an id already held gives the process one of the machine's.
TEST_F(ProcessStartTest, AProcessCanCarryTheIdItsProgramKnowsItselfBy) {
  auto start = [](ULONG id) {
    test::ProcessStart s;
    s.processId = id;
    s.imagePath = u"\\Device\\HarddiskVolume1\\client.exe";
    s.commandLine = u"client.exe";
    return test::StartProcess(s);
  };
  const test::ProcessOutcome asked = start(1001);
  ASSERT_EQ(asked.status, STATUS_SUCCESS);
  EXPECT_EQ(asked.processId, 1001u);
  PEPROCESS process = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{1001}), &process),
            STATUS_SUCCESS);
  // The lookup above took a reference, which TearDown would otherwise report.
  ObDereferenceObject(process);

  const test::ProcessOutcome taken = start(1001);
  ASSERT_EQ(taken.status, STATUS_SUCCESS);
  EXPECT_NE(taken.processId, 1001u);
  // The thread is checked as well, because process and thread ids come from one number space on
  // Windows.
  EXPECT_NE(taken.threadId, 1001u);
  for (const auto& outcome : {asked, taken}) {
    EXPECT_EQ(test::ExitProcess(outcome.processId, STATUS_SUCCESS), STATUS_SUCCESS);
    // Follows the exit, so that neither of the two processes is still held when TearDown counts.
    test::ReleaseProcess(outcome.processId);
  }
}

TEST_F(ProcessStartTest, GuardedReadsOfUnmappedUserMemoryFail) {
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\a.exe";
  test::ProcessOutcome outcome = test::StartProcess(start);
  KAPC_STATE apc;
  KeStackAttachProcess(outcome.process, &apc);
  uint64_t value = 0;
  // Address 0x1000 is not mapped in the process, so the read must come back as a status and not as
  // a crash.
  EXPECT_EQ(KsimReadUserMemory(&value, reinterpret_cast<void*>(0x1000), 8),
            STATUS_ACCESS_VIOLATION);
  // A read running past the end of the PEB is refused whole.
  auto* peb = static_cast<char*>(PsGetProcessPeb(outcome.process));
  // Starts 4 bytes before the end of the PEB and asks for 8, so the first half is readable and the
  // second is not.
  EXPECT_EQ(KsimReadUserMemory(&value, peb + layout::kPebSize64 - 4, 8), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(KsimReadUserMemory(&value, peb + layout::kPebProcessParameters64, 8), STATUS_SUCCESS);
  KeUnstackDetachProcess(&apc);
  // Not attached, the System process's (empty) address space is the one read.
  EXPECT_EQ(KsimReadUserMemory(&value, peb, 8), STATUS_ACCESS_VIOLATION);
  test::ExitProcess(outcome.processId, 0);
}

TEST_F(ProcessStartTest, ProcessListGrowsAndReportsLengthMismatch) {
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\tool.exe";
  test::ProcessOutcome outcome = test::StartProcess(start);
  ULONG needed = 0;
  // A first call without a buffer serves only to learn the size. Nothing starts or exits before
  // the second call, so that size still fits.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  std::vector<uint8_t> buffer(needed);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), needed, &needed),
            STATUS_SUCCESS);
  std::vector<ULONG> pids;
  std::vector<std::u16string> names;
  for (size_t offset = 0;;) {
    auto* entry = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
    pids.push_back(KsimHandleToId(entry->UniqueProcessId));
    names.push_back(KsimToText(&entry->ImageName));
    if (!entry->NextEntryOffset) break;
    // The offset counts from the current entry, not from the start of the buffer, so the steps add
    // up. An offset of 0 marks the last entry, which is why it is tested after the entry has been
    // recorded.
    offset += entry->NextEntryOffset;
  }
  EXPECT_EQ(pids, (std::vector<ULONG>{4, outcome.processId}));
  // A name in the list is the last part of the image path, not the whole path.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"System", u"tool.exe"}));
  test::ExitProcess(outcome.processId, 0);
}

TEST_F(ProcessStartTest, DereferenceWithoutReferenceIsABugCheck) {
  PEPROCESS system = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(KsimIdToHandle(4), &system), STATUS_SUCCESS);
  // The lookup is the only reference taken so far, so the global count and the object's own count
  // are both 1.
  EXPECT_EQ(test::OutstandingReferences(), 1);
  EXPECT_EQ(KsimObjectReferences(system), 1);
  ObDereferenceObject(system);
  try {
    ObDereferenceObject(system);
    // Reached only if the second release does not throw. The refused release must also leave the
    // count at 0, as TearDown checks it again.
    FAIL() << "no bug check";
  } catch (const BugCheck& check) {
    EXPECT_EQ(check.code(), REFERENCE_BY_POINTER);
  }
}

}  // namespace
}  // namespace platform::kernel

namespace platform::kernel {
namespace {

TEST_F(ProcessStartTest, DriverImagesGoToTheModuleListWithSystemProperties) {
  // Process id 0 stands for an image loaded into the system and not into a process; the event
  // below shows it next to the System process as the calling context.
  ASSERT_EQ(test::LoadImage(0, u"\\SystemRoot\\system32\\drivers\\tavsen.sys",
                            0xFFFFF88000100000ull, 0x40000),
            STATUS_SUCCESS);
  ASSERT_EQ(driver_.events.size(), 1u);
  EXPECT_EQ(driver_.events[0], "image \\SystemRoot\\system32\\drivers\\tavsen.sys 0 in 4");
  ULONG needed = 0;
  EXPECT_EQ(ZwQuerySystemInformation(SystemModuleInformation, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  std::vector<uint8_t> buffer(needed);
  ASSERT_EQ(ZwQuerySystemInformation(SystemModuleInformation, buffer.data(), needed, &needed),
            STATUS_SUCCESS);
  auto* modules = reinterpret_cast<RTL_PROCESS_MODULES*>(buffer.data());
  ASSERT_EQ(modules->NumberOfModules, 1u);
  const RTL_PROCESS_MODULE_INFORMATION& m = modules->Modules[0];
  EXPECT_EQ(m.ImageSize, 0x40000u);
  // OffsetToFileName is an index into FullPathName, so adding it skips the directories and leaves
  // a terminated file name.
  EXPECT_STREQ(reinterpret_cast<const char*>(m.FullPathName + m.OffsetToFileName), "tavsen.sys");
}

TEST_F(ProcessStartTest, ProcessInformationClasses) {
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\x86.exe";
  // A 32-bit process is needed for the ProcessWow64Information query below to return a PEB address
  // other than 0.
  start.is32bit = true;
  start.parentId = 4;
  test::ProcessOutcome outcome = test::StartProcess(start);
  CLIENT_ID id{KsimIdToHandle(outcome.processId), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwOpenProcess(&handle, PROCESS_QUERY_INFORMATION, &attributes, &id), STATUS_SUCCESS);
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  ASSERT_EQ(
      ZwQueryInformationProcess(handle, ProcessBasicInformation, &basic, sizeof basic, &length),
      STATUS_SUCCESS);
  EXPECT_EQ(basic.UniqueProcessId, outcome.processId);
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, 4u);
  EXPECT_EQ(basic.PebBaseAddress, PsGetProcessPeb(outcome.process));
  ULONG_PTR peb32 = 0;
  ASSERT_EQ(
      ZwQueryInformationProcess(handle, ProcessWow64Information, &peb32, sizeof peb32, &length),
      STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<PVOID>(peb32), PsGetProcessWow64Process(outcome.process));
  EXPECT_NE(peb32, 0u);
  // Too small even for the UNICODE_STRING at the front, which takes 16 bytes with 64-bit pointers.
  // The failed call still reports the needed size in length, and the buffer then grows to it.
  std::vector<uint8_t> nameBuffer(8);
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessImageFileName, nameBuffer.data(),
                                      static_cast<ULONG>(nameBuffer.size()), &length),
            STATUS_INFO_LENGTH_MISMATCH);
  nameBuffer.resize(length);
  ASSERT_EQ(
      ZwQueryInformationProcess(handle, ProcessImageFileName, nameBuffer.data(), length, &length),
      STATUS_SUCCESS);
  // The buffer starts with the UNICODE_STRING, and its text is the device path the process was
  // started with.
  EXPECT_EQ(KsimToText(reinterpret_cast<UNICODE_STRING*>(nameBuffer.data())), start.imagePath);
  // Only the process itself learns its cookie: attached, through the current-process handle.
  ULONG cookie = 0;
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessCookie, &cookie, sizeof cookie, &length),
            STATUS_INVALID_PARAMETER);
  KAPC_STATE apc;
  KeStackAttachProcess(outcome.process, &apc);
  EXPECT_EQ(PsGetCurrentProcess(), outcome.process);
  // Attaching changes the current process but not the current process id, which remains that of
  // the process the thread belongs to.
  EXPECT_EQ(KsimHandleToId(PsGetCurrentProcessId()), 4u);
  EXPECT_EQ(
      ZwQueryInformationProcess(NtCurrentProcess(), ProcessCookie, &cookie, sizeof cookie, &length),
      STATUS_SUCCESS);
  KeUnstackDetachProcess(&apc);
  EXPECT_NE(cookie, 0u);
  // One handle is open, the one from ZwOpenProcess: NtCurrentProcess() is a pseudo handle and adds
  // none.
  EXPECT_EQ(test::OpenHandles(), 1u);
  ZwClose(handle);
  test::ExitProcess(outcome.processId, 0);
}

}  // namespace
}  // namespace platform::kernel

namespace platform::kernel {
namespace {

TEST_F(ProcessStartTest, RemoteThreadsAndTerminationOfARunningProcess) {
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\target.exe";
  test::ProcessOutcome target = test::StartProcess(start);
  start.imagePath = u"\\Device\\HarddiskVolume1\\injector.exe";
  test::ProcessOutcome injector = test::StartProcess(start);
  // Drops the events of both starts, so that what follows comes from the remote thread alone.
  driver_.events.clear();
  ULONG remote = test::CreateThread(target.processId, injector.processId);
  ASSERT_NE(remote, 0u);
  const std::string t = std::to_string(target.processId);
  const std::string i = std::to_string(injector.processId);
  // The notification runs in the creating (injecting) process.
  EXPECT_EQ(driver_.events, std::vector<std::string>{"thread+ " + t + " in " + i});

  driver_.events.clear();
  CLIENT_ID id{KsimIdToHandle(target.processId), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwOpenProcess(&handle, PROCESS_TERMINATE, &attributes, &id), STATUS_SUCCESS);
  PVOID object = nullptr;
  // Taken before the process is ended, so that the object can still be examined after its handle
  // is closed and its id is gone.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, PsProcessType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwTerminateProcess(handle, STATUS_ACCESS_DENIED), STATUS_SUCCESS);
  // A second termination is refused and must not announce the end again: the list below has a
  // single process event.
  EXPECT_EQ(ZwTerminateProcess(handle, STATUS_ACCESS_DENIED), STATUS_PROCESS_IS_TERMINATING);
  ZwClose(handle);
  // The target had two threads, its first one and the remote one. Both end in the context of the
  // target, before the process does.
  EXPECT_EQ(driver_.events,
            (std::vector<std::string>{"thread- " + t + " in " + t, "thread- " + t + " in " + t,
                                      "process- " + t + " parent 4"}));
  // The ended process is signalled and keeps its exit status for holders of a reference.
  LARGE_INTEGER zero;
  // A zero timeout makes the wait a test of the signal: it returns at once, with STATUS_SUCCESS
  // only if the object is already signalled.
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessExitStatus(static_cast<PEPROCESS>(object)), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(PsGetProcessExitProcessCalled(static_cast<PEPROCESS>(object)));
  ObDereferenceObject(object);
  test::ExitProcess(injector.processId, 0);
}

}  // namespace
}  // namespace platform::kernel
