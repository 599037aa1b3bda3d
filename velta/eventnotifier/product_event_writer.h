// The product events as the features write them: one operation per event of
// the catalogue, each taking the record of its caller. Features reach the
// writer through the agent's GetEventNotifier; the event notifier
// (velta/eventnotifier/event_notifier.h) is the one implementation. No writer
// throws for a failed write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/detail/settings_manager_agent.h"

namespace VELTA::Settings {
// A forward declaration is enough because the records below hold this type only through a
// shared_ptr. Code that creates or reads a result needs the full definition.
struct IocScannerResult;
}

namespace VELTA::BL {

// Declared without its definition for the same reason; the definition is in payload_json.h.
struct SandboxDetects;

// Event 4: a task's state change, fields in the order the task manager fills them.
struct TaskStateChangedRecord {
  // The order of these members is not the order of the event's payload: the test for event 4
  // encodes the user text first and a 64-bit number second. An implementation has to map the
  // members by name.
  std::int64_t local_time = 0;
  std::wstring user_name;
  std::uint32_t reason = 0;
  std::wstring rtid;  // the run's GUID text; also the event's activity id
  std::wstring ptid;
  std::wstring task_name;
  std::uint32_t task_type = 0;
  std::uint32_t task_state = 0;
  // The state before the change, next to the state after it. Both are plain 32-bit numbers, so
  // swapping them compiles and reports the transition backwards.
  std::uint32_t prev_task_state = 0;
  std::uint32_t task_category = 0;
  std::uint64_t settings_version = 0;
};

// Events 9, 32, 33: a quarantined object.
struct QuarantineObjectRecord {
  std::wstring file_name;
  std::uint64_t object_id = 0;
  // Only the success events carry this text; the failure record below has a reason and an error
  // code in its place.
  std::wstring object_uuid;
};

// Events 29, 34, 35, 93: a quarantine action that failed or was skipped.
struct QuarantineFailureRecord {
  std::wstring file_name;
  std::uint64_t object_id = 0;
  // Reason and error code are separate payload values of the same type. Assign them by name, since
  // a swapped pair in a brace list is accepted by the compiler.
  std::uint32_t reason = 0;
  std::uint32_t error_code = 0;
};

// Event 11. The record has two hash texts of the same type, hash and object_hash, which the
// compiler cannot tell apart in a positional initializer.
struct SandboxRequestRecord {
  std::uint32_t session_id = 0;
  std::wstring user_sid;
  std::wstring hash;
  std::wstring object_hash;
};

// Events 13, 15, 16 (16 with the error text).
struct SandboxTaskRecord {
  std::wstring task_id;
  std::wstring hash;
  std::wstring object_name;
  // Event 13 is encoded from three texts, which the other members supply, so its callers can leave
  // this one empty.
  std::wstring error;
};

// Event 14. Besides the texts it carries two larger parts: the OpenIOC bytes, which are copied
// with the record, and the verdict, which is shared.
struct SandboxThreatRecord {
  std::wstring task_id;
  std::wstring hash;
  std::wstring object_name;
  std::vector<std::uint8_t> openioc;  // the OpenIOC document as the sandbox holds it
  // Shared and const, so copying the record copies a pointer and no holder can alter the verdict
  // through it. It is null until the caller sets it, while the payload functions take a reference,
  // so it must be tested before it is dereferenced.
  std::shared_ptr<const SandboxDetects> verdict;
  std::wstring user_name;
};

// Event 19. This is a smaller record than that of event 14: the hash stands alone, with no task
// id, object name or user.
struct SandboxCacheThreatRecord {
  std::wstring hash;
  std::shared_ptr<const SandboxDetects> verdict;
};

// Event 17, written when the local cache is updated for one hash.
struct SandboxCacheRecord {
  std::wstring hash;
  std::wstring object_name;
  std::uint32_t status = 0;
};

// Event 21. The text and the number describe the same error, and the uri is a third, separate
// value.
struct SandboxInternalErrorRecord {
  std::wstring error;
  std::uint32_t code = 0;
  std::wstring uri;
};

// Events 22 and 41.
struct SandboxServerRecord {
  std::wstring uri;
  std::wstring error;
};

// Event 24. Server and client values are both wide texts, so the member names are all that keeps
// the two sides apart.
struct SandboxCertificateRecord {
  std::wstring server_ski;
  std::wstring client_ski;
};

// Event 25. Three 64-bit numbers stand side by side: the size, the limit and the count. A
// positional initializer in another order would compile and report wrong figures.
struct SandboxQueueRecord {
  std::uint64_t queue_size = 0;
  std::uint64_t limit_size = 0;
  std::uint64_t count = 0;
  std::wstring queue_path;
};

// Events 26, 27, 28, 92.
struct RemediationRecord {
  std::wstring file_path;
  std::wstring user_sid;
  // The method that is called decides which of the four events is written; this number is only
  // passed along as data and selects nothing.
  std::uint32_t status = 0;
};

// Event 31. The task members repeat part of the record of event 4, so this event can be understood
// without looking up the task's own event.
struct IocDetectedRecord {
  std::wstring ioc_type;
  std::wstring rtid;
  std::wstring ptid;
  std::wstring task_name;
  std::uint32_t task_type = 0;
  std::uint32_t task_category = 0;
  std::uint64_t settings_version = 0;
  // Null by default. IocScanResultToJson and IocScanResultToBinary both take a reference, so the
  // pointer has to be known to be set before it is dereferenced for them.
  std::shared_ptr<const Settings::IocScannerResult> result;
};

// Events 42-45 and 89; the document events leave out the original file name.
struct PreventionRecord {
  std::uint32_t process_id = 0;
  std::wstring process_image_path;
  std::wstring blocked_file_path;
  std::wstring process_md5;
  std::wstring process_sha256;
  std::wstring user_name;
  std::wstring original_file_name;
};

// Events 46-48, 53, 54, 90 (the error code where the template has one).
struct ObjectRecord {
  std::wstring object_path;
  std::uint32_t error_code = 0;
};

// Events 49, 50, 91.
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t error_code = 0;
};

// Events 51 (with pid and exit code) and 52 (with the error code in `code`).
struct CommandRecord {
  std::uint32_t pid = 0;
  std::wstring executable;
  std::wstring arguments;
  std::wstring working_directory;
  std::uint32_t code = 0;
};

// Events 66-72.
struct PatchRecord {
  std::wstring rtid;
  std::wstring name;
  std::wstring kb_url;
  std::uint32_t error_code = 0;
};

// Events 73, 74, 76, 77, 82.
struct UpdateRecord {
  std::wstring rtid;
  std::wstring source;
  std::uint32_t error_reason = 0;
};

// Event 75. It has its own record because it reports a flag where the other update events have a
// source and an error reason.
struct NothingToUpdateRecord {
  std::wstring rtid;
  bool bases_changed = false;
};

// Events 85-88.
struct OrsaConnectionRecord {
  std::wstring server_address;
  std::uint32_t error_reason = 0;
};

// The quarantine events (9, 29, 32-40, 93): what the quarantine storage and
// the quarantine tasks write.
class QuarantineEventWriter {
 public:
  // Virtual, so an implementation can be destroyed through a pointer to this interface alone,
  // which is all that the quarantine code needs to hold.
  virtual ~QuarantineEventWriter() = default;
  virtual void WriteObjectAddedToQuarantine(const QuarantineObjectRecord& r) = 0;       // 9
  virtual void WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord& r) = 0;   // 29
  virtual void WriteQuarantineObjectRemoved(const QuarantineObjectRecord& r) = 0;       // 32
  virtual void WriteQuarantineObjectRestored(const QuarantineObjectRecord& r) = 0;      // 33
  virtual void WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord& r) = 0;   // 34
  virtual void WriteQuarantineObjectNotRestored(const QuarantineFailureRecord& r) = 0;  // 35
  // Takes no record, so the caller has nothing to supply but the call itself. The same goes for
  // events 37, 38 and 39.
  virtual void WriteMaximumQuarantineSizeExceeded() = 0;                                // 36
  virtual void WriteQuarantineStorageCleared() = 0;                                     // 37
  virtual void WriteQuarantineFreeSpaceThreshold() = 0;                                 // 38
  virtual void WriteQuarantineStorageNotCleared() = 0;                                  // 39
  // 40
  virtual void WriteQuarantineError(std::uint32_t error_code, const std::wstring& backtrace) = 0;
  virtual void WriteQuarantineObjectSkipped(const QuarantineFailureRecord& r) = 0;  // 93
};

// The task-audit events of the remove-file task (46-48, 90).
class TaskAuditEventWriter {
 public:
  // Virtual for the same reason as in QuarantineEventWriter: the tasks can hold the writer through
  // this interface.
  virtual ~TaskAuditEventWriter() = default;
  virtual void WriteObjectRemoved(const ObjectRecord& r) = 0;          // 46
  virtual void WriteObjectNotRemoved(const ObjectRecord& r) = 0;       // 47
  virtual void WriteObjectNeedReboot(const ObjectRecord& r) = 0;       // 48
  virtual void WriteObjectRemovingSkipped(const ObjectRecord& r) = 0;  // 90
  virtual void WriteObjectGet(const ObjectRecord& r) = 0;              // 53
  virtual void WriteObjectGetFailed(const ObjectRecord& r) = 0;        // 54
  // The process and command tasks' events.
  virtual void WriteProcessTerminated(const ProcessRecord& r) = 0;          // 49
  virtual void WriteProcessTerminateFailed(const ProcessRecord& r) = 0;     // 50
  virtual void WriteProcessTerminationSkipped(const ProcessRecord& r) = 0;  // 91
  virtual void WriteCommandExecuted(const CommandRecord& r) = 0;            // 51
  virtual void WriteCommandExecuteFailed(const CommandRecord& r) = 0;       // 52
};

// Joins three interfaces so that one object serves the settings manager, the quarantine code and
// the tasks. The settings manager's five methods are implemented here by forwarding to pure
// virtual ones, so an implementation defines each of these events once and both names end in the
// same write. Pure virtual methods of the bases that are not overridden here remain for the
// implementation.
class ProductEventWriter : public SettingsEventNotifier,
                           public QuarantineEventWriter,
                           public TaskAuditEventWriter {
 public:
  // The settings manager's names for events 3 and 5-8.
  void WriteSettingsChangedEvent(const SettingsChangeRecord& r) override {
    // The record is handed on by reference, unchanged, and the call is dispatched to the
    // implementation.
    WriteSettingsChanged(r);
  }
  void WritePolicyActivatedEvent(const SettingsChangeRecord& r) override {
    WritePolicyActivated(r);
  }
  // The two interfaces word a failure differently: "ActivationFailed" for the settings manager is
  // "NotActivated" here, which is event 6.
  void WritePolicyActivationFailedEvent(const SettingsChangeRecord& r) override {
    WritePolicyNotActivated(r);
  }
  void WritePolicyDeactivatedEvent(const SettingsChangeRecord& r) override {
    WritePolicyDeactivated(r);
  }
  // Likewise maps "DeactivationFailed" to "NotDeactivated", event 8, and not to event 7.
  void WritePolicyDeactivationFailedEvent(const SettingsChangeRecord& r) override {
    WritePolicyNotDeactivated(r);
  }

  // From here on each event is a pure virtual method. Adding one makes every implementation
  // abstract until it defines the new method, so a forgotten event shows up at compile time.
  virtual void WriteProductStarted() = 0;                                          // 1
  virtual void WriteProductStopped() = 0;                                          // 2
  virtual void WriteSettingsChanged(const SettingsChangeRecord& r) = 0;            // 3
  virtual void WriteTaskStateChanged(const TaskStateChangedRecord& r) = 0;         // 4
  virtual void WritePolicyActivated(const SettingsChangeRecord& r) = 0;            // 5
  virtual void WritePolicyNotActivated(const SettingsChangeRecord& r) = 0;         // 6
  virtual void WritePolicyDeactivated(const SettingsChangeRecord& r) = 0;          // 7
  virtual void WritePolicyNotDeactivated(const SettingsChangeRecord& r) = 0;       // 8
  virtual void WriteSandboxRequest(const SandboxRequestRecord& r) = 0;             // 11
  // Both arguments are wide strings, the hash first; a call with the two swapped still compiles.
  virtual void WriteSandboxSubmitTaskFailed(const std::wstring& hash,
                                            const std::wstring& backtrace) = 0;     // 12
  // The spelling is part of the interface. An override has to repeat it exactly, and callers use
  // it as it stands.
  virtual void WriteSandboxSubmitTaskSuccedeed(const SandboxTaskRecord& r) = 0;     // 13
  virtual void WriteSandboxResultThreatDetected(const SandboxThreatRecord& r) = 0;  // 14
  virtual void WriteSandboxResultClean(const SandboxTaskRecord& r) = 0;             // 15
  virtual void WriteSandboxResultError(const SandboxTaskRecord& r) = 0;             // 16
  virtual void WriteSandboxLocalCacheUpdated(const SandboxCacheRecord& r) = 0;      // 17
  virtual void WriteSandboxLocalPurged() = 0;                                       // 18
  // Event 19, the cached counterpart of event 14.
  virtual void WriteSandboxResultThreatDetectedByCache(const SandboxCacheThreatRecord& r) = 0;
  virtual void WriteSandboxResultCleanByCache(const std::wstring& hash) = 0;            // 20
  virtual void WriteSandboxInternalError(const SandboxInternalErrorRecord& r) = 0;      // 21
  virtual void WriteSandboxNodeUnavailable(const SandboxServerRecord& r) = 0;           // 22
  virtual void WriteSandboxWrongCertificate(const SandboxCertificateRecord& r) = 0;     // 24
  virtual void WriteSandboxQueueSizeExceeded(const SandboxQueueRecord& r) = 0;          // 25
  virtual void WriteRemediationQuarantinedFile(const RemediationRecord& r) = 0;         // 26
  virtual void WriteRemediationQuarantineFileFailed(const RemediationRecord& r) = 0;    // 27
  virtual void WriteRemediationNeedReboot(const RemediationRecord& r) = 0;              // 28
  virtual void WriteRemediationNeedScanCriticalAreas() = 0;                             // 30
  virtual void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& r) = 0;     // 31
  virtual void WriteSandboxSaturationError(const SandboxServerRecord& r) = 0;            // 41
  virtual void WritePreventionApplicationLock(const PreventionRecord& r) = 0;            // 42
  virtual void WritePreventionApplicationLockAudit(const PreventionRecord& r) = 0;       // 43
  virtual void WritePreventionDocumentLock(const PreventionRecord& r) = 0;               // 44
  virtual void WritePreventionDocumentLockAudit(const PreventionRecord& r) = 0;          // 45
  // The one writer here that takes narrow text. Event 65 has an AnsiString field, so the UTF-8
  // bytes can go into the payload without widening.
  virtual void WriteKillChainGenerated(const std::string& utf8_id) = 0;                  // 65
  virtual void WritePatchApplied(const PatchRecord& r) = 0;                              // 66
  virtual void WritePatchRecalled(const PatchRecord& r) = 0;                             // 67
  virtual void WritePatchMustBeRecalled(const PatchRecord& r) = 0;                       // 68
  virtual void WritePatchesNotApplied(const PatchRecord& r) = 0;                         // 69
  virtual void WritePatchesNotRecalled(const PatchRecord& r) = 0;                        // 70
  virtual void WriteNewPatchAvailable(const PatchRecord& r) = 0;                         // 71
  virtual void WriteCriticalPatchAvailable(const PatchRecord& r) = 0;                    // 72
  virtual void WriteSourceSelected(const UpdateRecord& r) = 0;                           // 73
  virtual void WriteNotConnectedToSource(const UpdateRecord& r) = 0;                     // 74
  virtual void WriteNothingToUpdate(const NothingToUpdateRecord& r) = 0;                 // 75
  virtual void WriteModuleDownloaded(const UpdateRecord& r) = 0;                         // 76
  virtual void WriteModuleNotDownloaded(const UpdateRecord& r) = 0;                      // 77
  virtual void WriteUpdateError(const UpdateRecord& r) = 0;                              // 82
  virtual void WriteOSRebootRequiredToCompleteUpdate() = 0;                              // 83
  virtual void WriteOrsaServerConnectionUnavailable(const OrsaConnectionRecord& r) = 0;  // 85
  virtual void WriteOrsaServerConnectionEstablished(const OrsaConnectionRecord& r) = 0;  // 86
  virtual void WriteOrsaServerInvalidCertificate(const OrsaConnectionRecord& r) = 0;     // 87
  virtual void WriteOrsaClientInvalidCertificate(const OrsaConnectionRecord& r) = 0;     // 88
  // Takes the same record as events 42 to 45, although its number lies far from theirs.
  virtual void WritePreventionSkipObject(const PreventionRecord& r) = 0;                 // 89
  virtual void WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) = 0;    // 92
};

}  // namespace VELTA::BL
