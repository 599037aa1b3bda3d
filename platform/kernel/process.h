#pragma once

#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/kernel/runtime.h"

// Processes, threads and images; object references and handles; reading a
// process's user memory; the process and module lists; the notification
// routines the sensor registers.
namespace platform::kernel {

// Object types as ObReferenceObjectByHandle and ObOpenObjectByPointer take them.
struct OBJECT_TYPE {
  const char* name;
};
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE PsProcessType;
extern POBJECT_TYPE PsThreadType;
extern POBJECT_TYPE CmKeyObjectType;
extern POBJECT_TYPE SeTokenObjectType;
extern POBJECT_TYPE IoFileObjectType;

// The sections of a file's stream. Every file here can be mapped as an image,
// so each stream has one image section while it is open or mapped: two file
// objects map the same image exactly when their image sections are equal.
struct SECTION_OBJECT_POINTERS {
  PVOID DataSectionObject = nullptr;
  PVOID SharedCacheMap = nullptr;
  PVOID ImageSectionObject = nullptr;
};
using PSECTION_OBJECT_POINTERS = SECTION_OBJECT_POINTERS*;

// File object flags (the ones drivers read here).
inline constexpr ULONG FO_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FO_NAMED_PIPE = 0x00000080;
inline constexpr ULONG FO_MAILSLOT = 0x00000200;
// The open's handle was closed (clean-up ran); I/O on it fails with STATUS_FILE_CLOSED.
inline constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;
inline constexpr ULONG FO_VOLUME_OPEN = 0x00400000;

// A file object: the name the file was opened by (an NT path).
struct FILE_OBJECT {
  USHORT Type = 5;
  USHORT Size = sizeof(FILE_OBJECT);
  PVOID DeviceObject = nullptr;
  PSECTION_OBJECT_POINTERS SectionObjectPointer = nullptr;
  PVOID FsContext = nullptr;
  PVOID FsContext2 = nullptr;
  // The access the open was granted, and the delete disposition set on it.
  BOOLEAN ReadAccess = 0;
  BOOLEAN WriteAccess = 0;
  BOOLEAN DeleteAccess = 0;
  ULONG Flags = 0;
  UNICODE_STRING FileName;
  BOOLEAN DeletePending = 0;
  std::u16string KsimName;  // backs FileName
};
using PFILE_OBJECT = FILE_OBJECT*;

// Objects made outside this library (the Filter Manager's file objects)
// join the reference bookkeeping here; removal drops their record.
void KsimInsertObject(PVOID object, POBJECT_TYPE type);
void KsimRemoveObject(PVOID object);
// Drops the record of a file object nobody references or holds a handle to;
// false (and nothing dropped) while one still does.
bool KsimRemoveUnusedFileObject(PVOID object);
// References the driver holds on one object.
LONG KsimObjectReferences(PVOID object);
// A handle to an object another platform library keeps (a file object).
HANDLE KsimInsertHandle(PVOID object, POBJECT_TYPE type, ACCESS_MASK access, bool kernelHandle);
// Called by ZwClose for a file handle, so the library that opened it ends the open.
void KsimSetFileHandleCloser(void (*closer)(PVOID fileObject));
// Called when the last reference to a file object goes, so the library that
// made it can free it once no handle refers to it either.
void KsimSetFileObjectReleaser(void (*releaser)(PVOID fileObject));
// Gives a process's image file object (made from an NT path when the process
// starts) the section pointers of that file, as the library that keeps the
// files knows them; null when the file does not exist.
void KsimSetImageSectionResolver(PSECTION_OBJECT_POINTERS (*resolver)(std::u16string_view ntPath));
PSECTION_OBJECT_POINTERS KsimResolveImageSection(std::u16string_view ntPath);
// Makes a process's image file object one the library that keeps the files
// knows: cleaned up (reads fail with STATUS_FILE_CLOSED) but still naming
// its volume and stream, which the image section holds for the machine's
// life, so names, queries and stream contexts work on it as on the system.
void KsimSetImageFileBinder(void (*binder)(PFILE_OBJECT file));
void KsimBindImageFile(PFILE_OBJECT file);
// Tells that library a process's image file object goes with its process,
// which the machine freed: the image's hold on its stream ends.
void KsimSetImageFileReleaser(void (*releaser)(PFILE_OBJECT file));
void KsimReleaseImageFile(PFILE_OBJECT file);
// The view of an image file as the loader maps it (headers and sections at
// their relative addresses, SizeOfImage bytes); false when the file is no
// image that can be mapped. A process's main image is mapped so at its
// section base before the process's creation is announced.
void KsimSetImageViewBuilder(bool (*builder)(std::u16string_view ntPath,
                                             std::vector<uint8_t>* view));
bool KsimBuildImageView(std::u16string_view ntPath, std::vector<uint8_t>* view);

// Object references. Every reference the driver takes (these calls and the
// PsLookup* ones) is counted per object; KsimOutstandingReferences sums them.
// Dereferencing an object without a reference is a bug check.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK access, POBJECT_TYPE type,
                                    KPROCESSOR_MODE mode);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handleInformation);
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PVOID accessState,
                               ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                               PHANDLE handle);
struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;
};
// The object's name (a key's \REGISTRY\... path), the text following the
// header in the buffer. STATUS_INFO_LENGTH_MISMATCH with the needed length
// when the buffer is short.
NTSTATUS ObQueryNameString(PVOID object, OBJECT_NAME_INFORMATION* info, ULONG length,
                           ULONG* returnLength);
NTSTATUS ZwClose(HANDLE handle);
inline HANDLE NtCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
inline HANDLE ZwCurrentProcess() {
  return NtCurrentProcess();
}

NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process);
NTSTATUS PsLookupThreadByThreadId(HANDLE threadId, PETHREAD* thread);
// The process and thread of a client id, both referenced; the thread must
// belong to the process.
NTSTATUS PsLookupProcessThreadByCid(PCLIENT_ID clientId, PEPROCESS* process, PETHREAD* thread);
HANDLE PsGetProcessId(PEPROCESS process);
// Where the main image is mapped; null for the System process.
PVOID PsGetProcessSectionBaseAddress(PEPROCESS process);
HANDLE PsGetProcessInheritedFromUniqueProcessId(PEPROCESS process);
LONGLONG PsGetProcessCreateTimeQuadPart(PEPROCESS process);
ULONG PsGetProcessSessionId(PEPROCESS process);
NTSTATUS PsGetProcessExitStatus(PEPROCESS process);
// The exit time of the current process (0 before its exit began).
LARGE_INTEGER PsGetProcessExitTime();
BOOLEAN PsIsProcessTerminating(PEPROCESS process);
// Whether the process's exit has begun.
BOOLEAN PsGetProcessExitProcessCalled(PEPROCESS process);
// The System process, as the kernel exports it.
extern PEPROCESS PsInitialSystemProcess;
// A new random (version 4) UUID.
NTSTATUS ExUuidCreate(GUID* uuid);
// The short image name: at most 15 characters, as the kernel keeps it.
const char* PsGetProcessImageFileName(PEPROCESS process);
// User addresses of the native PEB and, for a 32-bit process, the 32-bit PEB
// (null for a native one). They are addresses in the process, never host memory.
PVOID PsGetProcessPeb(PEPROCESS process);
PVOID PsGetProcessWow64Process(PEPROCESS process);
// A 32-bit process (of the current process when irp is null).
BOOLEAN IoIs32bitProcess(PVOID irp);
// The main image file object, referenced for the caller.
NTSTATUS PsReferenceProcessFilePointer(PEPROCESS process, PFILE_OBJECT* file);
// The image's NT path in a new pool string (tag "Strg") the caller frees with ExFreePool.
NTSTATUS KsimQueryProcessImageName(PEPROCESS process, PUNICODE_STRING* name);
BOOLEAN KsimIsProcessCritical(PEPROCESS process);

// Attaching the thread to a process's address space.
struct KAPC_STATE {
  PEPROCESS Process = nullptr;
  PEPROCESS Previous = nullptr;
};
void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* state);
void KeUnstackDetachProcess(KAPC_STATE* state);

// Guarded access to user memory of the process the thread runs in (or is
// attached to): an address range not mapped there gives
// STATUS_ACCESS_VIOLATION (0xC0000005) and copies nothing.
NTSTATUS KsimProbeForRead(const void* address, SIZE_T length, ULONG alignment);
NTSTATUS KsimReadUserMemory(void* destination, const void* userAddress, SIZE_T length);

// Process handles and information.
inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;
NTSTATUS ZwOpenProcess(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                       PCLIENT_ID clientId);
enum PROCESSINFOCLASS {
  ProcessBasicInformation = 0,
  ProcessSessionInformation = 24,
  ProcessWow64Information = 26,
  ProcessImageFileName = 27,
  ProcessBreakOnTermination = 29,
  ProcessCookie = 36,
};
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
NTSTATUS ZwQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, PVOID info,
                                   ULONG length, ULONG* returnLength);
// Only the break-on-termination (critical) flag, class 29, can be set.
NTSTATUS ZwSetInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, PVOID info,
                                 ULONG length);
// Exits the process with its notifications (the current one when the handle
// is NtCurrentProcess()).
NTSTATUS ZwTerminateProcess(HANDLE process, NTSTATUS exitStatus);
NTSTATUS ZwSuspendProcess(HANDLE process);
NTSTATUS ZwResumeProcess(HANDLE process);
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  ULONG AllocationProtect;
  SIZE_T RegionSize;
  ULONG State;
  ULONG Protect;
  ULONG Type;
};
// Information classes of ZwQueryVirtualMemory.
inline constexpr ULONG MemoryBasicInformation = 0;
// A UNICODE_STRING, then its characters and a terminating zero: the NT name
// of the mapped file (an image) holding the address. Private or free memory:
// STATUS_INVALID_ADDRESS; a buffer below the whole: STATUS_BUFFER_OVERFLOW
// with the size needed.
inline constexpr ULONG MemoryMappedFilenameInformation = 2;
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = static_cast<NTSTATUS>(0xC0000141u);
// Class 0 (basic information) or 2 (mapped file name) of the region holding
// the address. Free memory is one region up to the next mapped one (or the
// end of user space, 0x7FFFFFFF0000; addresses beyond give
// STATUS_INVALID_PARAMETER).
NTSTATUS ZwQueryVirtualMemory(HANDLE process, PVOID address, ULONG infoClass, PVOID info,
                              SIZE_T length, SIZE_T* returnLength);

// System information: the process list (class 5) and the module list (class 11).
enum SYSTEM_INFORMATION_CLASS {
  SystemProcessInformation = 5,
  SystemModuleInformation = 11,
  SystemCodeIntegrityInformation = 103,
};
// Our layout of one process entry; entries follow each other at
// NextEntryOffset, each followed by its image name.
struct SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER Reserved[3];
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  UNICODE_STRING ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
};
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0x68);
struct RTL_PROCESS_MODULE_INFORMATION {
  HANDLE Section;
  PVOID MappedBase;
  PVOID ImageBase;
  ULONG ImageSize;
  ULONG Flags;
  USHORT LoadOrderIndex;
  USHORT InitOrderIndex;
  USHORT LoadCount;
  USHORT OffsetToFileName;
  UCHAR FullPathName[256];
};
static_assert(sizeof(RTL_PROCESS_MODULE_INFORMATION) == 296);
struct RTL_PROCESS_MODULES {
  ULONG NumberOfModules;
  RTL_PROCESS_MODULE_INFORMATION Modules[1];
};
struct SYSTEM_CODEINTEGRITY_INFORMATION {
  ULONG Length;
  ULONG CodeIntegrityOptions;
};
// STATUS_INFO_LENGTH_MISMATCH with the needed length while the buffer is short.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                  ULONG* returnLength);

// Notification routines.
using PCREATE_PROCESS_NOTIFY_ROUTINE = void (*)(HANDLE parentId, HANDLE processId, BOOLEAN create);
using PCREATE_THREAD_NOTIFY_ROUTINE = void (*)(HANDLE processId, HANDLE threadId, BOOLEAN create);
struct IMAGE_INFO {
  ULONG Properties;  // 0x100 system mode, 0x200 mapped to all, 0x800 machine mismatch,
                     // 0x80000 partial map; the signing level bits stay zero
  PVOID ImageBase;
  ULONG ImageSelector;
  SIZE_T ImageSize;
  ULONG ImageSectionNumber;
};
inline constexpr ULONG kImageSystemModeImage = 0x100;
inline constexpr ULONG kImageMappedToAllProcesses = 0x200;
inline constexpr ULONG kImageMachineTypeMismatch = 0x800;
inline constexpr ULONG kImagePartialMap = 0x80000;
using PLOAD_IMAGE_NOTIFY_ROUTINE = void (*)(PUNICODE_STRING fullImageName, HANDLE processId,
                                            IMAGE_INFO* imageInfo);
// Add or (remove true) take a routine off the list; at most 8 of each kind.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove);
NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine);
NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine);
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine);
NTSTATUS PsRemoveLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine);

}  // namespace platform::kernel
