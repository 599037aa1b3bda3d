/*
 * Plays the part of the system around a driver under test: starts and ends processes and threads,
 * loads images, works on registry keys as a given process, sends shutdown requests and reports
 * what the kernel state still holds. The state is shared and guarded by its mutex. Process, thread
 * and image events change it under the lock, release the lock, then enter the context of a fitting
 * thread and run the notifications, so that callbacks can call back into the kernel. Registry
 * operations pass through one helper that opens the key, acts and closes it.
 */
#include "platform/kernel/test_control.h"

#include <algorithm>

#include "platform/base/time.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/ksim_process_layout.h"

namespace platform::kernel::test {
namespace {

namespace L = layout;

Kernel::State& S() {
  return Kernel::Current().state();
}

// The caller holds the state's mutex. Gives null for an id that is unknown or whose process has
// already left the live table.
EPROCESS* LiveProcess(Kernel::State& s, ULONG id) {
  auto it = s.liveProcesses.find(id);
  return it == s.liveProcesses.end() ? nullptr : it->second;
}

// A thread to act in for a process: its first running one, else the host
// thread's own System thread.
ETHREAD* ActingThread(Kernel::State& s, EPROCESS* p) {
  // Threads already ending are passed over. For a process other than System the result can be
  // null, which callers report as a failure because there is no context to run callbacks in.
  for (ETHREAD* t : p->threads) {
    if (!t->terminating) return t;
  }
  return p == s.system ? CurrentContext().thread : nullptr;
}

// Copies bytes rather than writing through a cast pointer, so the offset needs no alignment. The
// value must fit inside the block, which does not grow.
template <class T>
void Put(std::vector<uint8_t>& block, size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}

// Writes the parameters block and its strings into the address space and
// returns the block's address.
ULONG_PTR WriteParameters(EPROCESS* p, const ProcessStart& start, bool wide) {
  // The block is laid out as the fixed part, then the three strings with their terminators, then
  // the environment. The 64-bit and 32-bit forms differ in the size of the fixed part, the field
  // offsets and the pointer width.
  const size_t blockSize = wide ? L::kParametersSize64 : L::kParametersSize32;
  std::u16string image =
      start.parametersImagePath.empty() ? start.imagePath : start.parametersImagePath;
  std::u16string environment;
  // Each variable ends in a null and one more null ends the list: A=1 and B=2 take 3+1+3+1+1 = 9
  // characters, 18 bytes. With no variables only the final null remains.
  for (const auto& v : start.environment) environment += v + u'\0';
  environment += u'\0';
  const std::u16string* strings[] = {&start.currentDirectory, &image, &start.commandLine};
  size_t total = blockSize;
  for (const auto* text : strings) total += text->size() * 2 + 2;
  total += environment.size() * 2;
  // Mapped before the contents are built, because normalized pointers include this address.
  ULONG_PTR base = p->memory.Map(total);
  // Filled with zeros, so the string terminators are in place without being written.
  std::vector<uint8_t> block(total, 0);
  Put<ULONG>(block, L::kParametersMaximumLength, static_cast<ULONG>(blockSize));
  Put<ULONG>(block, L::kParametersLength, static_cast<ULONG>(blockSize));
  Put<ULONG>(block, L::kParametersFlags, start.normalized ? L::kParametersNormalized : 0);
  const size_t fields64[] = {L::kCurrentDirectory64, L::kImagePathName64, L::kCommandLine64};
  const size_t fields32[] = {L::kCurrentDirectory32, L::kImagePathName32, L::kCommandLine32};
  size_t offset = blockSize;
  for (int i = 0; i < 3; ++i) {
    const std::u16string& text = *strings[i];
    std::memcpy(block.data() + offset, text.data(), text.size() * 2);
    // A normalized block holds real addresses, any other one holds offsets from its own start. A
    // string at offset 0x500 of a block at 0x10000 is stored as 0x10500 in the first case and as
    // 0x500 in the second.
    const ULONG_PTR address = start.normalized ? base + offset : offset;
    const size_t field = wide ? fields64[i] : fields32[i];
    // The length counts bytes without the terminator and the maximum length includes it: a text of
    // 4 characters gives 8 and 10.
    Put<USHORT>(block, field, static_cast<USHORT>(text.size() * 2));
    Put<USHORT>(block, field + 2, static_cast<USHORT>(text.size() * 2 + 2));
    if (wide) {
      Put<uint64_t>(block, field + L::kStringBuffer64, address);
    } else {
      Put<uint32_t>(block, field + L::kStringBuffer32, static_cast<uint32_t>(address));
    }
    // Steps over the text and its terminator, the same amount that was added to the total above.
    // The two must stay equal, or the environment copied last would not fit.
    offset += text.size() * 2 + 2;
  }
  std::memcpy(block.data() + offset, environment.data(), environment.size() * 2);
  const ULONG_PTR envAddress = start.normalized ? base + offset : offset;
  if (wide) {
    Put<uint64_t>(block, L::kEnvironment64, envAddress);
  } else {
    Put<uint32_t>(block, L::kEnvironment32, static_cast<uint32_t>(envAddress));
  }
  p->memory.Write(base, block.data(), block.size());
  return base;
}

std::string ShortName(const std::u16string& path) {
  size_t slash = path.find_last_of(u'\\');
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  std::string out;
  for (char16_t c : name) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  if (out.size() > 15) out.resize(15);
  return out;
}

}  // namespace

// Creates the process record, its memory, main image and first thread under the lock, then
// announces process, image and thread in that order. A callback may mark the process as
// terminating; the later announcements are then skipped and the process is ended before returning.
ProcessOutcome StartProcess(const ProcessStart& start) {
  Kernel::State& s = S();
  ProcessOutcome outcome;
  EPROCESS* p;
  ETHREAD* first;
  ETHREAD* creatorThread;
  // Asked before the kernel's lock: the file's keeper takes locks of its own.
  PSECTION_OBJECT_POINTERS imageSection = KsimResolveImageSection(start.imagePath);
  std::vector<uint8_t> imageView;
  const bool mapped = KsimBuildImageView(start.imagePath, &imageView);
  {
    std::lock_guard lock(s.mutex);
    EPROCESS* parent = LiveProcess(s, start.parentId);
    // Without a creator id the parent is also the creator. The two can differ, and it is the
    // creator's thread that the process and thread callbacks run in.
    EPROCESS* creator = start.creatorId ? LiveProcess(s, start.creatorId) : parent;
    if (!parent || !creator) {
      outcome.status = STATUS_INVALID_CID;
      return outcome;
    }
    creatorThread = ActingThread(s, creator);
    if (!creatorThread) {
      outcome.status = STATUS_INVALID_CID;
      return outcome;
    }
    auto owned = std::make_unique<EPROCESS>();
    p = owned.get();
    // The state's list owns the process from here on; the raw pointer stays good because the list
    // holds a pointer to the object and not the object itself.
    s.processes.push_back(std::move(owned));
    p->Header.Type = ProcessObject;
    // A requested id is honored only while it is free. Zero or an id in use leads to a newly
    // allocated one, so callers should read the id from the outcome.
    p->id = start.processId != 0 && !s.IdInUse(start.processId) ? start.processId : s.AllocateId();
    p->parentId = start.parentId;
    p->creator = CLIENT_ID{KsimIdToHandle(creator->id), KsimIdToHandle(creatorThread->id)};
    p->createTime = static_cast<LONGLONG>(platform::CurrentClock()->NowFileTime());
    p->cookie = 0x9E3779B9u * p->id ^ static_cast<ULONG>(p->createTime);
    p->sessionId = start.sessionId;
    p->is32bit = start.is32bit;
    p->imagePath = start.imagePath;
    p->shortName = ShortName(start.imagePath);
    // Stays set until the start notifications are through and is cleared under the lock further
    // down.
    p->starting = true;
    p->token = s.NewToken(platform::security::TokenFromIdentity(start.identity), start.logonId,
                          start.sessionId);
    // The environment blocks: native PEB always, the 32-bit one for 32-bit processes.
    p->peb = p->memory.Map(L::kPebSize64);
    ULONG_PTR parameters = WriteParameters(p, start, true);
    p->memory.Write(p->peb + L::kPebProcessParameters64, &parameters, sizeof parameters);
    if (start.is32bit) {
      p->peb32 = p->memory.Map(L::kPebSize32);
      auto parameters32 = static_cast<uint32_t>(WriteParameters(p, start, false));
      p->memory.Write(p->peb32 + L::kPebProcessParameters32, &parameters32, sizeof parameters32);
    }
    // The main image is mapped with the process object, before anyone hears of it.
    const ULONG_PTR imageBase = p->is32bit ? 0x400000 : 0x140000000ull;
    // The size must be taken before the view is moved into the address space on the next line.
    // Without a mappable file the size given by the caller stands in and nothing is mapped.
    const SIZE_T imageSize = mapped ? imageView.size() : start.imageSize;
    if (mapped) p->memory.MapAt(imageBase, std::move(imageView));
    p->images.push_back(ImageRecord{p->imagePath, imageBase, imageSize});
    auto file = std::make_unique<FILE_OBJECT>();
    file->KsimName = start.imagePath;
    // The unicode string points into KsimName and copies nothing, so that name must stay unchanged
    // as long as the file object is in use.
    RtlInitUnicodeString(&file->FileName, file->KsimName.c_str());
    // The creator mapped the image and closed its handle: only the section holds the file.
    file->Flags = FO_CLEANUP_COMPLETE;
    file->SectionObjectPointer = imageSection;
    p->imageFile = file.get();
    s.AddObject(file.get(), ObjectKind::kFile);
    s.files.push_back(std::move(file));
    s.AddObject(p, ObjectKind::kProcess);
    s.liveProcesses[p->id] = p;
    // The thread exists now, so the image callbacks have a thread of the new process to run in,
    // but its own start is announced only after them.
    first = s.NewThread(p, false);
  }
  // Outside the kernel's lock, as the section above.
  KsimBindImageFile(p->imageFile);
  outcome.process = p;
  outcome.processId = p->id;
  outcome.threadId = first->id;
  {
    // The creator's context: the process is being created by its thread.
    ContextSwitch in_creator(creatorThread, creatorThread->system ? KernelMode : UserMode);
    RunProcessNotifications(p, true);
  }
  // The process callbacks may have refused the process; then no image load or thread start is
  // reported.
  if (!p->terminating) {
    const ULONG properties = 0;
    ULONG_PTR base;
    SIZE_T size;
    {
      // The image list can be changed by others under the lock, so base and size are copied out
      // before the callbacks run without it.
      std::lock_guard lock(s.mutex);
      base = p->images.front().base;
      size = p->images.front().size;
    }
    ContextSwitch in_process(first, UserMode);
    RunImageNotifications(p, p->imagePath, base, size, properties);
  }
  bool threadStarted = false;
  if (!p->terminating) {
    ContextSwitch in_creator(creatorThread, creatorThread->system ? KernelMode : UserMode);
    RunThreadNotifications(first, true);
    threadStarted = true;
  }
  bool terminate;
  NTSTATUS status;
  {
    std::lock_guard lock(s.mutex);
    p->starting = false;
    // The wish to end the process and its status are read together under the lock, and carried out
    // below once the lock is free.
    terminate = p->terminating;
    status = p->exitStatus;
    if (terminate) p->terminating = false;  // ExitProcess sets it again
    // A thread the driver never heard of starting does not end either.
    if (!threadStarted) first->terminating = true;
  }
  if (terminate) {
    platform::kernel::ExitProcess(p, status);
    outcome.terminated = true;
    outcome.exitStatus = status;
  }
  return outcome;
}

NTSTATUS ExitProcess(ULONG processId, NTSTATUS exitStatus) {
  Kernel::State& s = S();
  EPROCESS* p;
  {
    std::lock_guard lock(s.mutex);
    p = LiveProcess(s, processId);
    // The System process cannot be ended this way; it gets the same answer as an unknown id.
    if (!p || p == s.system) return STATUS_INVALID_CID;
  }
  // The qualified name is needed: inside this namespace the plain one finds the function being
  // defined here.
  platform::kernel::ExitProcess(p, exitStatus);
  return STATUS_SUCCESS;
}

void ReleaseProcess(ULONG processId) {
  Kernel::State& s = S();
  {
    std::lock_guard lock(s.mutex);
    EPROCESS* found = nullptr;
    // Searches all kept processes and not just live ones, so a process that has ended can still be
    // found. Where an id was used more than once the last one in the list is taken.
    for (const auto& p : s.processes) {
      if (p->id == processId && p.get() != s.system) found = p.get();
    }
    // A process is put on the released list once only; a second call for it changes nothing.
    if (!found || std::find(s.releasedProcesses.begin(), s.releasedProcesses.end(), found) !=
                      s.releasedProcesses.end()) {
      return;
    }
    s.releasedProcesses.push_back(found);
  }
  // Called after the lock is released.
  FreeReleased(s);
}

// Counts the records the kernel state keeps, ended but not yet freed ones included. Comparing the
// number before and after a scenario shows whether something was left behind.
size_t HeldObjects() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  return s.processes.size() + s.threads.size() + s.tokens.size() + s.files.size() + s.keys.size() +
         s.controlBlocks.size();
}

// Returns the new thread's id, or 0 if a process is not live or the creator has no thread to act
// in. A creator id of zero means that the process starts the thread itself; another id makes it a
// thread started from outside.
ULONG CreateThread(ULONG processId, ULONG creatorId) {
  Kernel::State& s = S();
  ETHREAD* thread;
  ETHREAD* creatorThread;
  {
    std::lock_guard lock(s.mutex);
    EPROCESS* p = LiveProcess(s, processId);
    EPROCESS* creator = LiveProcess(s, creatorId ? creatorId : processId);
    if (!p || !creator) return 0;
    creatorThread = ActingThread(s, creator);
    if (!creatorThread) return 0;
    thread = s.NewThread(p, p == s.system);
  }
  ContextSwitch in_creator(creatorThread, UserMode);
  RunThreadNotifications(thread, true);
  return thread->id;
}

NTSTATUS ExitThread(ULONG threadId) {
  Kernel::State& s = S();
  ETHREAD* thread;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.liveThreads.find(threadId);
    if (it == s.liveThreads.end()) return STATUS_INVALID_CID;
    thread = it->second;
    // Set before the callbacks run, so ActingThread no longer picks this thread. It stays in the
    // live table during the callbacks and can still be looked up by its id.
    thread->terminating = true;
  }
  {
    ContextSwitch in_thread(thread, UserMode);
    RunThreadNotifications(thread, false);
  }
  {
    std::lock_guard lock(s.mutex);
    // Erased by id and not through the earlier iterator, which may have become invalid while the
    // lock was free.
    s.liveThreads.erase(threadId);
  }
  // Last of all, so a waiter that wakes up finds the callbacks done and the thread gone from the
  // live table.
  SignalObject(&thread->Header);
  return STATUS_SUCCESS;
}

NTSTATUS LoadImage(ULONG processId, const std::u16string& imagePath, ULONG_PTR base, SIZE_T size,
                   ULONG properties) {
  Kernel::State& s = S();
  EPROCESS* p;
  ETHREAD* thread;
  // The loader's view of the file, asked before the kernel's lock as at a
  // process start; a file that is no mappable image leaves the range unmapped.
  std::vector<uint8_t> view;
  const bool mapped = KsimBuildImageView(imagePath, &view);
  PSECTION_OBJECT_POINTERS imageSection = mapped ? KsimResolveImageSection(imagePath) : nullptr;
  FILE_OBJECT* sectionFile = nullptr;
  {
    std::lock_guard lock(s.mutex);
    p = processId ? LiveProcess(s, processId) : s.system;
    if (!p) return STATUS_INVALID_CID;
    // Process id zero stands for a system-mode image: it is recorded in the System process,
    // flagged as such, and announced in kernel mode.
    if (!processId) properties |= kImageSystemModeImage;
    thread = ActingThread(s, p);
    // Checked before the view is mapped, so this failure leaves no mapping, file or image record
    // behind.
    if (!thread) return STATUS_INVALID_CID;
    // No view goes over another one, the process's main image included: the
    // load fails and nobody hears of it.
    if (mapped && !p->memory.MapAt(base, std::move(view))) return STATUS_CONFLICTING_ADDRESSES;
    if (mapped) {
      // The image section keeps its file, as for a process's main image.
      auto file = std::make_unique<FILE_OBJECT>();
      file->KsimName = imagePath;
      RtlInitUnicodeString(&file->FileName, file->KsimName.c_str());
      file->Flags = FO_CLEANUP_COMPLETE;
      file->SectionObjectPointer = imageSection;
      // Kept as a plain pointer for the call after the lock; ownership passes to the state's file
      // list just below.
      sectionFile = file.get();
      s.AddObject(file.get(), ObjectKind::kFile);
      s.files.push_back(std::move(file));
    }
    // Recorded even when there was no view to map, with the base and size the caller gave.
    p->images.push_back(ImageRecord{imagePath, base, size});
  }
  if (sectionFile) KsimBindImageFile(sectionFile);
  ContextSwitch in_process(thread, processId ? UserMode : KernelMode);
  RunImageNotifications(p, imagePath, base, size, properties);
  return STATUS_SUCCESS;
}

void SetCritical(ULONG processId, bool critical) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  if (EPROCESS* p = LiveProcess(s, processId)) p->critical = critical;
}

// Both values are copied under one lock, so they belong to the same process. If the id is not live
// the outputs are left untouched.
bool ProcessIdentity(ULONG processId, LONGLONG* createTime, ULONG* cookie) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  const EPROCESS* p = LiveProcess(s, processId);
  if (p == nullptr) return false;
  *createTime = p->createTime;
  *cookie = p->cookie;
  return true;
}

void SetImpersonation(ULONG threadId, const platform::security::Identity& identity,
                      SECURITY_IMPERSONATION_LEVEL level) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.liveThreads.find(threadId);
  if (it == s.liveThreads.end()) return;
  // The new token carries the given identity but keeps the logon id and session of the thread's
  // process. An unknown thread id never gets this far and is ignored.
  ACCESS_TOKEN* token =
      s.NewToken(platform::security::TokenFromIdentity(identity),
                 it->second->process->token->authenticationId, it->second->process->sessionId);
  token->type = TokenImpersonation;
  token->level = level;
  s.SetImpersonationLocked(it->second, token);
}

namespace {

// Opens the key as the process, runs the operation, closes the key.
template <class Operation>
RegistryOutcome AsProcess(ULONG processId, const std::u16string& keyPath, bool create,
                          ULONG createOptions, Operation operation) {
  // The key is opened or created first, and the operation runs only if that worked; otherwise the
  // outcome carries the status of the open. The handle is closed whether or not the operation
  // succeeds.
  Kernel::State& s = S();
  RegistryOutcome outcome;
  ETHREAD* thread;
  {
    std::lock_guard lock(s.mutex);
    EPROCESS* p = LiveProcess(s, processId);
    thread = p ? ActingThread(s, p) : nullptr;
  }
  if (!thread) {
    outcome.status = STATUS_INVALID_CID;
    return outcome;
  }
  ContextSwitch in_process(thread, processId == 4 ? KernelMode : UserMode);
  // A local copy, since the unicode string only borrows its buffer and that must last until the
  // key is open.
  std::u16string path = keyPath;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  // Repeated before each registry call and the close, so that each is marked as coming from user
  // mode.
  KsimMarkUserModeCall();
  NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                                         createOptions, &outcome.disposition)
                           : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  bool blocked = KsimLastRegistryOperationBlocked();
  if (NT_SUCCESS(status)) {
    KsimMarkUserModeCall();
    status = operation(key);
    // Read before ZwClose, so the answer describes the operation and not the close.
    blocked = KsimLastRegistryOperationBlocked();
    KsimMarkUserModeCall();
    ZwClose(key);
  }
  outcome.status = status;
  // Reported as blocked only together with a failure status; an operation that succeeded does not
  // count as blocked.
  outcome.blocked = blocked && !NT_SUCCESS(status);
  return outcome;
}

}  // namespace

RegistryOutcome CreateKey(ULONG processId, const std::u16string& path, ULONG createOptions) {
  // Opening or creating the key is the whole job, so the operation does nothing and the outcome
  // holds the status and disposition of ZwCreateKey.
  return AsProcess(processId, path, true, createOptions, [](HANDLE) { return STATUS_SUCCESS; });
}

RegistryOutcome CreateKeyRelative(ULONG processId, const std::u16string& rootPath,
                                  const std::u16string& name, ULONG createOptions) {
  ULONG disposition = 0;
  // The root is only opened and must already exist. The new key is named relative to its handle,
  // so the name passed to ZwCreateKey does not contain the root's path.
  RegistryOutcome outcome = AsProcess(processId, rootPath, false, 0, [&](HANDLE root) {
    std::u16string relative = name;
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, relative.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &string, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE key = nullptr;
    KsimMarkUserModeCall();
    NTSTATUS status =
        ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, createOptions, &disposition);
    if (NT_SUCCESS(status)) {
      KsimMarkUserModeCall();
      ZwClose(key);
    }
    return status;
  });
  // Replaces the root's disposition with that of the inner create; it stays 0 if the root could
  // not be opened.
  outcome.disposition = disposition;
  return outcome;
}

RegistryOutcome KeySession(ULONG processId, const std::u16string& keyPath,
                           const std::vector<RegistryStep>& steps,
                           std::vector<NTSTATUS>* statuses) {
  // Cleared up front, so a key that cannot be opened leaves the list empty instead of showing
  // results from an earlier call.
  if (statuses) statuses->clear();
  return AsProcess(processId, keyPath, false, 0, [&](HANDLE key) {
    NTSTATUS last = STATUS_SUCCESS;
    // All steps share one handle, so a step can act on a key that an earlier one renamed or
    // deleted. A failing step does not stop the rest; the outcome holds the last step's status,
    // while the list has one for each step.
    for (const RegistryStep& step : steps) {
      std::u16string name = step.name;
      UNICODE_STRING string;
      RtlInitUnicodeString(&string, name.c_str());
      std::vector<uint8_t> copy = step.data;
      KsimMarkUserModeCall();
      switch (step.kind) {
        case RegistryStep::kSetValue:
          last = ZwSetValueKey(key, &string, 0, step.type, copy.data(),
                               static_cast<ULONG>(copy.size()));
          break;
        case RegistryStep::kDeleteValue:
          last = ZwDeleteValueKey(key, &string);
          break;
        case RegistryStep::kRename:
          last = ZwRenameKey(key, &string);
          break;
        case RegistryStep::kDelete:
          last = ZwDeleteKey(key);
          break;
      }
      if (statuses) statuses->push_back(last);
    }
    return last;
  });
}

RegistryOutcome SetValue(ULONG processId, const std::u16string& keyPath,
                         const std::u16string& valueName, ULONG type,
                         const std::vector<uint8_t>& data) {
  return AsProcess(processId, keyPath, false, 0, [&](HANDLE key) {
    std::u16string name = valueName;
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, name.c_str());
    // A private copy, because the call takes a pointer to writable data and the caller's vector is
    // const.
    std::vector<uint8_t> copy = data;
    return ZwSetValueKey(key, &string, 0, type, copy.data(), static_cast<ULONG>(copy.size()));
  });
}

RegistryOutcome DeleteValue(ULONG processId, const std::u16string& keyPath,
                            const std::u16string& valueName) {
  return AsProcess(processId, keyPath, false, 0, [&](HANDLE key) {
    std::u16string name = valueName;
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, name.c_str());
    return ZwDeleteValueKey(key, &string);
  });
}

RegistryOutcome DeleteKey(ULONG processId, const std::u16string& keyPath) {
  // The handle stays open across the deletion and is closed by AsProcess afterwards.
  return AsProcess(processId, keyPath, false, 0, [](HANDLE key) { return ZwDeleteKey(key); });
}

RegistryOutcome RenameKey(ULONG processId, const std::u16string& keyPath,
                          const std::u16string& newName) {
  return AsProcess(processId, keyPath, false, 0, [&](HANDLE key) {
    std::u16string name = newName;
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, name.c_str());
    return ZwRenameKey(key, &string);
  });
}

platform::security::LUID AddLogonSession(const platform::security::LogonSession& session) {
  return platform::security::testing::AddLogonSession(session);
}

bool EndLogonSession(const platform::security::LUID& logonId) {
  return platform::security::testing::EndLogonSession(logonId);
}

void SetRoutineAvailable(const std::string& name, bool available) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  s.routineAvailable[name] = available;
}

void FailRoutine(const std::string& name, NTSTATUS status) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  // Success cannot be injected as a failure: it removes the entry, which is how a test lifts an
  // earlier one.
  if (status == STATUS_SUCCESS) {
    s.failures.erase(name);
  } else {
    s.failures[name] = status;
  }
}

void SetSafeBootMode(ULONG mode) {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  // The kernel's own record and the variable a driver reads are set together, so both show the
  // same mode.
  s.safeBootMode = mode;
  *InitSafeBootMode = mode;
}

std::vector<std::vector<uint8_t>> ErrorLogEntries() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : s.errorLog) out.push_back(e.packet);
  return out;
}

std::vector<ShutdownDelivery> ShutdownSystem() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    Kernel::State& s = S();
    std::lock_guard lock(s.mutex);
    // A copy, so the handlers below run without the lock and may change the registrations without
    // disturbing this loop.
    devices = s.shutdownDevices;
  }
  std::vector<ShutdownDelivery> out;
  for (PDEVICE_OBJECT device : devices) {
    // A new request for each device that lasts for one turn of the loop. The completed flag thus
    // tells whether the handler finished it before returning, apart from the status it returned.
    IRP irp;
    irp.RequestorMode = KernelMode;
    irp.CurrentLocation.MajorFunction = IRP_MJ_SHUTDOWN;
    irp.CurrentLocation.DeviceObject = device;
    ShutdownDelivery delivery;
    delivery.status = device->DriverObject->MajorFunction[IRP_MJ_SHUTDOWN](device, &irp);
    delivery.completed = irp.Completed;
    delivery.ioStatus = irp.IoStatus;
    out.push_back(delivery);
  }
  return out;
}

size_t LiveDevices() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  // Deleted devices keep their record with a flag set, so the size of the list alone would count
  // too many.
  return static_cast<size_t>(std::count_if(s.devices.begin(), s.devices.end(),
                                           [](const auto& record) { return !record->deleted; }));
}

size_t ShutdownRegistrations() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  return s.shutdownDevices.size();
}

LONG OutstandingReferences() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  LONG total = 0;
  // Adds up the references on all objects. A total that is higher after a scenario than before it
  // points to a reference that was not given back.
  for (const auto& [object, record] : s.objects) total += record.references;
  return total;
}

size_t OpenHandles() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  return s.handles.size();
}

void JoinSystemThreads() {
  KsimJoinSystemThreads();
}

std::size_t RegistryCallbackCount() {
  Kernel::State& s = S();
  std::lock_guard lock(s.mutex);
  return s.registryCallbacks.size();
}

}  // namespace platform::kernel::test
