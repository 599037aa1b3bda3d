#pragma once

#include "platform/etw/etw.h"
#include "tavsen/runtime/runtime.h"

// The diagnostic provider's classic events: a 48-byte trace header naming the
// event's class GUID and level, then one data item per field. No descriptor
// travels with them; a consumer tells them apart by class, level and payload.
namespace tavsen {

// Event classes (class GUIDs) of the diagnostic provider.
namespace diagnostic_class {
// {171647C9-3C8C-41EA-81EF-4586594B3A01} driver start, 5000-5003
inline constexpr GUID kDriverStart{
    0x171647C9, 0x3C8C, 0x41EA, {0x81, 0xEF, 0x45, 0x86, 0x59, 0x4B, 0x3A, 0x01}};
inline constexpr GUID kUnload{
    0x4BF28783, 0x44B3, 0x44FA, {0xAA, 0x2E, 0xED, 0x26, 0xE7, 0x67, 0xC7, 0xFB}};
inline constexpr GUID kInstanceSetup{
    0x29F49EFF, 0x0D04, 0x43F8, {0x84, 0x1F, 0xA9, 0x79, 0x0F, 0x4F, 0x3A, 0x16}};
inline constexpr GUID kProcessEnumeration{
    0x463B3B22, 0x9D90, 0x4422, {0x85, 0x9B, 0xC7, 0x58, 0x3D, 0x0B, 0x05, 0x61}};
inline constexpr GUID kCaptureState{
    0x719A9007, 0x184E, 0x4228, {0xA7, 0x8D, 0x47, 0xFA, 0x02, 0x25, 0xAD, 0x52}};
inline constexpr GUID kProcessStart{
    0x7FB3D831, 0x3563, 0x499A, {0xB5, 0x6A, 0xF1, 0xE1, 0x0E, 0x4C, 0x85, 0x84}};
inline constexpr GUID kImageLoad{
    0xEB2B2B6E, 0xC384, 0x4CA9, {0xB8, 0xC2, 0x7E, 0x3A, 0x7D, 0x76, 0x6F, 0x2B}};
inline constexpr GUID kRemoteThread{
    0x3FA50624, 0xC980, 0x4805, {0xB5, 0x1F, 0x37, 0x83, 0xD1, 0x90, 0xD0, 0x29}};
inline constexpr GUID kTokenChange{
    0x64072243, 0xBFF7, 0x4216, {0x9D, 0x52, 0x5F, 0xF4, 0xF9, 0x7A, 0xE6, 0x83}};
inline constexpr GUID kFileOperations{
    0x4CC9954D, 0xB8B8, 0x4061, {0xAA, 0xD2, 0x0E, 0x88, 0x22, 0x92, 0x27, 0xAB}};
inline constexpr GUID kCommandPortClients{
    0x9493F8DA, 0x702E, 0x4442, {0x8E, 0x39, 0x05, 0xFE, 0x71, 0xFA, 0xFA, 0xCD}};
inline constexpr GUID kSensorProvider{
    0xACAFF643, 0x31D0, 0x4DBA, {0xBA, 0x57, 0x50, 0xDE, 0xD2, 0x83, 0xFB, 0x5C}};
inline constexpr GUID kServiceEndpoints{
    0x8DE37900, 0xD371, 0x4D41, {0xAD, 0xC8, 0x23, 0x00, 0x69, 0xC7, 0x40, 0x2A}};
inline constexpr GUID kBlockedOperations{
    0x4FC4B7E3, 0xAADD, 0x4EAB, {0xA2, 0x4E, 0x3B, 0xF4, 0xFD, 0xC9, 0xEA, 0xA8}};
inline constexpr GUID kTerminateCommand{
    0x821140AC, 0x9E36, 0x460C, {0x9B, 0x8D, 0xAE, 0x77, 0x82, 0xC2, 0xE6, 0x14}};
inline constexpr GUID kShutdown{
    0x8952B042, 0x227F, 0x4109, {0x97, 0xA8, 0x4D, 0x2F, 0x6F, 0x01, 0x46, 0x72}};
inline constexpr GUID kRegistryCallback{
    0x4AE45559, 0x5D5D, 0x4116, {0xA7, 0xFA, 0x47, 0xCE, 0x45, 0x6A, 0xBF, 0xC5}};
inline constexpr GUID kInstanceDetach{
    0xA4AEBA39, 0xCCE8, 0x49A5, {0x9C, 0x1D, 0x1F, 0x02, 0x66, 0x10, 0x07, 0x0E}};
inline constexpr GUID kVersionResource{
    0xF4EE7940, 0x2519, 0x471B, {0xBE, 0x4D, 0xA5, 0xD3, 0x81, 0xE5, 0x34, 0xA7}};
}  // namespace diagnostic_class

// Levels and the enable bit each gates: level 4 bit 0x1, 3 bit 0x2, 2 bit
// 0x4, 1 bit 0x8 (5052 is the exception: level 3, gated by 0x1).
inline constexpr UCHAR kDiagInformation = 4;
inline constexpr UCHAR kDiagWarning = 3;
inline constexpr UCHAR kDiagError = 2;
inline constexpr UCHAR kDiagCritical = 1;
inline constexpr ULONG TavsenDiagnosticBitOfLevel(UCHAR level) {
  return level >= 1 && level <= 4 ? 1u << (4 - level) : 0u;
}

// Up to this many fields per event.
inline constexpr ULONG kMaxDiagnosticFields = 24;

// A field of a diagnostic event: where its bytes are and how many.
struct TavsenEventField {
  const void* data;
  ULONG length;
};

// Writes one classic event of the class at the level when the enable mask
// (bits 0x1..0x8 of the provider) holds `enableBit`; 0 when it does not.
// The return is IoWMIWriteEvent's status; a failure is only traced.
NTSTATUS TavsenWriteDiagnosticEvent(const GUID* eventClass, UCHAR level, ULONG enableBit,
                                    const TavsenEventField* fields, ULONG count);

// 5000: driver entry, stage 3.
struct TavsenDriverEntryInfo {
  ULONG64 localTimeAtEntry;
  ULONG verifierEnabled;
  ULONG driverVerified;
  ULONG verifierFlags;
  USHORT buildNumber;
  const char* buildLab;  // null: "NULL"
};
NTSTATUS TavsenWriteDriverEntryEvent(const TavsenDriverEntryInfo& info);
// 5001: safe-boot mode, stage 11.
NTSTATUS TavsenWriteSafeModeEvent(ULONG safeBootMode, PCUNICODE_STRING fileVersion);
// 5002 (status success) or 5003 (failure): the end of DriverEntry.
struct TavsenDriverEntryEnd {
  NTSTATUS status;
  ULONG initStage;
  ULONG driverStateFlags;
  ULONG parameterFlags;
  PCUNICODE_STRING fileVersion;
  ULONG64 imageTimeStamp;
  ULONG imageChecksum;
  ULONG64 localTimeAtEnd;
  ULONG codeIntegrityOptions;
  PCUNICODE_STRING systemVolumeName;
  ULONG elapsedMicroseconds;
};
NTSTATUS TavsenWriteDriverEntryEndEvent(const TavsenDriverEntryEnd& end);

// 5180 (success) and 5181 (failure): the capture-state request ended.
NTSTATUS TavsenWriteCaptureStateEvent(NTSTATUS status, ULONG location, ULONG processCount,
                                      ULONG failureCount, ULONG elapsedMicroseconds);
// 5500: writing sensor event `eventId` failed with `status`.
NTSTATUS TavsenWriteSensorWriteFailedEvent(NTSTATUS status, USHORT eventId);
// 5501: a provider was enabled or disabled.
NTSTATUS TavsenWriteProviderStateEvent(const GUID* provider, bool enabled, UCHAR level,
                                       ULONG64 flags);

}  // namespace tavsen

// ---- the other events of the table --------------------------------------------------------
// Where the table names "values", their layout is fixed here (no reader of
// these events exists beyond support staff); each block is one field.
namespace tavsen {

// Image values read at start (5050).
struct TavsenDiagImageValues {
  ULONG64 linkTimeStamp;
  ULONG checksum;
  ULONG imageSize;
};
static_assert(sizeof(TavsenDiagImageValues) == 16);

// A volume or instance (5100, 5101).
struct TavsenDiagVolumeValues {
  ULONG fileSystemType;
  ULONG deviceType;
  ULONG characteristics;
  ULONG instanceFlags;
};
static_assert(sizeof(TavsenDiagVolumeValues) == 16);

// A process record (5150, 5151, 5152).
struct TavsenDiagRecordValues {
  ULONG recordFlags;
  ULONG reserved;  // zero
  ULONG64 processUniqueId;
};
static_assert(sizeof(TavsenDiagRecordValues) == 16);

// A service endpoint and its process (5550-5557).
struct TavsenDiagEndpointValues {
  ULONG endpointId;
  ULONG processId;
  ULONG threadId;
  ULONG endpointFlags;
};
static_assert(sizeof(TavsenDiagEndpointValues) == 16);

// A blocked section (5601) and a blocked open (5602).
struct TavsenDiagSectionValues {
  ULONG pageProtection;
  ULONG sectionFlags;
};
static_assert(sizeof(TavsenDiagSectionValues) == 8);
struct TavsenDiagOpenValues {
  ULONG desiredAccess;
  ULONG createOptions;
  ULONG shareAccess;
  ULONG fileFlags;
};
static_assert(sizeof(TavsenDiagOpenValues) == 16);

// An image whose version resource could not be read (5900).
struct TavsenDiagImageLoadValues {
  ULONG64 imageBase;
  ULONG imageSize;
  ULONG imageFlags;
};
static_assert(sizeof(TavsenDiagImageLoadValues) == 16);

// A process as events name it: id and display name (empty when none).
struct TavsenDiagProcess {
  ULONG processId;
  PCUNICODE_STRING name;
};

// Whether a status is a "driver is going away" one (0xC01C000B, 0xC01C0015),
// which several failures report a level lower.
bool TavsenDiagIsDeletingStatus(NTSTATUS status);

NTSTATUS TavsenWriteUnloadBeginEvent(PCUNICODE_STRING driverVersion,
                                     const TavsenDiagImageValues& image, ULONG driverState,
                                     ULONG initStage, ULONG unloadFlags, ULONG64 argument);  // 5050
NTSTATUS TavsenWriteUnloadStepEvent(ULONG64 imageValue, ULONG value, ULONG64 argument,
                                    ULONG argument2);                                     // 5051
NTSTATUS TavsenWriteUnloadDecisionEvent(ULONG reason, ULONG clients, ULONG unloadFlags);  // 5052
NTSTATUS TavsenWriteServiceTypeCheckEvent(NTSTATUS status, ULONG reason, ULONG unloadFlags,
                                          PCUNICODE_STRING path);  // 5053
NTSTATUS TavsenWriteInstanceSetupEvent(const TavsenDiagVolumeValues& volume,
                                       PCUNICODE_STRING volumeName, ULONG64 value);  // 5100
NTSTATUS TavsenWriteInstanceSetupFailedEvent(const TavsenDiagVolumeValues& instance,
                                             NTSTATUS status, ULONG location,
                                             PCUNICODE_STRING volumeName, ULONG64 value);  // 5101
NTSTATUS TavsenWriteJournalInactiveEvent(ULONG64 instanceValue, ULONG value1, ULONG value2,
                                         PCUNICODE_STRING volumeName);  // 5102
NTSTATUS TavsenWriteLateStageWarningEvent(PCUNICODE_STRING name, ULONG value1, ULONG value2,
                                          ULONG64 value3, ULONG argument);  // 5103
NTSTATUS TavsenWriteEnumerationEntryFailedEvent(NTSTATUS status, ULONG failurePoint,
                                                ULONG processId,
                                                const TavsenDiagRecordValues& record,
                                                PCUNICODE_STRING imageName);  // 5150, 5151
NTSTATUS TavsenWriteEnumerationTerminatingEvent(ULONG processId, ULONG recordFlags,
                                                ULONG64 processUniqueId,
                                                PCUNICODE_STRING imageName);  // 5152
NTSTATUS TavsenWriteEnumerationEndEvent(NTSTATUS status, ULONG location, ULONG processCount,
                                        ULONG failures, ULONG elapsedMicroseconds);  // 5153, 5154
// 5200/5201 (process start) and 5250/5251 (image load): the "deleting"
// statuses go a level lower.
NTSTATUS TavsenWriteProcessStartFailedEvent(NTSTATUS status, ULONG location, ULONG argument,
                                            ULONG recordFlags, ULONG processId,
                                            ULONG64 processUniqueId, PCUNICODE_STRING imageName);
NTSTATUS TavsenWriteImageLoadFailedEvent(NTSTATUS status, ULONG location, ULONG argument,
                                         ULONG recordFlags, ULONG processId,
                                         ULONG64 processUniqueId, PCUNICODE_STRING imageName);
NTSTATUS TavsenWriteRemoteThreadFailedEvent(NTSTATUS status, ULONG location, ULONG creatorId,
                                            ULONG targetId, ULONG threadId);  // 5300
NTSTATUS TavsenWriteTokenChangeFailedEvent(NTSTATUS status, ULONG location, ULONG processId,
                                           PCUNICODE_STRING imageName);  // 5350
// 5400 (operation flag 0x4, level 3) or 5401 (level 2): the fields once the
// operation record is complete; the raising file code completes it.
NTSTATUS TavsenWriteFileOperationFailedEvent(bool flaggedOperation, NTSTATUS status,
                                             ULONG failurePoint, UCHAR majorFunction,
                                             ULONG requestorId, PCUNICODE_STRING requestorImage,
                                             PCUNICODE_STRING fileName, ULONG operationFlags);
NTSTATUS TavsenWriteClientConnectEvent(NTSTATUS status, const TavsenDiagProcess& process,
                                       ULONG value);  // 5450, 5451
NTSTATUS TavsenWriteClientDisconnectEvent(ULONG clientValue,
                                          const TavsenDiagProcess& process);  // 5452
NTSTATUS TavsenWriteEndpointRegisteredEvent(NTSTATUS status, const TavsenDiagEndpointValues& values,
                                            PCUNICODE_STRING endpointName, const GUID& endpoint,
                                            ULONG kinds, ULONG flags, ULONG timeout);  // 5550, 5551
NTSTATUS TavsenWriteEndpointUnregisteredEvent(ULONG processId, PCUNICODE_STRING endpointName,
                                              const GUID& endpoint,
                                              const TavsenDiagEndpointValues& values);  // 5552
NTSTATUS TavsenWriteVerdictCacheInvalidatedEvent(NTSTATUS status, const TavsenDiagProcess& process,
                                                 ULONG kindMask, ULONG generation);  // 5553, 5554
NTSTATUS TavsenWriteInvalidVerdictEvent(const TavsenDiagProcess& process,
                                        const TavsenDiagEndpointValues& values,
                                        const GUID& endpoint, ULONG reply);  // 5555
NTSTATUS TavsenWriteVerdictNotAnsweredEvent(const TavsenDiagProcess& process,
                                            const TavsenDiagEndpointValues& values,
                                            const GUID& endpoint, NTSTATUS status);  // 5557
NTSTATUS TavsenWriteProcessStartBlockedEvent(ULONG requestValue, ULONG processId,
                                             PCUNICODE_STRING imageName, ULONG64 processFlags,
                                             const TavsenDiagProcess& parent,
                                             const TavsenDiagProcess& creator);  // 5600
NTSTATUS TavsenWriteSectionBlockedEvent(ULONG requestorId, PCUNICODE_STRING fileName,
                                        const TavsenDiagSectionValues& section,
                                        PCUNICODE_STRING processImage);  // 5601
NTSTATUS TavsenWriteOpenBlockedEvent(const TavsenDiagOpenValues& open, PCUNICODE_STRING fileName,
                                     const TavsenDiagVolumeValues& volume,
                                     PCUNICODE_STRING processImage);  // 5602
// The command's values: mode, exit status and whether the target was critical (1 or 0).
NTSTATUS TavsenWriteTerminateCommandEvent(NTSTATUS status, const TavsenDiagProcess& caller,
                                          const TavsenDiagProcess& target, ULONG mode,
                                          ULONG exitStatus, ULONG critical);  // 5651, 5652
NTSTATUS TavsenWriteShutdownEvent(const TavsenDiagProcess& process, ULONG64 argument);  // 5750
NTSTATUS TavsenWriteRegistryCallbackFailedEvent(bool registering, NTSTATUS status,
                                                const TavsenDiagProcess& process);  // 5802, 5803
NTSTATUS TavsenWriteDetachRequestEvent(NTSTATUS status, ULONG value1, ULONG value2, ULONG value3,
                                       PCUNICODE_STRING volumeName,
                                       PCUNICODE_STRING processImage);  // 5850, 5851
NTSTATUS TavsenWriteVersionResourceFailedEvent(ULONG processId,
                                               const TavsenDiagImageLoadValues& image,
                                               PCUNICODE_STRING imageName);  // 5900

}  // namespace tavsen
