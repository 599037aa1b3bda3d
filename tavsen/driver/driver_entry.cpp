#include "tavsen/driver/driver_entry.h"

#include <cstring>
#include <string>

#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/token.h"
#include "tavsen/driver/driver_image.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/providers.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/filter/file_callbacks.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/hash/hash_provider.h"
#include "tavsen/image/load_image_notify.h"
#include "tavsen/image/pe_image.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/ports/endpoints.h"
#include "tavsen/ports/ports.h"
#include "tavsen/process/process_start.h"
#include "tavsen/process/process_table.h"
#include "tavsen/process/remote_thread.h"
#include "tavsen/registry/registry_monitor.h"
#include "tavsen/runtime/cookie_table.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/security/logon_sessions.h"
#include "tavsen/security/sids.h"
#include "tavsen/sig_key_store.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

inline constexpr ULONG kTagServicePath = PoolTag("SMH2");
inline constexpr ULONG kTagTrustedInstallerSid = PoolTag("SMAl");
inline constexpr ULONG kUnloadMandatory = 0x1;
inline constexpr ULONG64 kConfigUnloadEnabled = 0x100;
inline constexpr ULONG64 kConfigForceUnload = 0x200;
inline constexpr ULONG kParamExitOnFailedEnumeration = 0x8;
inline constexpr ULONG kParamDisableLoopbackFsctl = 0x1000;
inline constexpr ULONG kCodeIntegrityInformationClass = 103;

// The service SIDs' sub-authorities after 80: the SHA-1 digest of the
// upper-case service name, as five little-endian words.
struct ServiceSidWords {
  ULONG words[5];
};
constexpr ServiceSidWords kProductServiceSids[6] = {
    {{0xF786F108, 0x1509BB84, 0xF5A8B989, 0x7A845F5B, 0x7DD4A385}},  // velta
    {{0x55C8A851, 0x56A7E75D, 0x479579FA, 0x61DFE4D6, 0xE8650DBC}},  // dorran
    {{0xCD20D10C, 0x8A6340E5, 0xBB983E02, 0x2D8CE5F4, 0xFD6278EF}},  // tiburn
    {{0xFCC925F4, 0xBC741A84, 0x662AC5D2, 0xF544905B, 0x14A53F74}},  // zanfs
    {{0x4358CEED, 0xA60EABE6, 0x34CFC749, 0x6735ECBF, 0xD90C9B52}},  // ulq
    {{0x347C9023, 0x6EE17841, 0x1CC48D77, 0xA6333C99, 0x5BD6688A}},  // EventLog
};
// The stage each SID is built in (SID 1 to 6).
constexpr ULONG kServiceSidStages[6] = {20, 21, 22, 23, 24, 19};
constexpr ServiceSidWords kTrustedInstallerSid = {
    {0x38FB89B5, 0xCBC28419, 0x6D236C5C, 0x6E770057, 0x876402C0}};

// What the stages made, so that the clean-up takes down exactly that.
struct DriverGlobals {
  k::PDRIVER_OBJECT driver;
  k::PDEVICE_OBJECT shutdownDevice;
  k::PFLT_FILTER filter;
  k::PFLT_FILTER reducedFilter;
  ULONG initStage;
  ULONG parameterFlags;
  USHORT buildNumber;
  USHORT servicePackMajor;
  const char* buildLab;
  HANDLE systemProcessId;
  LONGLONG frequency;
  LONGLONG counterAtEntry;
  ULONG64 localTimeAtEntry;
  ULONG64 imageTimeStamp;
  ULONG linkSeconds;
  ULONG imageChecksum;
  ULONG64 fileVersion;
  UNICODE_STRING fileVersionText;
  ULONG codeIntegrityOptions;
  ULONG reserved;
  ULONG verifierFlags;
  UNICODE_STRING registryPath;
  UNICODE_STRING altitude;
  UNICODE_STRING parametersPath;
  UNICODE_STRING keyStorePath;
  UNICODE_STRING systemDirectory;
  k::PSID serviceSids[6];
  k::PSID trustedInstallerSid;
  TavsenAlgorithmRecord md5;
  TavsenAlgorithmRecord sha256;
  bool md5Open;
  bool sha256Open;
  bool systemServices;
  bool loopback;
  bool workQueues;
  bool endpoints;
  bool processTable;
  bool logonRoutine;
  bool logonSessions;
  bool ports;
  bool cookieTable;
  bool fileCallbacks;
  bool fileControlFlags;
  bool keyStore;
  bool processRoad;
  bool loadImageRoad;
  bool registryMonitor;
  NTSTATUS entryStatus;
  TavsenGate entryGate;
};

DriverGlobals g_driver{};
ULONG* g_parameterBlock = nullptr;

ULONG64 LocalTime() {
  k::LARGE_INTEGER now;
  k::KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

ULONG ElapsedMicroseconds() {
  const k::LARGE_INTEGER now = k::KeQueryPerformanceCounter(nullptr);
  if (g_driver.frequency <= 0) return 0;
  return static_cast<ULONG>((now.QuadPart - g_driver.counterAtEntry) * 1'000'000 /
                            g_driver.frequency);
}

void FreeString(UNICODE_STRING* string, ULONG tag) {
  if (string->Buffer) TavsenFreeStringBuffer(string, tag);
  *string = UNICODE_STRING{};
}

NTSTATUS AppendPath(PCUNICODE_STRING base, const char16_t* tail, UNICODE_STRING* out) {
  UNICODE_STRING suffix;
  k::RtlInitUnicodeString(&suffix, tail);
  return TavsenConcatStrings(base, &suffix, k::PagedPool, kTagJoinedPath, true, out);
}

// Stage 2: the low 16 bits of the build number and the service-pack major.
NTSTATUS ReadKernelVersion() {
  k::RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const NTSTATUS status = k::RtlGetVersion(&info);
  if (!NT_SUCCESS(status)) return status;
  g_driver.buildNumber = static_cast<USHORT>(info.dwBuildNumber & 0xFFFF);
  g_driver.servicePackMajor = k::Kernel::Current().version().servicePackMajor;
  return STATUS_SUCCESS;
}

// Stage 3: never fails; ends with event 5000.
void CheckVerifier() {
  ULONG flags = 0;
  if (NT_SUCCESS(k::MmIsVerifierEnabled(&flags))) {
    TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateVerifierEnabled, 0);
    g_driver.verifierFlags = flags;
  }
  if (k::MmIsDriverVerifying(g_driver.driver)) {
    TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateDriverVerified, 0);
  }
  const ULONG state = *TavsenDriverStateFlags();
  TavsenDriverEntryInfo info{};
  info.localTimeAtEntry = g_driver.localTimeAtEntry;
  info.verifierEnabled = (state & kStateVerifierEnabled) ? 1 : 0;
  info.driverVerified = (state & kStateDriverVerified) ? 1 : 0;
  info.verifierFlags = g_driver.verifierFlags;
  info.buildNumber = g_driver.buildNumber;
  info.buildLab = g_driver.buildLab;
  TavsenWriteDriverEntryEvent(info);
}

// Stage 5.
NTSTATUS CheckOsSupport() {
  const bool supported = (g_driver.buildNumber == 2600 || g_driver.buildNumber == 3790) &&
                         g_driver.servicePackMajor >= 2;
  if (supported) return STATUS_SUCCESS;
  if (g_driver.buildNumber == 7601) {
    TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateReducedMode, 0);
  }
  return STATUS_DRIVER_UNABLE_TO_LOAD;
}

// Stage 8: only a known answer is kept.
void QueryCodeIntegrity() {
  struct {
    ULONG length;
    ULONG options;
  } record{8, 0};
  ULONG returned = 0;
  const NTSTATUS status = k::ZwQuerySystemInformation(
      static_cast<k::SYSTEM_INFORMATION_CLASS>(kCodeIntegrityInformationClass), &record,
      sizeof record, &returned);
  if (NT_SUCCESS(status)) g_driver.codeIntegrityOptions = record.options;
}

// Stage 18: the companion driver's start type; no outcome stops the entry.
void CheckCompanionDriver() {
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, u"qvvfs");
  ULONG start = 0;
  if (NT_SUCCESS(TavsenQueryServiceStart(&name, &start)) && start != 3 && start != 4) {
    TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateCompanionAutoStart, 0);
  }
}

NTSTATUS BuildServiceSids() {
  for (ULONG i = 0; i < 6; ++i) {
    g_driver.initStage = kServiceSidStages[i];
    const ULONG* w = kProductServiceSids[i].words;
    const NTSTATUS status = TavsenBuildServiceSid(w[0], w[1], w[2], w[3], w[4], kTagServiceSids,
                                                  &g_driver.serviceSids[i]);
    if (!NT_SUCCESS(status)) return status;
    if (i == 0) TavsenSetProductServiceSid(g_driver.serviceSids[0]);
  }
  return STATUS_SUCCESS;
}

NTSTATUS BuildTrustedInstallerSid() {
  const ULONG* w = kTrustedInstallerSid.words;
  const NTSTATUS status = TavsenBuildServiceSid(
      w[0], w[1], w[2], w[3], w[4], kTagTrustedInstallerSid, &g_driver.trustedInstallerSid);
  if (NT_SUCCESS(status)) TavsenSetTrustedInstallerSid(g_driver.trustedInstallerSid);
  return status;
}

NTSTATUS RegisterFullFilter() {
  TavsenInitInstanceList();
  k::FLT_REGISTRATION registration{};
  TavsenBuildFilterRegistration(&TavsenFilterUnload, &registration);
  NTSTATUS status = k::FltRegisterFilter(g_driver.driver, &registration, &g_driver.filter);
  if (!NT_SUCCESS(status)) {
    g_driver.filter = nullptr;
    return status;
  }
  TavsenStartFileCallbacks(g_driver.filter);
  g_driver.fileCallbacks = true;
  return STATUS_SUCCESS;
}

// Stage 43: the volume of the system directory and its normalized name; its
// instance is marked as the system volume, and a system volume that is not
// the boot volume is reported (5103).
NTSTATUS FindSystemVolume() {
  k::PFLT_INSTANCE instance = nullptr;
  NTSTATUS status =
      TavsenGetSystemDirectoryInstance(g_driver.filter, &g_driver.systemDirectory, &instance);
  if (NT_SUCCESS(status)) {
    k::PFLT_CONTEXT context = nullptr;
    status = k::FltGetInstanceContext(instance, &context);
    if (NT_SUCCESS(status)) {
      auto* volume = static_cast<TavsenInstanceContext*>(context);
      if (!(volume->flags & kInstanceBootVolume)) {
        const ULONG companion = (*TavsenDriverStateFlags() & kStateCompanionAutoStart) ? 1 : 0;
        TavsenWriteLateStageWarningEvent(&g_driver.systemDirectory, companion,
                                         static_cast<ULONG>(volume->flags), 0, g_driver.initStage);
      }
      k::InterlockedOr(&volume->flags, static_cast<LONG>(kInstanceSystemVolume));
      k::FltReleaseContext(context);
    }
  }
  if (instance) k::FltObjectDereference(instance);
  return status;
}

// Stage 9: link time stamp and checksum of the driver's own image.
NTSTATUS ReadOwnImageStamp() {
  k::LARGE_INTEGER time{};
  const NTSTATUS status = TavsenReadImageStamp(kTavsenDriverImage, kTavsenDriverImageSize, &time,
                                               &g_driver.imageChecksum);
  if (!NT_SUCCESS(status)) return status;
  g_driver.imageTimeStamp = static_cast<ULONG64>(time.QuadPart);
  g_driver.linkSeconds = static_cast<ULONG>((time.QuadPart - 116444736000000000LL) / 10'000'000);
  return STATUS_SUCCESS;
}

// Stage 10: the file version as u64 and as counted UTF-16 text ("SMA3").
NTSTATUS ReadOwnFileVersion() {
  char* text = nullptr;
  NTSTATUS status = TavsenFormatImageFileVersion(kTavsenDriverImage, kTavsenDriverImageSize, &text,
                                                 &g_driver.fileVersion);
  if (!NT_SUCCESS(status)) return status;
  constexpr USHORT kCapacity = 48;
  auto* buffer =
      static_cast<char16_t*>(TavsenAllocateTagged(kCapacity, k::PagedPool, kTagFileVersionText));
  if (!buffer) status = STATUS_INSUFFICIENT_RESOURCES;
  if (buffer) {
    USHORT count = 0;
    while (text[count] && count < kCapacity / 2) {
      buffer[count] = static_cast<char16_t>(text[count]);
      ++count;
    }
    g_driver.fileVersionText.Buffer = buffer;
    g_driver.fileVersionText.Length = static_cast<USHORT>(count * 2);
    g_driver.fileVersionText.MaximumLength = kCapacity;
  }
  TavsenFreeTagged(text, kTagFileVersionText);
  return status;
}

std::wstring WideText(PCUNICODE_STRING text) {
  std::wstring wide;
  for (USHORT i = 0; i < text->Length / 2; ++i)
    wide.push_back(static_cast<wchar_t>(text->Buffer[i]));
  return wide;
}

// Stage 29: an unnamed device of its own type, whose shutdown requests go to
// TavsenShutdownDispatch.
NTSTATUS CreateShutdownDevice() {
  auto* driver = static_cast<k::DRIVER_OBJECT*>(g_driver.driver);
  const NTSTATUS status = k::IoCreateDevice(driver, 0, nullptr, kTavsenShutdownDeviceType, 0,
                                            k::FALSE, &g_driver.shutdownDevice);
  if (!NT_SUCCESS(status)) return status;
  driver->MajorFunction[k::IRP_MJ_SHUTDOWN] = &TavsenShutdownDispatch;
  return STATUS_SUCCESS;
}

NTSTATUS RunStages(PCUNICODE_STRING registryPath) {
  NTSTATUS status = STATUS_SUCCESS;
  auto stage = [](ULONG number) { g_driver.initStage = number; };

  stage(1);
  TavsenProviderRecord* diagnostic = TavsenDiagnosticProvider();
  status = TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, diagnostic,
                                     &diagnostic->registrationSlot);
  if (!NT_SUCCESS(status)) return status;
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateDiagnosticProvider, 0);

  stage(2);
  if (!NT_SUCCESS(status = ReadKernelVersion())) return status;
  stage(3);
  CheckVerifier();
  stage(4);
  stage(5);
  if (!NT_SUCCESS(status = CheckOsSupport())) return status;
  stage(8);
  QueryCodeIntegrity();
  stage(9);
  if (!NT_SUCCESS(status = ReadOwnImageStamp())) return status;
  stage(10);
  if (!NT_SUCCESS(status = ReadOwnFileVersion())) return status;
  TavsenSetDriverInformation(g_driver.fileVersion, g_driver.linkSeconds, g_driver.imageChecksum);
  stage(11);
  if (k::InitSafeBootMode && *k::InitSafeBootMode > 0) {
    TavsenWriteSafeModeEvent(*k::InitSafeBootMode, &g_driver.fileVersionText);
  }
  stage(12);
  if (!NT_SUCCESS(status = TavsenCopyString(registryPath, kTagServicePath, &g_driver.registryPath)))
    return status;
  stage(13);
  if (!NT_SUCCESS(status = TavsenQueryInstanceAltitude(&g_driver.registryPath, &g_driver.altitude)))
    return status;
  stage(14);
  if (!NT_SUCCESS(
          status = AppendPath(&g_driver.registryPath, u"\\Parameters", &g_driver.parametersPath)))
    return status;
  stage(15);
  if (!NT_SUCCESS(status = TavsenReadParameters(&g_driver.parametersPath, &g_parameterBlock)))
    return status;
  g_driver.parameterFlags = TavsenDeriveParameterFlags(g_parameterBlock);
  TavsenSetParameterFlags(g_driver.parameterFlags);
  stage(16);
  ULONG dataScan = 0;
  if (!NT_SUCCESS(status = TavsenResolveSystemServices(&dataScan))) return status;
  g_driver.systemServices = true;
  *TavsenConfigFlags() = TavsenDeriveConfigFlags(g_parameterBlock);
  stage(17);
  if (!(g_driver.parameterFlags & kParamDisableLoopbackFsctl)) {
    if (!NT_SUCCESS(status = TavsenCreateLoopbackIdentifier())) return status;
    g_driver.loopback = true;
  }
  stage(18);
  CheckCompanionDriver();
  if (!NT_SUCCESS(status = BuildServiceSids())) return status;
  stage(25);
  if (!NT_SUCCESS(status = BuildTrustedInstallerSid())) return status;
  stage(26);
  if (!NT_SUCCESS(status = TavsenSetSensorProviderSecurity())) return status;
  stage(27);
  TavsenProviderRecord* sensor = TavsenSensorProvider();
  status =
      TavsenRegisterEtwProvider(&kTavsenDataProviderId, nullptr, sensor, &sensor->registrationSlot);
  if (!NT_SUCCESS(status)) return status;
  stage(28);
  if (!NT_SUCCESS(status = TavsenDeleteSensorProviderSecurityValue())) return status;
  stage(29);
  if (!NT_SUCCESS(status = CreateShutdownDevice())) return status;
  stage(30);
  if (!NT_SUCCESS(status = k::IoRegisterShutdownNotification(g_driver.shutdownDevice)))
    return status;
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateShutdownRegistered, 0);
  stage(31);
  if (!NT_SUCCESS(status = TavsenOpenAlgorithmRecord(0, &g_driver.md5))) return status;
  g_driver.md5Open = true;
  stage(32);
  if (!NT_SUCCESS(status = TavsenOpenAlgorithmRecord(1, &g_driver.sha256))) return status;
  g_driver.sha256Open = true;
  stage(33);
  g_driver.workQueues = true;  // a partial set is taken down as well
  if (!NT_SUCCESS(status = TavsenCreateWorkQueues())) return status;
  stage(35);
  TavsenInitEndpointTable();
  g_driver.endpoints = true;
  stage(36);
  TavsenInitializeProcessTable();
  g_driver.processTable = true;
  stage(37);
  if (!NT_SUCCESS(status =
                      k::SeRegisterLogonSessionTerminatedRoutine(&TavsenLogonSessionTerminated)))
    return status;
  g_driver.logonRoutine = true;
  if (!NT_SUCCESS(status = TavsenInitLogonSessions())) return status;
  g_driver.logonSessions = true;
  stage(38);
  if (!NT_SUCCESS(status = RegisterFullFilter())) return status;
  stage(39);
  g_driver.ports = true;
  if (!NT_SUCCESS(status = TavsenCreateCommunicationPorts(g_driver.filter))) return status;
  stage(40);
  stage(41);
  if (!NT_SUCCESS(status = TavsenCreateCookieTable(128))) return status;
  g_driver.cookieTable = true;
  stage(42);
  if (!NT_SUCCESS(status = k::FltStartFiltering(g_driver.filter))) return status;
  stage(43);
  if (!NT_SUCCESS(status = FindSystemVolume())) return status;
  stage(44);
  g_driver.fileControlFlags = true;
  if (!NT_SUCCESS(status = TavsenInitFileControlFlags(&g_driver.parametersPath))) return status;
  stage(45);
  if (!NT_SUCCESS(status =
                      AppendPath(&g_driver.parametersPath, u"\\VxsData", &g_driver.keyStorePath)))
    return status;
  stage(46);
  g_driver.keyStore = true;
  if (!NT_SUCCESS(status = TavsenSigKeyStoreInit(WideText(&g_driver.keyStorePath)))) return status;
  stage(47);
  const TavsenProcessRoadConfig road{g_driver.filter, &g_driver.md5, &g_driver.sha256,
                                     &g_driver.systemDirectory};
  if (!NT_SUCCESS(status = TavsenInitProcessRoad(road))) return status;
  g_driver.processRoad = true;
  if (!NT_SUCCESS(status =
                      k::PsSetCreateProcessNotifyRoutine(&TavsenCreateProcessNotify, k::FALSE)))
    return status;
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateProcessNotify, 0);
  stage(48);
  ULONG failurePoint = 0;
  status = TavsenEnumerateRunningProcesses(&failurePoint);
  if (!NT_SUCCESS(status) && (g_driver.parameterFlags & kParamExitOnFailedEnumeration))
    return status;
  stage(49);
  if (!NT_SUCCESS(status = k::PsSetCreateThreadNotifyRoutine(&TavsenCreateThreadNotify)))
    return status;
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateThreadNotify, 0);
  stage(50);
  const TavsenLoadImageRoadConfig images{g_driver.filter, &g_driver.md5, &g_driver.sha256, nullptr};
  if (!NT_SUCCESS(status = TavsenInitLoadImageRoad(images))) return status;
  g_driver.loadImageRoad = true;
  if (!NT_SUCCESS(status = k::PsSetLoadImageNotifyRoutine(&TavsenLoadImageNotify))) return status;
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateLoadImageNotify, 0);
  stage(53);
  g_driver.registryMonitor = true;
  return TavsenInitializeRegistryMonitor();
}

void WriteEntryEnd(NTSTATUS status) {
  TavsenDriverEntryEnd end{};
  end.status = status;
  end.initStage = g_driver.initStage;
  end.driverStateFlags = *TavsenDriverStateFlags();
  end.parameterFlags = g_driver.parameterFlags;
  end.fileVersion = &g_driver.fileVersionText;
  end.imageTimeStamp = g_driver.imageTimeStamp;
  end.imageChecksum = g_driver.imageChecksum;
  end.localTimeAtEnd = LocalTime();
  end.codeIntegrityOptions = g_driver.codeIntegrityOptions;
  end.systemVolumeName = &g_driver.systemDirectory;
  end.elapsedMicroseconds = ElapsedMicroseconds();
  TavsenWriteDriverEntryEndEvent(end);
}

void UnregisterProviders() {
  TavsenUnregisterEtwProvider(TavsenSensorProvider());
  TavsenUnregisterEtwProvider(TavsenDiagnosticProvider());
}

void RegisterReducedFilter() {
  k::FLT_REGISTRATION registration{};
  TavsenBuildReducedFilterRegistration(&TavsenReducedFilterUnload, &registration);
  NTSTATUS status = k::FltRegisterFilter(g_driver.driver, &registration, &g_driver.reducedFilter);
  if (NT_SUCCESS(status)) {
    status = k::FltStartFiltering(g_driver.reducedFilter);
    if (!NT_SUCCESS(status)) {
      k::FltUnregisterFilter(g_driver.reducedFilter);
      g_driver.reducedFilter = nullptr;
    }
  } else {
    g_driver.reducedFilter = nullptr;
  }
  g_driver.entryStatus = status;
}

// Unload step 4: the service must stay a file-system driver (Type 2).
void CheckServiceType(ULONG unloadFlags) {
  HANDLE key = nullptr;
  ULONG reason = 0;
  NTSTATUS status = TavsenOpenRegistryKey(&g_driver.registryPath, &key);
  if (!NT_SUCCESS(status)) {
    reason = 1;
  } else {
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, u"Type");
    void* buffer = nullptr;
    ULONG size = 0;
    status = TavsenQueryValue(key, &name, k::KeyValuePartialInformation, &buffer, &size);
    k::ZwClose(key);
    if (!NT_SUCCESS(status)) {
      reason = 2;
    } else {
      const auto* value = static_cast<const k::KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
      ULONG data = 0;
      if (value->DataLength == 4) std::memcpy(&data, value->Data, 4);
      if (value->DataLength != 4) {
        reason = 3;
        status = STATUS_INFO_LENGTH_MISMATCH;
      } else if (value->Type != k::REG_DWORD) {
        reason = 4;
        status = STATUS_OBJECT_TYPE_MISMATCH;
      } else if (data != 2) {
        reason = 5;
        status = static_cast<NTSTATUS>(0xC0000160u);
      }
      TavsenFreeTagged(buffer, kTagRegistryValue);
    }
  }
  if (reason) TavsenWriteServiceTypeCheckEvent(status, reason, unloadFlags, &g_driver.registryPath);
}

}  // namespace

ULONG TavsenInitStage() {
  return g_driver.initStage;
}

NTSTATUS TavsenEntryStatus() {
  return g_driver.entryStatus;
}

k::PFLT_FILTER TavsenDriverFilter() {
  return g_driver.filter ? g_driver.filter : g_driver.reducedFilter;
}

bool TavsenReducedModeActive() {
  return g_driver.reducedFilter != nullptr;
}

void TavsenLogInitFailure(NTSTATUS errorCode, NTSTATUS status, ULONG stage) {
  if (!g_driver.driver) return;
  auto* packet = static_cast<k::IO_ERROR_LOG_PACKET*>(
      k::IoAllocateErrorLogEntry(g_driver.driver, sizeof(k::IO_ERROR_LOG_PACKET)));
  if (!packet) return;
  packet->ErrorCode = errorCode;
  packet->FinalStatus = status;
  packet->UniqueErrorValue = stage;
  k::IoWriteErrorLogEntry(packet);
}

NTSTATUS DriverEntry(k::PDRIVER_OBJECT driver, PCUNICODE_STRING registryPath) {
  k::LARGE_INTEGER frequency;
  const k::LARGE_INTEGER counter = k::KeQueryPerformanceCounter(&frequency);
  g_driver = DriverGlobals{};
  *TavsenDriverStateFlags() = 0;
  g_driver.localTimeAtEntry = LocalTime();
  g_driver.frequency = frequency.QuadPart;
  g_driver.counterAtEntry = counter.QuadPart;
  g_driver.driver = driver;
  g_driver.systemProcessId = k::PsGetProcessId(k::PsInitialSystemProcess);
  UNICODE_STRING buildLab;
  k::RtlInitUnicodeString(&buildLab, u"NtBuildLab");
  g_driver.buildLab = static_cast<const char*>(k::MmGetSystemRoutineAddress(&buildLab));
  if (!g_driver.buildLab) g_driver.buildLab = "n/a";

  NTSTATUS status = RunStages(registryPath);

  if (g_parameterBlock) TavsenFreeTagged(g_parameterBlock, kTagParameterBlock);
  g_parameterBlock = nullptr;
  FreeString(&g_driver.parametersPath, kTagJoinedPath);
  g_driver.entryStatus = status;
  WriteEntryEnd(status);
  if (!NT_SUCCESS(status)) {
    if (!(*TavsenDriverStateFlags() & kStateDiagnosticProvider)) {
      TavsenLogInitFailure(kErrorLogInitFailure, status, g_driver.initStage);
    }
    TavsenGlobalCleanup();
    UnregisterProviders();
    if (*TavsenDriverStateFlags() & kStateReducedMode) {
      RegisterReducedFilter();
      status = g_driver.entryStatus;
    }
  }
  TavsenSignalGate(&g_driver.entryGate);
  return status;
}

void TavsenGlobalCleanup() {
  volatile ULONG* state = TavsenDriverStateFlags();
  TavsenUpdateFlags32(state, kStateCleanupBegun, 0);
  if (g_driver.ports) TavsenCloseCommunicationPorts(0);
  if (g_driver.registryMonitor) TavsenShutdownRegistryMonitor();
  g_driver.registryMonitor = false;
  if (*state & kStateLoadImageNotify) {
    k::PsRemoveLoadImageNotifyRoutine(&TavsenLoadImageNotify);
    TavsenUpdateFlags32(state, 0, kStateLoadImageNotify);
  }
  if (g_driver.loadImageRoad) TavsenTeardownLoadImageRoad();
  g_driver.loadImageRoad = false;
  if (*state & kStateThreadNotify) {
    k::PsRemoveCreateThreadNotifyRoutine(&TavsenCreateThreadNotify);
    TavsenUpdateFlags32(state, 0, kStateThreadNotify);
  }
  if (*state & kStateProcessNotify) {
    TavsenUpdateFlags32(state, kStateProcessNotifyRemoving, 0);
    k::PsSetCreateProcessNotifyRoutine(&TavsenCreateProcessNotify, k::TRUE);
    TavsenUpdateFlags32(state, 0, kStateProcessNotify);
  }
  if (g_driver.processRoad) TavsenTeardownProcessRoad();
  g_driver.processRoad = false;
  if (g_driver.keyStore) TavsenSigKeyStoreUninit();
  g_driver.keyStore = false;
  if (g_driver.fileControlFlags) TavsenTeardownFileControlFlags();
  g_driver.fileControlFlags = false;
  if (g_driver.filter) {
    TavsenUpdateFlags32(state, kStateFilterUnregistering, 0);
    k::FltUnregisterFilter(g_driver.filter);
    g_driver.filter = nullptr;
  }
  if (g_driver.fileCallbacks) {
    TavsenStopFileCallbacks();
    TavsenFreeBootVolumeName();
  }
  g_driver.fileCallbacks = false;
  if (g_driver.ports) TavsenCloseCommunicationPorts(1);
  g_driver.ports = false;
  if (g_driver.cookieTable) TavsenDestroyCookieTable();
  g_driver.cookieTable = false;
  if (g_driver.processTable) TavsenTeardownProcessTable();
  g_driver.processTable = false;
  if (g_driver.logonSessions) TavsenShutdownLogonSessions();
  g_driver.logonSessions = false;
  if (g_driver.logonRoutine) {
    k::SeUnregisterLogonSessionTerminatedRoutine(&TavsenLogonSessionTerminated);
  }
  g_driver.logonRoutine = false;
  if (g_driver.endpoints) TavsenTeardownEndpointTable();
  g_driver.endpoints = false;
  if (g_driver.workQueues) TavsenDestroyWorkQueues();
  g_driver.workQueues = false;
  if (g_driver.sha256Open) TavsenCloseAlgorithm(&g_driver.sha256);
  if (g_driver.md5Open) TavsenCloseAlgorithm(&g_driver.md5);
  g_driver.sha256Open = g_driver.md5Open = false;
  if (*state & kStateShutdownRegistered) {
    k::IoUnregisterShutdownNotification(g_driver.shutdownDevice);
    TavsenUpdateFlags32(state, 0, kStateShutdownRegistered);
  }
  if (g_driver.shutdownDevice) k::IoDeleteDevice(g_driver.shutdownDevice);
  g_driver.shutdownDevice = nullptr;
  if (g_driver.loopback) TavsenDeleteLoopbackIdentifier();
  g_driver.loopback = false;
  if (g_driver.systemServices) TavsenResetSystemServices();
  g_driver.systemServices = false;
  TavsenSetProductServiceSid(nullptr);
  for (k::PSID& sid : g_driver.serviceSids) {
    if (sid) TavsenFreeTagged(sid, kTagServiceSids);
    sid = nullptr;
  }
  TavsenSetTrustedInstallerSid(nullptr);
  if (g_driver.trustedInstallerSid)
    TavsenFreeTagged(g_driver.trustedInstallerSid, kTagTrustedInstallerSid);
  g_driver.trustedInstallerSid = nullptr;
  FreeString(&g_driver.altitude, kTagRegistryString);
  FreeString(&g_driver.registryPath, kTagServicePath);
  FreeString(&g_driver.fileVersionText, kTagFileVersionText);
  FreeString(&g_driver.systemDirectory, kTagSystemDirectoryName);
  FreeString(&g_driver.keyStorePath, kTagJoinedPath);
  FreeString(&g_driver.parametersPath, kTagJoinedPath);
  TavsenUpdateFlags32(state, kStateCleanupFinished, 0);
}

NTSTATUS TavsenFilterUnload(ULONG flags) {
  const k::LARGE_INTEGER counter = k::KeQueryPerformanceCounter(nullptr);
  TavsenWaitGate(&g_driver.entryGate);
  if (!(flags & kUnloadMandatory)) {
    const ULONG64 config = *TavsenConfigFlags();
    const ULONG clients = TavsenCommandClientCount() + TavsenMessageClientCount();
    ULONG reason = 0;
    if (!(config & kConfigUnloadEnabled)) {
      reason = 1;
    } else if (!(config & kConfigForceUnload) && clients != 0) {
      reason = 2;
    }
    if (reason) {
      TavsenWriteUnloadDecisionEvent(reason, clients, flags);
      return STATUS_FLT_DO_NOT_DETACH;
    }
  }
  volatile ULONG* state = TavsenDriverStateFlags();
  TavsenUpdateFlags32(state, kStateUnloadBegun, 0);
  const TavsenDiagImageValues image{g_driver.imageTimeStamp, g_driver.imageChecksum, 0};
  TavsenWriteUnloadBeginEvent(&g_driver.fileVersionText, image, *state, g_driver.initStage, flags,
                              LocalTime());
  CheckServiceType(flags);
  TavsenGlobalCleanup();
  const k::LARGE_INTEGER now = k::KeQueryPerformanceCounter(nullptr);
  const ULONG elapsed =
      g_driver.frequency > 0
          ? static_cast<ULONG>((now.QuadPart - counter.QuadPart) * 1'000'000 / g_driver.frequency)
          : 0;
  TavsenWriteUnloadStepEvent(g_driver.imageTimeStamp, *state, LocalTime(), elapsed);
  UnregisterProviders();
  TavsenUpdateFlags32(state, kStateUnloadFinished, 0);
  return STATUS_SUCCESS;
}

NTSTATUS TavsenReducedFilterUnload(ULONG) {
  if (g_driver.reducedFilter) k::FltUnregisterFilter(g_driver.reducedFilter);
  g_driver.reducedFilter = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenShutdownDispatch(k::PDEVICE_OBJECT, k::PIRP request) {
  TavsenUpdateFlags32(TavsenDriverStateFlags(), kStateShutdownReceived, 0);
  const TavsenDiagProcess process{
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(k::PsGetCurrentProcessId())), nullptr};
  TavsenWriteShutdownEvent(process, LocalTime());
  request->IoStatus.Status = STATUS_SUCCESS;
  request->IoStatus.Information = 0;
  k::IoCompleteRequest(request, k::IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

k::PDEVICE_OBJECT TavsenShutdownDevice() {
  return g_driver.shutdownDevice;
}

}  // namespace tavsen
