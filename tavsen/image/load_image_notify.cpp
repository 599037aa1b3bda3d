#include "tavsen/image/load_image_notify.h"

#include <cstring>
#include <new>

#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/image/image_identification.h"
#include "tavsen/image/pe_image.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/process/process_info.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/security/token_summary.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

// Failure points of the image-load road.
constexpr ULONG kLoadPointNoRecord = 9;
constexpr ULONG kLoadPointTargetNotFound = 13;
constexpr ULONG kLoadPointImpersonation = 30;
constexpr ULONG kLoadPointNoWorkItem = 32;
constexpr ULONG kLoadPointNotQueued = 33;
constexpr ULONG kLoadPointPeHeader = 49;
constexpr ULONG kLoadPointNotTracked = 51;
// Where a failed hash-cache read is reported (as the process road does).
constexpr ULONG kLoadPointCacheRead = 99;

// The record belongs to an image load (ownership of the start record's form).
constexpr ULONG kOwnershipImageLoad = 0x10;
constexpr ULONG kLoadVersionMask = 0x1C7;

// Entry bits that exclude a process from the road.
constexpr ULONG64 kCsrss = 0x20000000ull;
constexpr ULONG64 kLsass = 0x40000000ull;
constexpr ULONG64 kTrustedInstaller = 0x80000000ull;
constexpr ULONG64 kProductProcess = 0x100000000ull;
constexpr ULONG64 kFilterNoImageLoads = 0x40000;
constexpr ULONG64 kFilterNoTokenCheck = 0x400000;

constexpr NTSTATUS kNoVersionStatuses[] = {Status(0xC0000089u), Status(0xC000008Au),
                                           Status(0xC000008Bu)};

// The largest mapped image copied out for its version resource.
constexpr SIZE_T kLoadImageCopyLimit = 256u << 20;
constexpr ULONG kLoadHeaderBytes = 0x1000;

constexpr char16_t kSystemRootPrefix[] = u"\\SystemRoot";

struct LoadRecord {
  ULONG recordFlags;
  ULONG ownership;
  ULONG failurePoint;
  k::PEPROCESS caller;
  HANDLE callerId;
  TavsenProcessEntry* callerEntry;
  HANDLE targetId;
  k::PEPROCESS target;
  TavsenProcessEntry* targetEntry;
  ULONG64 imageBase;
  SIZE_T imageSize;
  bool userImage;
  UNICODE_STRING imageName;
  PUNICODE_STRING ownName;  // "SMAe"
  ULONG64 imageFlags;
  TavsenImageIdentity image;
  TavsenVersionData version;
  USHORT characteristics;
  USHORT dllCharacteristics;
  USHORT subsystem;
  ULONG imageType;
  LONGLONG startCounter;
  k::TOKEN_USER* callerUser;
  BOOLEAN hardErrors;
  k::KAPC_STATE apc;
  TavsenLoadImageView view;
};

struct LoadImageRoad {
  k::NPAGED_LOOKASIDE_LIST records;
  TavsenLoadImageRoadConfig config;
  bool initialised = false;
  volatile ULONG tokenChecksSkipped = 0;
  volatile ULONG tokenChanges = 0;
  volatile ULONG imagesSkipped = 0;
  volatile ULONG imagesFailed = 0;
};

LoadImageRoad g_images;

void CountLoad(volatile ULONG* counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

LONGLONG LoadCounter() {
  return k::KeQueryPerformanceCounter(nullptr).QuadPart;
}

ULONG LoadMicroseconds(LONGLONG ticks) {
  k::LARGE_INTEGER frequency{};
  k::KeQueryPerformanceCounter(&frequency);
  if (ticks <= 0 || frequency.QuadPart <= 0) return 0;
  return static_cast<ULONG>(static_cast<ULONG64>(ticks) * 1000000 /
                            static_cast<ULONG64>(frequency.QuadPart));
}

bool StartsWithSystemRoot(PCUNICODE_STRING name) {
  const USHORT chars = static_cast<USHORT>(sizeof kSystemRootPrefix / 2 - 1);
  if (name->Length / 2 < chars) return false;
  for (USHORT i = 0; i < chars; ++i) {
    char16_t a = name->Buffer[i], b = kSystemRootPrefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

bool IsMainImage(const k::IMAGE_INFO& info) {
  if (info.Properties & k::kImageSystemModeImage) return false;
  const PVOID base = k::PsGetProcessSectionBaseAddress(k::PsGetCurrentProcess());
  return base && base == info.ImageBase;
}

// ---- work that needs APCs, moved to a worker under the loading thread's token ----

// The token the worker acts with: the loading thread's impersonation token,
// else its process's primary token.
NTSTATUS CaptureLoaderToken(k::SECURITY_CLIENT_CONTEXT* client) {
  k::SECURITY_QUALITY_OF_SERVICE qos{};
  qos.ImpersonationLevel = k::SecurityImpersonation;
  qos.ContextTrackingMode = 0;  // a copy taken on open
  qos.EffectiveOnly = 1;
  return k::SeCreateClientSecurity(k::PsGetCurrentThread(), &qos, 0, client);
}

void ReleaseLoaderToken(k::SECURITY_CLIENT_CONTEXT* client) {
  if (client->ClientToken) k::ObDereferenceObject(client->ClientToken);
  client->ClientToken = nullptr;
}

struct WorkerOpen {
  k::SECURITY_CLIENT_CONTEXT client;
  PCUNICODE_STRING name;
  k::PFILE_OBJECT file;
  HANDLE handle;
  NTSTATUS status;
};

void OpenOnWorker(TavsenWorkItem*, void* context) {
  auto* open = static_cast<WorkerOpen*>(context);
  open->status = k::SeImpersonateClientEx(&open->client, nullptr);
  if (!NT_SUCCESS(open->status)) return;
  open->status = TavsenReopenImageFile(g_images.config.filter, nullptr, open->name, &open->file,
                                       &open->handle);
  k::PsRevertToSelf();
}

struct WorkerIdentify {
  k::SECURITY_CLIENT_CONTEXT client;
  bool impersonate;
  TavsenImageIdentity* image;
  NTSTATUS status;
};

void IdentifyOnWorker(TavsenWorkItem*, void* context) {
  auto* work = static_cast<WorkerIdentify*>(context);
  if (work->impersonate) {
    work->status = k::SeImpersonateClientEx(&work->client, nullptr);
    if (!NT_SUCCESS(work->status)) return;
  }
  work->status = TavsenIdentifyProcessImage(work->image);
  if (work->impersonate) k::PsRevertToSelf();
}

void CloseOnWorker(TavsenWorkItem*, void* context) {
  k::ZwClose(*static_cast<HANDLE*>(context));
}

// A handle is closed at passive level: by a worker while the loading thread
// runs with all APCs disabled (inline only when no worker can take it).
void CloseImageHandle(HANDLE handle) {
  if (TavsenAreAllApcsDisabled() && NT_SUCCESS(TavsenRunOnWorkerAndWait(&CloseOnWorker, &handle))) {
    return;
  }
  k::ZwClose(handle);
}

// Opens an image by its name as the filter's own open. With all APCs
// disabled the open runs on a worker acting with the loader's token.
NTSTATUS OpenImageByName(PCUNICODE_STRING name, bool driverImage, k::PFILE_OBJECT* file,
                         HANDLE* handle) {
  *file = nullptr;
  *handle = nullptr;
  if (!TavsenAreAllApcsDisabled()) {
    return TavsenReopenImageFile(g_images.config.filter, nullptr, name, file, handle);
  }
  // A driver's name is the loader's: the worker gets a copy of its own.
  PUNICODE_STRING copy = nullptr;
  if (driverImage) {
    const NTSTATUS status =
        TavsenDuplicateString(name, k::NonPagedPool, kTagDriverImageName, &copy);
    if (!NT_SUCCESS(status)) return status;
  }
  WorkerOpen open{};
  open.name = copy ? copy : name;
  NTSTATUS status = CaptureLoaderToken(&open.client);
  if (NT_SUCCESS(status)) {
    status = TavsenRunOnWorkerAndWait(&OpenOnWorker, &open);
    if (NT_SUCCESS(status)) status = open.status;
    if (NT_SUCCESS(status)) {
      *file = open.file;
      *handle = open.handle;
    } else {
      if (open.file) k::ObDereferenceObject(open.file);
      if (open.handle) CloseImageHandle(open.handle);
    }
    ReleaseLoaderToken(&open.client);
  }
  if (copy) TavsenFreeStringBlock(copy, kTagDriverImageName);
  return status;
}

// ---- the record ----

LoadRecord* TakeLoadRecord() {
  void* memory = k::ExAllocateFromNPagedLookasideList(&g_images.records);
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(LoadRecord));
  auto* r = new (memory) LoadRecord{};
  r->recordFlags = kLoadAllocated;
  r->ownership = kOwnershipImageLoad;
  r->image.filter = g_images.config.filter;
  r->image.md5Algorithm = g_images.config.md5;
  r->image.sha256Algorithm = g_images.config.sha256;
  r->image.imageLoad = true;
  return r;
}

void ReturnLoadRecord(LoadRecord* r) {
  if (r->recordFlags & kLoadAttached) k::KeUnstackDetachProcess(&r->apc);
  if (r->recordFlags & kLoadHardErrorsChanged) k::IoSetThreadHardErrorMode(r->hardErrors);
  if (r->recordFlags & kLoadHoldsTarget) k::ObDereferenceObject(r->target);
  if (r->targetEntry) TavsenReleaseProcessEntry(r->targetEntry, 1);
  if (r->callerEntry) TavsenReleaseProcessEntry(r->callerEntry, 1);
  if (r->callerUser) k::ExFreePool(r->callerUser);
  if (r->ownName) TavsenFreeStringBlock(r->ownName, kTagImagePath);
  TavsenReleaseImageIdentity(&r->image);
  TavsenFreeVersionData(&r->version);
  r->~LoadRecord();
  k::ExFreeToNPagedLookasideList(&g_images.records, r);
}

bool Excluded(const TavsenProcessEntry* entry) {
  const ULONG state = __atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST);
  const ULONG64 filter = __atomic_load_n(&entry->FilterFlags, __ATOMIC_SEQ_CST);
  return (entry->ProcessFlags & (kTrustedInstaller | kProductProcess)) || (state & kEntryTrusted) ||
         (filter & kFilterNoImageLoads);
}

// Step 5: who loads what into which process.
NTSTATUS FillLoadRecord(LoadRecord* r, PCUNICODE_STRING name, HANDLE processId,
                        const TavsenExtendedImageInfo& info) {
  r->caller = k::PsGetCurrentProcess();
  r->callerId = k::PsGetCurrentProcessId();
  r->targetId = processId;
  r->image.fileObject = info.FileObject;
  r->imageBase = reinterpret_cast<ULONG64>(info.ImageInfo.ImageBase);
  r->imageSize = info.ImageInfo.ImageSize;
  r->userImage = !(info.ImageInfo.Properties & k::kImageSystemModeImage);
  r->version.wanted = kLoadVersionMask;
  NTSTATUS status = TavsenLookupProcessEntry(r->caller, &r->callerEntry);
  if (!NT_SUCCESS(status)) {
    r->callerEntry = nullptr;
    if (!(TavsenProcessTableState() & kTableEnumerated)) {
      // A process started before the driver, met while the enumeration runs.
      r->recordFlags |= kLoadSkipped;
      return STATUS_SUCCESS;
    }
    r->failurePoint = kLoadPointNotTracked;
    return status;
  }
  if (Excluded(r->callerEntry)) {
    r->recordFlags |= kLoadSkipped | kLoadExcluded;
    return STATUS_SUCCESS;
  }
  status = k::PsLookupProcessByProcessId(processId, &r->target);
  if (!NT_SUCCESS(status)) {
    r->target = nullptr;
    r->failurePoint = kLoadPointTargetNotFound;
    return status;
  }
  r->recordFlags |= kLoadHoldsTarget;
  if (name && name->Buffer && r->imageFlags & kImageFlagApcsDisabled) {
    status = TavsenDuplicateString(name, k::NonPagedPool, kTagImagePath, &r->ownName);
    if (!NT_SUCCESS(status)) return status;
    r->imageName = *r->ownName;
  } else if (name && name->Buffer) {
    r->imageName = *name;
  }
  const ULONG properties = info.ImageInfo.Properties;
  if (properties & k::kImageSystemModeImage) r->imageFlags |= kImageFlagSystemMode;
  if (properties & k::kImageMappedToAllProcesses) r->imageFlags |= kImageFlagMappedToAll;
  if (properties & k::kImageMachineTypeMismatch) r->imageFlags |= kImageFlagMachineMismatch;
  if (properties & k::kImagePartialMap) r->imageFlags |= kImageFlagPartialMap;
  return STATUS_SUCCESS;
}

// Step 8: the PE header, the image type and the version resource of the
// mapped image, read in the target's address space.
NTSTATUS ReadMappedImage(LoadRecord* r) {
  const auto* base = reinterpret_cast<const UCHAR*>(r->imageBase);
  UCHAR header[kLoadHeaderBytes];
  const SIZE_T headerBytes = r->imageSize < sizeof header ? r->imageSize : sizeof header;
  ULONG headerImageSize = 0;
  NTSTATUS status = k::KsimReadUserMemory(header, base, headerBytes);
  if (NT_SUCCESS(status)) {
    status = TavsenReadPeHeader(header, headerBytes, &r->characteristics, &r->dllCharacteristics,
                                &r->subsystem, &headerImageSize);
  }
  if (!NT_SUCCESS(status)) {
    r->failurePoint = kLoadPointPeHeader;
    return status;
  }
  if (headerImageSize > r->imageSize) {
    r->recordFlags |= kLoadHeaderBeyondMap;
    return STATUS_SUCCESS;
  }
  // The mapped image whole, for the type and the version resource; the
  // header alone when it cannot be had.
  UCHAR* copy = nullptr;
  if (r->imageSize > headerBytes && r->imageSize <= kLoadImageCopyLimit) {
    copy = static_cast<UCHAR*>(TavsenAllocateTagged(r->imageSize, k::PagedPool, kTagPageBuffer));
    if (copy && !NT_SUCCESS(k::KsimReadUserMemory(copy, base, r->imageSize))) {
      TavsenFreeTagged(copy, kTagPageBuffer);
      copy = nullptr;
    }
  }
  const void* view = copy ? static_cast<const void*>(copy) : header;
  const SIZE_T viewSize = copy ? r->imageSize : headerBytes;
  r->imageType = TavsenGetImageType(0, view, viewSize);
  const NTSTATUS version = TavsenReadVersionData(view, viewSize, &r->version);
  bool noVersion = false;
  for (NTSTATUS s : kNoVersionStatuses) noVersion = noVersion || version == s;
  if (noVersion) {
    r->recordFlags |= kLoadNoVersion;
  } else if (!NT_SUCCESS(version)) {
    // Kind 0: an image (the process road reports kind 1).
    const TavsenDiagImageLoadValues values{r->imageBase, static_cast<ULONG>(r->imageSize), 0};
    TavsenWriteVersionResourceFailedEvent(
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->targetId)), values, &r->imageName);
  }
  TavsenFreeTagged(copy, kTagPageBuffer);
  return STATUS_SUCCESS;
}

// Step 9: identification with hard-error pop-ups off; on a worker when the
// loading thread runs with APCs disabled.
NTSTATUS IdentifyLoadedImage(LoadRecord* r) {
  const volatile ULONG64* revision = g_images.config.fileControlRevision;
  r->image.currentFileControlRevision =
      revision ? __atomic_load_n(revision, __ATOMIC_SEQ_CST) : TavsenFileControlFlagsRevision();
  // No file carries file-control marks in this build (the commands that
  // would set them answer STATUS_NOT_SUPPORTED): the image's are empty.
  r->image.fileControlFlags = 0;
  r->image.fileControlRevision = 0;
  r->hardErrors = k::IoSetThreadHardErrorMode(0);
  r->recordFlags |= kLoadHardErrorsChanged;
  if (!(r->imageFlags & kImageFlagApcsDisabled)) return TavsenIdentifyProcessImage(&r->image);

  WorkerIdentify work{};
  work.image = &r->image;
  work.impersonate = k::IoIsFileOriginRemote(r->image.fileObject) != 0;
  if (work.impersonate) {
    const NTSTATUS status = CaptureLoaderToken(&work.client);
    if (!NT_SUCCESS(status)) {
      r->failurePoint = kLoadPointImpersonation;
      return status;
    }
  }
  NTSTATUS status = TavsenRunOnWorkerAndWait(&IdentifyOnWorker, &work);
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    r->failurePoint = kLoadPointNoWorkItem;
  } else if (!NT_SUCCESS(status)) {
    r->failurePoint = kLoadPointNotQueued;
  } else {
    status = work.status;
    if (!NT_SUCCESS(status) && !r->image.failurePoint) r->failurePoint = kLoadPointImpersonation;
  }
  if (work.impersonate) ReleaseLoaderToken(&work.client);
  return status;
}

void WriteLoadEvent(LoadRecord* r) {
  TavsenLoadImageView& v = r->view;
  v.imageName = &r->imageName;
  UNICODE_STRING* s = r->version.strings;
  auto slot = [&](ULONG index) -> PCUNICODE_STRING {
    return s[index].Buffer ? &s[index] : nullptr;
  };
  // Company, description, file version, original file name, product name, product version.
  v.version = {slot(0), slot(1), slot(2), slot(6), slot(7), slot(8)};
  v.callerUserSid = r->callerUser ? r->callerUser->User.Sid : nullptr;
  TavsenLoadImagePackedData& p = v.packed;
  p.CallerProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->callerId));
  p.TargetProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->targetId));
  p.ImageBase = r->imageBase;
  p.ImageSize = r->imageSize;
  if (r->image.hashesValid) {
    std::memcpy(p.MD5Hash, r->image.md5, sizeof p.MD5Hash);
    std::memcpy(p.SHA256Hash, r->image.sha256, sizeof p.SHA256Hash);
  }
  p.CreationTime = r->image.CreationTime;
  p.LastWriteTime = r->image.LastWriteTime;
  p.ChangeTime = r->image.ChangeTime;
  p.FileAttributes = r->image.FileAttributes;
  p.FileSize = r->image.FileSize;
  p.Usn = r->image.Usn;
  p.NumberOfStreams = r->image.NumberOfStreams;
  p.ImageFlags = r->imageFlags | r->image.processFlags;
  p.CallerProcessUniqueId = r->callerEntry ? r->callerEntry->ProcessUniqueId : 0;
  p.TargetProcessUniqueId = r->targetEntry ? r->targetEntry->ProcessUniqueId : 0;
  p.FileVersion = r->version.fileVersion;
  p.ProductVersion = r->version.productVersion;
  p.Characteristics = r->characteristics;
  p.DllCharacteristics = r->dllCharacteristics;
  p.Subsystem = r->subsystem;
  p.ImageType = r->imageType;
  p.ProcessingTime = LoadMicroseconds(LoadCounter() - r->startCounter);
  p.ReopenTime = LoadMicroseconds(r->image.reopenTime);
  p.HashTime = LoadMicroseconds(r->image.hashTime);
  TavsenWriteLoadImageEvent(&v);
}

// Steps 6-11 for a filled record that is not skipped.
NTSTATUS RunImageLoad(LoadRecord* r) {
  const bool targetIsCurrent = r->target == k::PsGetCurrentProcess();
  if (targetIsCurrent && k::PsIsThreadTerminating(k::PsGetCurrentThread())) {
    r->recordFlags |= kLoadThreadTerminating;
    return STATUS_SUCCESS;
  }
  if (r->userImage && !targetIsCurrent) {
    k::KeStackAttachProcess(r->target, &r->apc);
    r->recordFlags |= kLoadAttached;
  }
  NTSTATUS status = ReadMappedImage(r);
  if (r->recordFlags & kLoadAttached) {
    k::KeUnstackDetachProcess(&r->apc);
    r->recordFlags &= ~kLoadAttached;
  }
  if (!NT_SUCCESS(status) || (r->recordFlags & kLoadHeaderBeyondMap)) return status;

  status = IdentifyLoadedImage(r);
  if (!NT_SUCCESS(status)) {
    if (!r->failurePoint) r->failurePoint = r->image.failurePoint;
    return status;
  }
  if (r->image.ownership & kImageSkippedByFileControl) return STATUS_SUCCESS;
  ULONG location = 0;
  status = TavsenQueryCallerTokenUser(&r->callerUser, &location);
  if (!NT_SUCCESS(status)) {
    r->callerUser = nullptr;
    r->failurePoint = location;
    return status;
  }
  if (r->target == r->caller) {
    TavsenReferenceProcessEntry(r->callerEntry, 1);
    r->targetEntry = r->callerEntry;
  } else if (!NT_SUCCESS(TavsenLookupProcessEntry(r->target, &r->targetEntry))) {
    r->targetEntry = nullptr;  // reported without the target's unique id
  }
  WriteLoadEvent(r);
  return STATUS_SUCCESS;
}

ULONG64 UniqueIdOf(const TavsenProcessEntry* entry) {
  return entry ? entry->ProcessUniqueId : 0;
}

}  // namespace

// ---- set-up ----

NTSTATUS TavsenInitLoadImageRoad(const TavsenLoadImageRoadConfig& config) {
  if (g_images.initialised) return STATUS_SUCCESS;
  g_images.config = config;
  k::ExInitializeNPagedLookasideList(&g_images.records, nullptr, nullptr, 0, sizeof(LoadRecord),
                                     kTagLoadImageRecord, 0);
  g_images.initialised = true;
  return STATUS_SUCCESS;
}

void TavsenTeardownLoadImageRoad() {
  if (!g_images.initialised) return;
  k::ExDeleteNPagedLookasideList(&g_images.records);
  g_images.initialised = false;
}

TavsenLoadImageStatistics TavsenLoadImageStatisticsRead() {
  return {__atomic_load_n(&g_images.tokenChecksSkipped, __ATOMIC_SEQ_CST),
          __atomic_load_n(&g_images.tokenChanges, __ATOMIC_SEQ_CST),
          __atomic_load_n(&g_images.imagesSkipped, __ATOMIC_SEQ_CST),
          __atomic_load_n(&g_images.imagesFailed, __ATOMIC_SEQ_CST)};
}

// ---- the notify routine ----

void TavsenLoadImageNotify(PUNICODE_STRING fullImageName, HANDLE processId,
                           k::IMAGE_INFO* imageInfo) {
  if (!fullImageName || !fullImageName->Buffer || !imageInfo || !g_images.initialised) return;
  TavsenExtendedImageInfo info{};
  info.Size = sizeof info;
  info.ImageInfo = *imageInfo;
  info.ImageInfo.Properties |= kImageExtendedInfoPresent;
  const bool driverImage = imageInfo->Properties & k::kImageSystemModeImage;
  HANDLE handle = nullptr;
  k::PFILE_OBJECT file = nullptr;
  if (driverImage || StartsWithSystemRoot(fullImageName) || !IsMainImage(*imageInfo)) {
    // A user-mode image's file object sits in front of its name on the
    // system; that layout is not kept here, so every image but the main
    // executable is opened by its name, as a driver image is.
    if (!NT_SUCCESS(OpenImageByName(fullImageName, driverImage, &file, &handle))) return;
    info.FileObject = file;
  }
  TavsenProcessImageLoad(fullImageName, processId, &info);
  if (file) k::ObDereferenceObject(file);
  if (handle) CloseImageHandle(handle);
}

void TavsenProcessImageLoad(PCUNICODE_STRING name, HANDLE processId,
                            TavsenExtendedImageInfo* info) {
  if (!processId) processId = TavsenSystemProcessId();
  if (IsMainImage(info->ImageInfo)) {
    if (!k::PsIsThreadTerminating(k::PsGetCurrentThread())) {
      TavsenCheckProcessTokenChange(k::PsGetCurrentProcess(), name);
    }
    return;
  }
  if (!TavsenSensorEventEnabled(kEventLoadImage)) return;
  const ULONG pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(processId));
  LoadRecord* r = TakeLoadRecord();
  if (!r) {
    CountLoad(&g_images.imagesFailed);
    TavsenWriteImageLoadFailedEvent(STATUS_INSUFFICIENT_RESOURCES, kLoadPointNoRecord, 0, 0, pid, 0,
                                    name);
    return;
  }
  r->startCounter = LoadCounter();
  if (TavsenAreAllApcsDisabled()) r->imageFlags |= kImageFlagApcsDisabled;
  NTSTATUS status = FillLoadRecord(r, name, processId, *info);
  if (NT_SUCCESS(status) && (r->recordFlags & kLoadSkipped)) {
    CountLoad(&g_images.imagesSkipped);
  } else if (NT_SUCCESS(status)) {
    status = RunImageLoad(r);
  }
  const PCUNICODE_STRING shown = r->imageName.Buffer ? &r->imageName : name;
  if (!NT_SUCCESS(r->image.cacheReadStatus)) {
    TavsenWriteImageLoadFailedEvent(r->image.cacheReadStatus, kLoadPointCacheRead, 0,
                                    r->recordFlags, pid, UniqueIdOf(r->targetEntry), shown);
  }
  if (!NT_SUCCESS(r->image.cacheWriteStatus)) {
    TavsenWriteImageLoadFailedEvent(r->image.cacheWriteStatus, r->image.failurePoint, 0,
                                    r->recordFlags, pid, UniqueIdOf(r->targetEntry), shown);
  }
  if (!NT_SUCCESS(status)) {
    CountLoad(&g_images.imagesFailed);
    TavsenWriteImageLoadFailedEvent(status, r->failurePoint, 0, r->recordFlags, pid,
                                    UniqueIdOf(r->targetEntry), shown);
  }
  ReturnLoadRecord(r);
}

// ---- the main image: has the token changed since the process was created? ----

NTSTATUS TavsenCheckProcessTokenChange(k::PEPROCESS process, PCUNICODE_STRING name) {
  if (!TavsenSensorEventEnabled(kEventProcessTokenChange)) return STATUS_SUCCESS;
  const ULONG pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(k::PsGetProcessId(process)));
  static const UNICODE_STRING kNoName = {6, 8, const_cast<char16_t*>(u"n/a")};
  const PCUNICODE_STRING shown = name && name->Buffer ? name : &kNoName;
  TavsenProcessEntry* entry = nullptr;
  NTSTATUS status = TavsenLookupProcessEntry(process, &entry);
  if (!NT_SUCCESS(status)) {
    TavsenWriteTokenChangeFailedEvent(status, kLoadPointNotTracked, pid, shown);
    return status;
  }
  const ULONG state = __atomic_load_n(&entry->StateFlags, __ATOMIC_SEQ_CST);
  const ULONG64 filter = __atomic_load_n(&entry->FilterFlags, __ATOMIC_SEQ_CST);
  const ULONG64 flags = __atomic_load_n(&entry->ProcessFlags, __ATOMIC_SEQ_CST);
  if ((flags & (kCsrss | kLsass | kTrustedInstaller | kProductProcess)) ||
      (state & kEntryTrusted) || (filter & kFilterNoTokenCheck)) {
    CountLoad(&g_images.tokenChecksSkipped);
    TavsenReleaseProcessEntry(entry, 1);
    return STATUS_SUCCESS;
  }
  TavsenTokenSummary current{};
  status = TavsenQueryProcessTokenInfo(process, nullptr, kTokenInfoShortForm, &current);
  if (!NT_SUCCESS(status)) {
    TavsenWriteTokenChangeFailedEvent(status, current.location, pid, shown);
    TavsenReleaseProcessEntry(entry, 1);
    return status;
  }
  TavsenTokenSummary recorded{};
  recorded.logonSession = {static_cast<ULONG>(entry->LogonSessionId),
                           static_cast<LONG>(entry->LogonSessionId >> 32)};
  recorded.privileges = static_cast<k::TOKEN_PRIVILEGES*>(entry->TokenPrivileges);
  recorded.privilegesSize = entry->TokenPrivilegesLength;
  ULONG changeMask = 0;
  if (TavsenCompareTokenSummaries(recorded, current, &changeMask)) {
    __atomic_or_fetch(&entry->ProcessFlags, kProcessTokenChanged, __ATOMIC_SEQ_CST);
    const TavsenTokenView original{entry->LogonSessionId, entry->TokenPrivileges,
                                   entry->TokenPrivilegesLength};
    const TavsenTokenView now{
        (static_cast<ULONG64>(static_cast<ULONG>(current.logonSession.HighPart)) << 32) |
            current.logonSession.LowPart,
        current.privileges, current.privilegesSize};
    TavsenWriteProcessTokenChangeEvent(pid, entry->ProcessUniqueId, original, now, changeMask);
    CountLoad(&g_images.tokenChanges);
  }
  TavsenFreeTokenSummary(&current, kTokenInfoShortForm);
  TavsenReleaseProcessEntry(entry, 1);
  return STATUS_SUCCESS;
}

}  // namespace tavsen
