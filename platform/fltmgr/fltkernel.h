#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/access.h"
#include "platform/kernel/io.h"
#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/sync.h"

// The Filter Manager as a minifilter sees it: registration, instances on the
// volumes of platform/fs, the operations with their callback data, file names,
// contexts and the filter's own I/O below it. Ports are in fltport.h.
namespace platform::kernel {

struct FLT_FILTER;
struct FLT_INSTANCE;
struct FLT_VOLUME;
using PFLT_FILTER = FLT_FILTER*;
using PFLT_INSTANCE = FLT_INSTANCE*;
using PFLT_VOLUME = FLT_VOLUME*;
using PFLT_CONTEXT = PVOID;
using PDRIVER_OBJECT = PVOID;

inline constexpr NTSTATUS STATUS_FLT_CONTEXT_ALREADY_DEFINED = static_cast<NTSTATUS>(0xC01C0005u);
inline constexpr NTSTATUS STATUS_FLT_INVALID_NAME_REQUEST = static_cast<NTSTATUS>(0xC01C0004u);
inline constexpr NTSTATUS STATUS_FLT_FILTER_NOT_FOUND = static_cast<NTSTATUS>(0xC01C0013u);
inline constexpr NTSTATUS STATUS_FLT_DELETING_OBJECT = static_cast<NTSTATUS>(0xC01C000Bu);
inline constexpr NTSTATUS STATUS_FLT_CONTEXT_ALREADY_LINKED = static_cast<NTSTATUS>(0xC01C002Cu);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = static_cast<NTSTATUS>(0xC00000EFu);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0u);
inline constexpr NTSTATUS STATUS_REVISION_MISMATCH = static_cast<NTSTATUS>(0xC0000059u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAu);
inline constexpr NTSTATUS STATUS_PARTIAL_COPY = static_cast<NTSTATUS>(0x8000000Du);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = static_cast<NTSTATUS>(0xC0000128u);

// ---- Registration ----------------------------------------------------------

inline constexpr USHORT FLT_REGISTRATION_VERSION = 0x0202;
inline constexpr USHORT FLT_REGISTRATION_VERSION_0200 = 0x0200;

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION = static_cast<UCHAR>(-1);
inline constexpr UCHAR IRP_MJ_OPERATION_END = 0x80;

using FLT_OPERATION_REGISTRATION_FLAGS = ULONG;
// Paging I/O bypasses the filter's callbacks for this operation.
inline constexpr ULONG FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO = 0x00000001;

inline constexpr USHORT FLT_INSTANCE_CONTEXT = 0x0002;
inline constexpr USHORT FLT_STREAM_CONTEXT = 0x0008;
inline constexpr USHORT FLT_STREAMHANDLE_CONTEXT = 0x0010;
inline constexpr USHORT FLT_CONTEXT_END = 0xFFFF;
inline constexpr SIZE_T FLT_VARIABLE_SIZED_CONTEXTS = static_cast<SIZE_T>(-1);

using FLT_CONTEXT_TYPE = USHORT;
using PFLT_CONTEXT_CLEANUP_CALLBACK = void (*)(PFLT_CONTEXT context, FLT_CONTEXT_TYPE type);

struct FLT_CONTEXT_REGISTRATION {
  FLT_CONTEXT_TYPE ContextType;
  USHORT Flags;
  PFLT_CONTEXT_CLEANUP_CALLBACK ContextCleanupCallback;
  SIZE_T Size;
  ULONG PoolTag;
  PVOID ContextAllocateCallback;
  PVOID ContextFreeCallback;
  PVOID Reserved1;
};

struct FLT_CALLBACK_DATA;
struct FLT_RELATED_OBJECTS;
using PFLT_CALLBACK_DATA = FLT_CALLBACK_DATA*;
using PCFLT_RELATED_OBJECTS = const FLT_RELATED_OBJECTS*;

enum FLT_PREOP_CALLBACK_STATUS {
  FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
  FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
  FLT_PREOP_PENDING = 2,
  FLT_PREOP_DISALLOW_FASTIO = 3,
  FLT_PREOP_COMPLETE = 4,
  FLT_PREOP_SYNCHRONIZE = 5,
};
enum FLT_POSTOP_CALLBACK_STATUS {
  FLT_POSTOP_FINISHED_PROCESSING = 0,
  FLT_POSTOP_MORE_PROCESSING_REQUIRED = 1,
};
using FLT_POST_OPERATION_FLAGS = ULONG;
inline constexpr ULONG FLTFL_POST_OPERATION_DRAINING = 0x00000001;

using PFLT_PRE_OPERATION_CALLBACK = FLT_PREOP_CALLBACK_STATUS (*)(PFLT_CALLBACK_DATA data,
                                                                  PCFLT_RELATED_OBJECTS objects,
                                                                  PVOID* completionContext);
using PFLT_POST_OPERATION_CALLBACK = FLT_POSTOP_CALLBACK_STATUS (*)(PFLT_CALLBACK_DATA data,
                                                                    PCFLT_RELATED_OBJECTS objects,
                                                                    PVOID completionContext,
                                                                    FLT_POST_OPERATION_FLAGS flags);

struct FLT_OPERATION_REGISTRATION {
  UCHAR MajorFunction;
  FLT_OPERATION_REGISTRATION_FLAGS Flags;
  PFLT_PRE_OPERATION_CALLBACK PreOperation;
  PFLT_POST_OPERATION_CALLBACK PostOperation;
  PVOID Reserved1;
};

using FLT_FILTER_UNLOAD_FLAGS = ULONG;
inline constexpr ULONG FLTFL_FILTER_UNLOAD_MANDATORY = 0x00000001;
using PFLT_FILTER_UNLOAD_CALLBACK = NTSTATUS (*)(FLT_FILTER_UNLOAD_FLAGS flags);

enum DEVICE_TYPE_VALUE : ULONG {
  FILE_DEVICE_DISK_FILE_SYSTEM = 0x08,
  FILE_DEVICE_NETWORK_FILE_SYSTEM = 0x14,
};
enum FLT_FILESYSTEM_TYPE : ULONG {
  FLT_FSTYPE_UNKNOWN = 0,
  FLT_FSTYPE_RAW = 1,
  FLT_FSTYPE_NTFS = 2,
  FLT_FSTYPE_FAT = 3,
  FLT_FSTYPE_MUP = 13,
  FLT_FSTYPE_REFS = 25,
};
using PFLT_INSTANCE_SETUP_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS objects, ULONG flags,
                                                  ULONG volumeDeviceType,
                                                  FLT_FILESYSTEM_TYPE volumeFilesystemType);
using PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS objects,
                                                           ULONG flags);
using PFLT_INSTANCE_TEARDOWN_CALLBACK = void (*)(PCFLT_RELATED_OBJECTS objects, ULONG reason);
inline constexpr ULONG FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT = 0x00000001;
inline constexpr ULONG FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD = 0x00000004;
inline constexpr ULONG FLTFL_INSTANCE_TEARDOWN_MANUAL = 0x00000002;

struct FLT_REGISTRATION {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
  const FLT_CONTEXT_REGISTRATION* ContextRegistration;
  const FLT_OPERATION_REGISTRATION* OperationRegistration;
  PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
  PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
  PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
  PVOID GenerateFileNameCallback;
  PVOID NormalizeNameComponentCallback;
  PVOID NormalizeContextCleanupCallback;
  PVOID TransactionNotificationCallback;
  PVOID NormalizeNameComponentExCallback;
  PVOID SectionNotificationCallback;
};

// Checks the size (the 0x0200 layout or ours) and version; STATUS_INVALID_PARAMETER otherwise.
NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                           PFLT_FILTER* filter);
// Attaches to every volume (the instance set-up callback may decline).
NTSTATUS FltStartFiltering(PFLT_FILTER filter);
// Tears instances down, deletes the contexts and closes the filter's ports.
void FltUnregisterFilter(PFLT_FILTER filter);

// ---- Callback data ---------------------------------------------------------

// Create results in IoStatus.Information.
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

// Create dispositions (top byte of Create.Options) and options.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;

// Access rights a create asks for (DELETE and GENERIC_* come with the registry and access headers).
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ULONG FILE_SHARE_READ = 1;
inline constexpr ULONG FILE_SHARE_WRITE = 2;
inline constexpr ULONG FILE_SHARE_DELETE = 4;

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileInternalInformation = 6,
  FileRenameInformation = 10,
  FileLinkInformation = 11,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileStreamInformation = 22,
  FileNetworkOpenInformation = 34,
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
struct FILE_NETWORK_OPEN_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56);
struct FILE_STREAM_INFORMATION {
  ULONG NextEntryOffset;
  ULONG StreamNameLength;
  LARGE_INTEGER StreamSize;
  LARGE_INTEGER StreamAllocationSize;
  char16_t StreamName[1];
};
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24);
struct FILE_INTERNAL_INFORMATION {
  LARGE_INTEGER IndexNumber;
};
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  char16_t FileName[1];
};
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20);
struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};
struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
struct FILE_ALLOCATION_INFORMATION {
  LARGE_INTEGER AllocationSize;
};

struct IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
};

enum FS_FILTER_SECTION_SYNC_TYPE { SyncTypeOther = 0, SyncTypeCreateSection = 1 };
inline constexpr ULONG PAGE_EXECUTE = 0x10;
inline constexpr ULONG PAGE_EXECUTE_READ = 0x20;
inline constexpr ULONG PAGE_READONLY = 0x02;
inline constexpr ULONG PAGE_READWRITE = 0x04;
inline constexpr ULONG PAGE_EXECUTE_READWRITE = 0x40;

// Minor functions of writes and file-system controls.
inline constexpr UCHAR IRP_MN_NORMAL = 0x00;
inline constexpr UCHAR IRP_MN_DPC = 0x01;
inline constexpr UCHAR IRP_MN_MDL = 0x02;
inline constexpr UCHAR IRP_MN_COMPLETE = 0x04;
inline constexpr UCHAR IRP_MN_USER_FS_REQUEST = 0x00;
inline constexpr UCHAR IRP_MN_MOUNT_VOLUME = 0x01;

inline constexpr ULONG FSCTL_WRITE_USN_CLOSE_RECORD = 0x000900EF;
inline constexpr ULONG FSCTL_QUERY_USN_JOURNAL = 0x000900F4;
inline constexpr ULONG FSCTL_READ_FILE_USN_DATA = 0x000900EB;
inline constexpr ULONG FSCTL_WRITE_RAW_ENCRYPTED = 0x000900DF;
inline constexpr ULONG FSCTL_SET_ZERO_DATA = 0x000980C8;
struct FILE_ZERO_DATA_INFORMATION {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER BeyondFinalZero;
};

union FLT_PARAMETERS {
  struct {
    IO_SECURITY_CONTEXT* SecurityContext;
    ULONG Options;  // disposition << 24 | create options
    USHORT FileAttributes;
    USHORT ShareAccess;
    ULONG EaLength;
    PVOID EaBuffer;
    LARGE_INTEGER AllocationSize;
  } Create;
  struct {
    ULONG Length;
    ULONG Key;
    LARGE_INTEGER ByteOffset;
    PVOID WriteBuffer;
    PVOID MdlAddress;
  } Write;
  struct {
    ULONG Length;
    FILE_INFORMATION_CLASS FileInformationClass;
    PFILE_OBJECT ParentOfTarget;
    BOOLEAN ReplaceIfExists;  // rename and link
    BOOLEAN AdvanceOnly;      // end of file
    PVOID InfoBuffer;
  } SetFileInformation;
  // METHOD_BUFFERED controls carry one system buffer: InputBuffer.
  struct {
    ULONG OutputBufferLength;
    ULONG InputBufferLength;
    ULONG FsControlCode;
    PVOID InputBuffer;
    PVOID OutputBuffer;
  } FileSystemControl;
  struct {
    FS_FILTER_SECTION_SYNC_TYPE SyncType;
    ULONG PageProtection;
  } AcquireForSectionSynchronization;
  struct {
    PVOID Argument1;
    PVOID Argument2;
    PVOID Argument3;
    PVOID Argument4;
    PVOID Argument5;
    LARGE_INTEGER Argument6;
  } Others;
};

inline constexpr ULONG IRP_PAGING_IO = 0x00000002;
inline constexpr ULONG IRP_NOCACHE = 0x00000001;

struct FLT_IO_PARAMETER_BLOCK {
  ULONG IrpFlags;
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR OperationFlags;
  UCHAR Reserved;
  PFILE_OBJECT TargetFileObject;
  PFLT_INSTANCE TargetInstance;
  FLT_PARAMETERS Parameters;
};
using PFLT_IO_PARAMETER_BLOCK = FLT_IO_PARAMETER_BLOCK*;

inline constexpr ULONG FLTFL_CALLBACK_DATA_IRP_OPERATION = 0x00000001;
inline constexpr ULONG FLTFL_CALLBACK_DATA_FAST_IO_OPERATION = 0x00000002;
inline constexpr ULONG FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION = 0x00000004;
inline constexpr ULONG FLTFL_CALLBACK_DATA_GENERATED_IO = 0x00010000;
inline constexpr ULONG FLTFL_CALLBACK_DATA_DIRTY = 0x80000000u;

struct FLT_CALLBACK_DATA {
  ULONG Flags;
  PETHREAD Thread;
  PFLT_IO_PARAMETER_BLOCK Iopb;
  IO_STATUS_BLOCK IoStatus;
  PVOID TagData;
  KPROCESSOR_MODE RequestorMode;
};

#define FLT_IS_IRP_OPERATION(data) (((data)->Flags & FLTFL_CALLBACK_DATA_IRP_OPERATION) != 0)
#define FLT_IS_FASTIO_OPERATION(data) (((data)->Flags & FLTFL_CALLBACK_DATA_FAST_IO_OPERATION) != 0)
#define FLT_IS_FS_FILTER_OPERATION(data) \
  (((data)->Flags & FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION) != 0)

struct FLT_RELATED_OBJECTS {
  USHORT Size;
  USHORT TransactionContext;
  PFLT_FILTER Filter;
  PFLT_VOLUME Volume;
  PFLT_INSTANCE Instance;
  PFILE_OBJECT FileObject;
  PVOID Transaction;
};

void FltSetCallbackDataDirty(PFLT_CALLBACK_DATA data);
BOOLEAN FltIsCallbackDataDirty(PFLT_CALLBACK_DATA data);
// Closes the file a successful create opened; the create then fails with the
// status the filter puts in IoStatus.
void FltCancelFileOpen(PFLT_INSTANCE instance, PFILE_OBJECT fileObject);
PEPROCESS FltGetRequestorProcess(PFLT_CALLBACK_DATA data);
ULONG FltGetRequestorProcessId(PFLT_CALLBACK_DATA data);
// Runs the post callback inline when the operation completed at or below
// APC level; when it completed above (test control can complete it at
// DISPATCH_LEVEL), the callback runs afterwards, lowered to passive level,
// and FLT_POSTOP_FINISHED_PROCESSING is returned for it at once.
BOOLEAN FltDoCompletionProcessingWhenSafe(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                          PVOID completionContext, FLT_POST_OPERATION_FLAGS flags,
                                          PFLT_POST_OPERATION_CALLBACK safeCallback,
                                          FLT_POSTOP_CALLBACK_STATUS* status);

// ---- Volumes -----------------------------------------------------------------

NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE instance, PFLT_VOLUME* volume);
NTSTATUS FltGetVolumeFromFileObject(PFLT_FILTER filter, PFILE_OBJECT fileObject,
                                    PFLT_VOLUME* volume);
// The device name (\Device\HarddiskVolumeN); STATUS_BUFFER_TOO_SMALL with the length needed.
NTSTATUS FltGetVolumeName(PFLT_VOLUME volume, PUNICODE_STRING name, ULONG* bufferSizeNeeded);
NTSTATUS FltGetVolumeInstanceFromName(PFLT_FILTER filter, PFLT_VOLUME volume,
                                      PCUNICODE_STRING instanceName, PFLT_INSTANCE* instance);
NTSTATUS FltGetInstanceFromVolume(PFLT_FILTER filter, PFLT_VOLUME volume, PFLT_INSTANCE* instance);
NTSTATUS FltIsVolumeWritable(PVOID fltObject, BOOLEAN* isWritable);
struct FLT_VOLUME_PROPERTIES {
  DEVICE_TYPE_VALUE DeviceType;
  ULONG DeviceCharacteristics;
  ULONG DeviceObjectFlags;
  ULONG AlignmentRequirement;
  USHORT SectorSize;
  USHORT Flags;
  FLT_FILESYSTEM_TYPE FileSystemType;
};
NTSTATUS FltGetVolumeProperties(PFLT_VOLUME volume, FLT_VOLUME_PROPERTIES* properties, ULONG length,
                                ULONG* lengthReturned);
enum FS_INFORMATION_CLASS { FileFsVolumeInformation = 1, FileFsAttributeInformation = 5 };
struct FILE_FS_VOLUME_INFORMATION {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;
  BOOLEAN SupportsObjects;
  char16_t VolumeLabel[1];
};
struct FILE_FS_ATTRIBUTE_INFORMATION {
  ULONG FileSystemAttributes;
  LONG MaximumComponentNameLength;
  ULONG FileSystemNameLength;
  char16_t FileSystemName[1];
};
inline constexpr ULONG FILE_PERSISTENT_ACLS = 0x00000008;
inline constexpr ULONG FILE_SUPPORTS_OBJECT_IDS = 0x00010000;
NTSTATUS FltQueryVolumeInformation(PFLT_INSTANCE instance, PIO_STATUS_BLOCK ioStatus, PVOID info,
                                   ULONG length, FS_INFORMATION_CLASS infoClass);
NTSTATUS FltDetachVolume(PFLT_FILTER filter, PFLT_VOLUME volume, PCUNICODE_STRING instanceName);

// The disk device below a local volume (platform/kernel/io.h): drivers read
// its Flags and Characteristics.
inline constexpr ULONG IOCTL_VOLUME_GET_GPT_ATTRIBUTES = 0x00560038;
// Referenced (ObDereferenceObject); a network volume has none
// (STATUS_INVALID_DEVICE_REQUEST).
NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME volume, PDEVICE_OBJECT* diskDevice);
// A synchronous device control to a disk device, as an IRP built with
// IoBuildDeviceIoControlRequest and sent with IoCallDriver would be answered.
// IOCTL_VOLUME_GET_GPT_ATTRIBUTES: 8 bytes; other codes
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS IoCallDiskDeviceControl(PDEVICE_OBJECT device, ULONG controlCode, PVOID input,
                                 ULONG inputLength, PVOID output, ULONG outputLength,
                                 ULONG* returned);
BOOLEAN IoIsFileOriginRemote(PFILE_OBJECT fileObject);
void FltObjectDereference(PVOID fltObject);

// ---- Names -----------------------------------------------------------------

using FLT_FILE_NAME_OPTIONS = ULONG;
inline constexpr ULONG FLT_FILE_NAME_NORMALIZED = 0x01;
inline constexpr ULONG FLT_FILE_NAME_OPENED = 0x02;
inline constexpr ULONG FLT_FILE_NAME_SHORT = 0x03;
inline constexpr ULONG FLT_FILE_NAME_QUERY_DEFAULT = 0x0100;
inline constexpr ULONG FLT_FILE_NAME_QUERY_CACHE_ONLY = 0x0200;
inline constexpr ULONG FLT_FILE_NAME_QUERY_FILESYSTEM_ONLY = 0x0300;
inline constexpr ULONG FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP = 0x0400;

inline constexpr USHORT FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT = 0x0001;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_EXTENSION = 0x0002;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_STREAM = 0x0004;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_PARENT_DIR = 0x0008;

struct FLT_FILE_NAME_INFORMATION {
  USHORT Size;
  USHORT NamesParsed;
  FLT_FILE_NAME_OPTIONS Format;
  UNICODE_STRING Name;
  UNICODE_STRING Volume;
  UNICODE_STRING Share;
  UNICODE_STRING Extension;
  UNICODE_STRING Stream;
  UNICODE_STRING FinalComponent;
  UNICODE_STRING ParentDir;
};
using PFLT_FILE_NAME_INFORMATION = FLT_FILE_NAME_INFORMATION*;

// The name of the file an operation targets. In a pre-create callback the
// name is the one being opened. STATUS_FLT_INVALID_NAME_REQUEST when test
// control made the next query fail.
NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA data, FLT_FILE_NAME_OPTIONS options,
                                   PFLT_FILE_NAME_INFORMATION* info);
NTSTATUS FltGetFileNameInformationUnsafe(PFILE_OBJECT fileObject, PFLT_INSTANCE instance,
                                         FLT_FILE_NAME_OPTIONS options,
                                         PFLT_FILE_NAME_INFORMATION* info);
// The name a rename or link gives (FILE_RENAME_INFORMATION's target).
NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                              HANDLE rootDirectory, const char16_t* fileName,
                                              ULONG fileNameLength, FLT_FILE_NAME_OPTIONS options,
                                              PFLT_FILE_NAME_INFORMATION* info);
NTSTATUS FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION info);
void FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION info);
void FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION info);

// ---- Contexts --------------------------------------------------------------

enum FLT_SET_CONTEXT_OPERATION {
  FLT_SET_CONTEXT_REPLACE_IF_EXISTS = 0,
  FLT_SET_CONTEXT_KEEP_IF_EXISTS = 1,
};

NTSTATUS FltAllocateContext(PFLT_FILTER filter, FLT_CONTEXT_TYPE type, SIZE_T size,
                            POOL_TYPE poolType, PFLT_CONTEXT* context);
NTSTATUS FltSetInstanceContext(PFLT_INSTANCE instance, FLT_SET_CONTEXT_OPERATION operation,
                               PFLT_CONTEXT newContext, PFLT_CONTEXT* oldContext);
NTSTATUS FltGetInstanceContext(PFLT_INSTANCE instance, PFLT_CONTEXT* context);
NTSTATUS FltSetStreamContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                             FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                             PFLT_CONTEXT* oldContext);
NTSTATUS FltGetStreamContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                             PFLT_CONTEXT* context);
NTSTATUS FltSetStreamHandleContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                   FLT_SET_CONTEXT_OPERATION operation, PFLT_CONTEXT newContext,
                                   PFLT_CONTEXT* oldContext);
NTSTATUS FltGetStreamHandleContext(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                   PFLT_CONTEXT* context);
void FltReferenceContext(PFLT_CONTEXT context);
void FltReleaseContext(PFLT_CONTEXT context);
// Unlinks the context from its object; the clean-up runs at the last release.
void FltDeleteContext(PFLT_CONTEXT context);
BOOLEAN FltSupportsStreamContexts(PFILE_OBJECT fileObject);
BOOLEAN FltSupportsStreamHandleContexts(PFILE_OBJECT fileObject);

// ---- Filter I/O below the filter ----------------------------------------------

inline constexpr ULONG IO_IGNORE_SHARE_ACCESS_CHECK = 0x0800;
inline constexpr ULONG FLTFL_IO_OPERATION_NON_CACHED = 0x00000001;
inline constexpr ULONG FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET = 0x00000004;

// Opens a file as the filter's own I/O: no callback of the filter (or of any
// filter) runs for it or for I/O on the file object it gives.
NTSTATUS FltCreateFile(PFLT_FILTER filter, PFLT_INSTANCE instance, PHANDLE fileHandle,
                       ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                       PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                       ULONG disposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength,
                       ULONG flags);
NTSTATUS FltCreateFileEx(PFLT_FILTER filter, PFLT_INSTANCE instance, PHANDLE fileHandle,
                         PFILE_OBJECT* fileObject, ACCESS_MASK access,
                         POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                         PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                         ULONG disposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength,
                         ULONG flags);
// Reads at the offset (or the file position when null). A file opened for
// read-attributes only may still be read: the filter's own reads are allowed.
NTSTATUS FltReadFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, PLARGE_INTEGER byteOffset,
                     ULONG length, PVOID buffer, ULONG flags, ULONG* bytesRead, PVOID callback,
                     PVOID callbackContext);
NTSTATUS FltQueryInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, PVOID info,
                                 ULONG length, FILE_INFORMATION_CLASS infoClass,
                                 ULONG* lengthReturned);
NTSTATUS FltFsControlFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, ULONG controlCode,
                          PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                          ULONG* lengthReturned);
// The file's security descriptor in self-relative form, with the parts asked
// for (owner 0x1, group 0x2, DACL 0x4). NTFS-like volumes answer from the host
// file's owner, group and mode: an allow entry for the owner, the group and
// Everyone with the rights their mode bits give, and full access for
// LocalSystem (root); volumes without persistent ACLs give a descriptor
// without a DACL. STATUS_BUFFER_TOO_SMALL with the needed length when short.
using SECURITY_INFORMATION = ULONG;
NTSTATUS FltQuerySecurityObject(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                SECURITY_INFORMATION securityInformation, PVOID securityDescriptor,
                                ULONG length, ULONG* lengthNeeded);
NTSTATUS FltClose(HANDLE fileHandle);
// A Filter Manager routine by name, or null when this manager has none
// (test control's SetRoutineAvailable takes "FltCreateFileEx" away).
PVOID FltGetRoutineAddress(const char* routineName);
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
// Opens a file as the calling thread's own open, through every filter: the
// handle goes to the current process's table unless the attributes ask for a
// kernel handle. The requestor is kernel mode, so no access check is made
// unless IO_FORCE_ACCESS_CHECK or OBJ_FORCE_ACCESS_CHECK asks for one against
// the file's security (the host file's owner, group and mode) with the
// caller's token; IO_IGNORE_SHARE_ACCESS_CHECK makes the open share
// everything with the others (as FltCreateFile's: the host's share locks
// still keep it from a file another open shares with nobody);
// IO_CHECK_CREATE_PARAMETERS refuses a disposition above
// FILE_OVERWRITE_IF or unknown create options. Names resolve without regard
// to case whatever OBJ_CASE_INSENSITIVE says.
enum CREATE_FILE_TYPE {
  CreateFileTypeNone = 0,
  CreateFileTypeNamedPipe = 1,
  CreateFileTypeMailslot = 2,
};
inline constexpr ULONG IO_FORCE_ACCESS_CHECK = 0x0001;
inline constexpr ULONG IO_NO_PARAMETER_CHECKING = 0x0100;
inline constexpr ULONG IO_CHECK_CREATE_PARAMETERS = 0x0200;
inline constexpr ULONG OBJ_FORCE_ACCESS_CHECK = 0x0400;
NTSTATUS IoCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength, CREATE_FILE_TYPE type,
                      PVOID internalParameters, ULONG options);
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, ULONG* key);

}  // namespace platform::kernel
