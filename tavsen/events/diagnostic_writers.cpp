// The diagnostic events the other parts of the driver raise: each collects
// its fields in order and hands them to TavsenWriteDiagnosticEvent, which
// tests the event's enable bit first.
#include "tavsen/events/diagnostic_events.h"

namespace tavsen {
namespace {

namespace cls = diagnostic_class;

constexpr NTSTATUS kFltDeletingObject = static_cast<NTSTATUS>(0xC01C000Bu);
constexpr NTSTATUS kFltInstanceAltitudeCollision = static_cast<NTSTATUS>(0xC01C0015u);
constexpr NTSTATUS kFltDoNotDetach = static_cast<NTSTATUS>(0xC01C0010u);

// The fields of one event; every value stays the caller's for the call.
class Fields {
 public:
  template <class T>
  Fields& Value(const T& value) {
    Add(&value, sizeof(T));
    return *this;
  }
  // A counted string: u16 character count, then the characters.
  Fields& Text(PCUNICODE_STRING text) {
    USHORT& count = counts_[texts_++];
    count = text && text->Buffer ? text->Length / 2 : 0;
    Add(&count, sizeof(count));
    Add(count ? text->Buffer : nullptr, count * 2u);
    return *this;
  }
  Fields& Process(const TavsenDiagProcess& process) {
    return Value(process.processId).Text(process.name);
  }
  NTSTATUS Write(const GUID& eventClass, UCHAR level, ULONG bit = 0) {
    if (overflow_) return STATUS_INVALID_PARAMETER;
    return TavsenWriteDiagnosticEvent(
        &eventClass, level, bit ? bit : TavsenDiagnosticBitOfLevel(level), fields_, count_);
  }

 private:
  void Add(const void* data, ULONG length) {
    if (count_ == kMaxDiagnosticFields) {
      overflow_ = true;
      return;
    }
    fields_[count_++] = {data, length};
  }
  TavsenEventField fields_[kMaxDiagnosticFields];
  ULONG count_ = 0;
  USHORT counts_[kMaxDiagnosticFields] = {};
  ULONG texts_ = 0;
  bool overflow_ = false;
};

}  // namespace

bool TavsenDiagIsDeletingStatus(NTSTATUS status) {
  return status == kFltDeletingObject || status == kFltInstanceAltitudeCollision;
}

NTSTATUS TavsenWriteUnloadBeginEvent(PCUNICODE_STRING driverVersion,
                                     const TavsenDiagImageValues& image, ULONG driverState,
                                     ULONG initStage, ULONG unloadFlags, ULONG64 argument) {
  return Fields()
      .Text(driverVersion)
      .Value(image)
      .Value(driverState)
      .Value(initStage)
      .Value(unloadFlags)
      .Value(argument)
      .Write(cls::kUnload, kDiagInformation);
}

NTSTATUS TavsenWriteUnloadStepEvent(ULONG64 imageValue, ULONG value, ULONG64 argument,
                                    ULONG argument2) {
  return Fields()
      .Value(imageValue)
      .Value(value)
      .Value(argument)
      .Value(argument2)
      .Write(cls::kUnload, kDiagInformation);
}

NTSTATUS TavsenWriteUnloadDecisionEvent(ULONG reason, ULONG clients, ULONG unloadFlags) {
  // A warning gated by the informational bit.
  return Fields()
      .Value(reason)
      .Value(clients)
      .Value(unloadFlags)
      .Write(cls::kUnload, kDiagWarning, 0x1);
}

NTSTATUS TavsenWriteServiceTypeCheckEvent(NTSTATUS status, ULONG reason, ULONG unloadFlags,
                                          PCUNICODE_STRING path) {
  return Fields()
      .Value(status)
      .Value(reason)
      .Value(unloadFlags)
      .Text(path)
      .Write(cls::kUnload, kDiagCritical);
}

NTSTATUS TavsenWriteInstanceSetupEvent(const TavsenDiagVolumeValues& volume,
                                       PCUNICODE_STRING volumeName, ULONG64 value) {
  return Fields()
      .Value(volume)
      .Text(volumeName)
      .Value(value)
      .Write(cls::kInstanceSetup, kDiagInformation);
}

NTSTATUS TavsenWriteInstanceSetupFailedEvent(const TavsenDiagVolumeValues& instance,
                                             NTSTATUS status, ULONG location,
                                             PCUNICODE_STRING volumeName, ULONG64 value) {
  return Fields()
      .Value(instance)
      .Value(status)
      .Value(location)
      .Text(volumeName)
      .Value(value)
      .Write(cls::kInstanceSetup, kDiagError);
}

NTSTATUS TavsenWriteJournalInactiveEvent(ULONG64 instanceValue, ULONG value1, ULONG value2,
                                         PCUNICODE_STRING volumeName) {
  return Fields()
      .Value(instanceValue)
      .Value(value1)
      .Value(value2)
      .Text(volumeName)
      .Write(cls::kInstanceSetup, kDiagWarning);
}

NTSTATUS TavsenWriteLateStageWarningEvent(PCUNICODE_STRING name, ULONG value1, ULONG value2,
                                          ULONG64 value3, ULONG argument) {
  return Fields().Text(name).Value(value1).Value(value2).Value(value3).Value(argument).Write(
      cls::kInstanceSetup, kDiagWarning);
}

NTSTATUS TavsenWriteEnumerationEntryFailedEvent(NTSTATUS status, ULONG failurePoint,
                                                ULONG processId,
                                                const TavsenDiagRecordValues& record,
                                                PCUNICODE_STRING imageName) {
  return Fields()
      .Value(status)
      .Value(failurePoint)
      .Value(processId)
      .Value(record)
      .Text(imageName)
      .Write(cls::kProcessEnumeration,
             TavsenDiagIsDeletingStatus(status) ? kDiagWarning : kDiagError);
}

NTSTATUS TavsenWriteEnumerationTerminatingEvent(ULONG processId, ULONG recordFlags,
                                                ULONG64 processUniqueId,
                                                PCUNICODE_STRING imageName) {
  return Fields()
      .Value(processId)
      .Value(recordFlags)
      .Value(processUniqueId)
      .Text(imageName)
      .Write(cls::kProcessEnumeration, kDiagWarning);
}

NTSTATUS TavsenWriteEnumerationEndEvent(NTSTATUS status, ULONG location, ULONG processCount,
                                        ULONG failures, ULONG elapsedMicroseconds) {
  if (NT_SUCCESS(status)) {
    return Fields()
        .Value(processCount)
        .Value(failures)
        .Value(elapsedMicroseconds)
        .Write(cls::kProcessEnumeration, kDiagInformation);
  }
  return Fields()
      .Value(status)
      .Value(location)
      .Value(processCount)
      .Value(failures)
      .Value(elapsedMicroseconds)
      .Write(cls::kProcessEnumeration, kDiagError);
}

namespace {
NTSTATUS WriteRoadFailure(const GUID& eventClass, NTSTATUS status, ULONG location, ULONG argument,
                          ULONG recordFlags, ULONG processId, ULONG64 processUniqueId,
                          PCUNICODE_STRING imageName) {
  return Fields()
      .Value(status)
      .Value(location)
      .Value(argument)
      .Value(recordFlags)
      .Value(processId)
      .Value(processUniqueId)
      .Text(imageName)
      .Write(eventClass, TavsenDiagIsDeletingStatus(status) ? kDiagWarning : kDiagError);
}
}  // namespace

NTSTATUS TavsenWriteProcessStartFailedEvent(NTSTATUS status, ULONG location, ULONG argument,
                                            ULONG recordFlags, ULONG processId,
                                            ULONG64 processUniqueId, PCUNICODE_STRING imageName) {
  return WriteRoadFailure(cls::kProcessStart, status, location, argument, recordFlags, processId,
                          processUniqueId, imageName);
}

NTSTATUS TavsenWriteImageLoadFailedEvent(NTSTATUS status, ULONG location, ULONG argument,
                                         ULONG recordFlags, ULONG processId,
                                         ULONG64 processUniqueId, PCUNICODE_STRING imageName) {
  return WriteRoadFailure(cls::kImageLoad, status, location, argument, recordFlags, processId,
                          processUniqueId, imageName);
}

NTSTATUS TavsenWriteRemoteThreadFailedEvent(NTSTATUS status, ULONG location, ULONG creatorId,
                                            ULONG targetId, ULONG threadId) {
  return Fields()
      .Value(status)
      .Value(location)
      .Value(creatorId)
      .Value(targetId)
      .Value(threadId)
      .Write(cls::kRemoteThread, kDiagError);
}

NTSTATUS TavsenWriteTokenChangeFailedEvent(NTSTATUS status, ULONG location, ULONG processId,
                                           PCUNICODE_STRING imageName) {
  return Fields().Value(status).Value(location).Value(processId).Text(imageName).Write(
      cls::kTokenChange, kDiagError);
}

NTSTATUS TavsenWriteFileOperationFailedEvent(bool flaggedOperation, NTSTATUS status,
                                             ULONG failurePoint, UCHAR majorFunction,
                                             ULONG requestorId, PCUNICODE_STRING requestorImage,
                                             PCUNICODE_STRING fileName, ULONG operationFlags) {
  return Fields()
      .Value(status)
      .Value(failurePoint)
      .Value(majorFunction)
      .Value(requestorId)
      .Text(requestorImage)
      .Text(fileName)
      .Value(operationFlags)
      .Write(cls::kFileOperations, flaggedOperation ? kDiagWarning : kDiagError);
}

NTSTATUS TavsenWriteClientConnectEvent(NTSTATUS status, const TavsenDiagProcess& process,
                                       ULONG value) {
  if (NT_SUCCESS(status)) {
    return Fields()
        .Value(process.processId)
        .Value(value)
        .Text(process.name)
        .Write(cls::kCommandPortClients, kDiagInformation);
  }
  return Fields()
      .Value(status)
      .Value(process.processId)
      .Value(value)
      .Text(process.name)
      .Write(cls::kCommandPortClients, kDiagError);
}

NTSTATUS TavsenWriteClientDisconnectEvent(ULONG clientValue, const TavsenDiagProcess& process) {
  return Fields()
      .Value(clientValue)
      .Process(process)
      .Write(cls::kCommandPortClients, kDiagInformation);
}

NTSTATUS TavsenWriteEndpointRegisteredEvent(NTSTATUS status, const TavsenDiagEndpointValues& values,
                                            PCUNICODE_STRING endpointName, const GUID& endpoint,
                                            ULONG kinds, ULONG flags, ULONG timeout) {
  Fields fields;
  if (!NT_SUCCESS(status)) fields.Value(status);
  fields.Value(values).Text(endpointName).Value(endpoint).Value(kinds).Value(flags).Value(timeout);
  return fields.Write(cls::kServiceEndpoints, NT_SUCCESS(status) ? kDiagInformation : kDiagError);
}

NTSTATUS TavsenWriteEndpointUnregisteredEvent(ULONG processId, PCUNICODE_STRING endpointName,
                                              const GUID& endpoint,
                                              const TavsenDiagEndpointValues& values) {
  return Fields()
      .Value(processId)
      .Text(endpointName)
      .Value(endpoint)
      .Value(values)
      .Write(cls::kServiceEndpoints, kDiagInformation);
}

NTSTATUS TavsenWriteVerdictCacheInvalidatedEvent(NTSTATUS status, const TavsenDiagProcess& process,
                                                 ULONG kindMask, ULONG generation) {
  Fields fields;
  if (!NT_SUCCESS(status)) fields.Value(status);
  fields.Value(process.processId).Value(kindMask).Value(generation).Text(process.name);
  return fields.Write(cls::kServiceEndpoints, NT_SUCCESS(status) ? kDiagInformation : kDiagError);
}

NTSTATUS TavsenWriteInvalidVerdictEvent(const TavsenDiagProcess& process,
                                        const TavsenDiagEndpointValues& values,
                                        const GUID& endpoint, ULONG reply) {
  return Fields().Process(process).Value(values).Value(endpoint).Value(reply).Write(
      cls::kServiceEndpoints, kDiagError);
}

NTSTATUS TavsenWriteVerdictNotAnsweredEvent(const TavsenDiagProcess& process,
                                            const TavsenDiagEndpointValues& values,
                                            const GUID& endpoint, NTSTATUS status) {
  return Fields().Process(process).Value(values).Value(endpoint).Value(status).Write(
      cls::kServiceEndpoints, kDiagWarning);
}

NTSTATUS TavsenWriteProcessStartBlockedEvent(ULONG requestValue, ULONG processId,
                                             PCUNICODE_STRING imageName, ULONG64 processFlags,
                                             const TavsenDiagProcess& parent,
                                             const TavsenDiagProcess& creator) {
  return Fields()
      .Value(requestValue)
      .Value(processId)
      .Text(imageName)
      .Value(processFlags)
      .Process(parent)
      .Process(creator)
      .Write(cls::kBlockedOperations, kDiagWarning);
}

NTSTATUS TavsenWriteSectionBlockedEvent(ULONG requestorId, PCUNICODE_STRING fileName,
                                        const TavsenDiagSectionValues& section,
                                        PCUNICODE_STRING processImage) {
  return Fields()
      .Value(requestorId)
      .Text(fileName)
      .Value(section)
      .Text(processImage)
      .Write(cls::kBlockedOperations, kDiagWarning);
}

NTSTATUS TavsenWriteOpenBlockedEvent(const TavsenDiagOpenValues& open, PCUNICODE_STRING fileName,
                                     const TavsenDiagVolumeValues& volume,
                                     PCUNICODE_STRING processImage) {
  return Fields()
      .Value(open)
      .Text(fileName)
      .Value(volume)
      .Text(processImage)
      .Write(cls::kBlockedOperations, kDiagWarning);
}

NTSTATUS TavsenWriteTerminateCommandEvent(NTSTATUS status, const TavsenDiagProcess& caller,
                                          const TavsenDiagProcess& target, ULONG mode,
                                          ULONG exitStatus, ULONG critical) {
  Fields fields;
  if (!NT_SUCCESS(status)) fields.Value(status);
  fields.Process(caller).Process(target).Value(mode).Value(exitStatus).Value(critical);
  return fields.Write(cls::kTerminateCommand, NT_SUCCESS(status) ? kDiagInformation : kDiagWarning);
}

NTSTATUS TavsenWriteShutdownEvent(const TavsenDiagProcess& process, ULONG64 argument) {
  return Fields().Process(process).Value(argument).Write(cls::kShutdown, kDiagInformation);
}

NTSTATUS TavsenWriteRegistryCallbackFailedEvent(bool, NTSTATUS status,
                                                const TavsenDiagProcess& process) {
  // 5802 (registering) and 5803 (unregistering) share class, level and fields.
  return Fields().Value(status).Process(process).Write(cls::kRegistryCallback, kDiagCritical);
}

NTSTATUS TavsenWriteDetachRequestEvent(NTSTATUS status, ULONG value1, ULONG value2, ULONG value3,
                                       PCUNICODE_STRING volumeName, PCUNICODE_STRING processImage) {
  Fields fields;
  if (!NT_SUCCESS(status)) fields.Value(status);
  fields.Value(value1).Value(value2).Value(value3).Text(volumeName).Text(processImage);
  const UCHAR level = NT_SUCCESS(status)          ? kDiagInformation
                      : status == kFltDoNotDetach ? kDiagWarning
                                                  : kDiagError;
  return fields.Write(cls::kInstanceDetach, level);
}

NTSTATUS TavsenWriteVersionResourceFailedEvent(ULONG processId,
                                               const TavsenDiagImageLoadValues& image,
                                               PCUNICODE_STRING imageName) {
  return Fields().Value(processId).Value(image).Text(imageName).Write(cls::kVersionResource,
                                                                      kDiagWarning);
}

}  // namespace tavsen
