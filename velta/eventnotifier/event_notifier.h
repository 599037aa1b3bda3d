// The event notifier: owner of the product provider "Lumetrica-Security-Velta"
// and of the product real-time session the other deliverables follow, and the
// writer of every product event (ETW, and the classic event log on systems
// before Windows 6). The agent makes it first and releases it last.
//
// Registration state is process-wide: the enable callbacks run on the ETW
// callback thread and the writers on every feature's threads, so the enable
// bits, level and masks are relaxed atomics (a plain data race would be
// undefined behaviour in C++).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/etw/etw.h"
#include "velta/eventnotifier/event_catalogue.h"
#include "velta/eventnotifier/payload.h"
#include "velta/eventnotifier/product_event_writer.h"

namespace etw {
class tracer;
}

namespace VELTA::BL {

class EventNotifier : public ProductEventWriter {
 public:
  using EnableBits = std::array<std::uint32_t, product_events::kEnableWordCount>;

  // The start sequence: the session tracer, the event-log switch, foreign
  // providers, the stale session, the access lists, the registration and the
  // session. Failures are logged; the notifier works on without what failed.
  EventNotifier();
  ~EventNotifier() override;
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Stops the session and unregisters: 0, or 574 when either step faulted.
  ULONG Unregister();

  // Start steps on their own.
  static void TerminateForeignProviders();
  static void SetProviderSecurity();

  // The process-wide registration state the writers read.
  static REGHANDLE RegistrationHandle();
  static bool ClassicMode();
  static EnableBits CurrentEnableBits();
  static bool IsEventEnabled(USHORT id);
  // The level the last enable callback left.
  static UCHAR EnableLevel();
  static bool ProductStarted();
  bool EventLogSwitch() const { return event_log_; }
  bool SessionRunning() const;

  // The enable callbacks of the manifest ("callback v2") and classic
  // ("callback v1") registrations.
  static void ControlCallback(LPCGUID source, ULONG control_code, UCHAR level, ULONGLONG any,
                              ULONGLONG all, EVENT_FILTER_DESCRIPTOR* filter, PVOID context);
  static ULONG ControlCallbackClassic(WMIDPREQUESTCODE request, PVOID context, ULONG* size,
                                      PVOID buffer);

  // ProductEventWriter
  void WriteProductStarted() override;
  void WriteProductStopped() override;
  void WriteSettingsChanged(const SettingsChangeRecord& r) override;
  void WriteTaskStateChanged(const TaskStateChangedRecord& r) override;
  void WritePolicyActivated(const SettingsChangeRecord& r) override;
  void WritePolicyNotActivated(const SettingsChangeRecord& r) override;
  void WritePolicyDeactivated(const SettingsChangeRecord& r) override;
  void WritePolicyNotDeactivated(const SettingsChangeRecord& r) override;
  void WriteObjectAddedToQuarantine(const QuarantineObjectRecord& r) override;
  void WriteSandboxRequest(const SandboxRequestRecord& r) override;
  void WriteSandboxSubmitTaskFailed(const std::wstring& hash,
                                    const std::wstring& backtrace) override;
  void WriteSandboxSubmitTaskSuccedeed(const SandboxTaskRecord& r) override;
  void WriteSandboxResultThreatDetected(const SandboxThreatRecord& r) override;
  void WriteSandboxResultClean(const SandboxTaskRecord& r) override;
  void WriteSandboxResultError(const SandboxTaskRecord& r) override;
  void WriteSandboxLocalCacheUpdated(const SandboxCacheRecord& r) override;
  void WriteSandboxLocalPurged() override;
  void WriteSandboxResultThreatDetectedByCache(const SandboxCacheThreatRecord& r) override;
  void WriteSandboxResultCleanByCache(const std::wstring& hash) override;
  void WriteSandboxInternalError(const SandboxInternalErrorRecord& r) override;
  void WriteSandboxNodeUnavailable(const SandboxServerRecord& r) override;
  void WriteSandboxWrongCertificate(const SandboxCertificateRecord& r) override;
  void WriteSandboxQueueSizeExceeded(const SandboxQueueRecord& r) override;
  void WriteRemediationQuarantinedFile(const RemediationRecord& r) override;
  void WriteRemediationQuarantineFileFailed(const RemediationRecord& r) override;
  void WriteRemediationNeedReboot(const RemediationRecord& r) override;
  void WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord& r) override;
  void WriteRemediationNeedScanCriticalAreas() override;
  void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& r) override;
  void WriteQuarantineObjectRemoved(const QuarantineObjectRecord& r) override;
  void WriteQuarantineObjectRestored(const QuarantineObjectRecord& r) override;
  void WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord& r) override;
  void WriteQuarantineObjectNotRestored(const QuarantineFailureRecord& r) override;
  void WriteMaximumQuarantineSizeExceeded() override;
  void WriteQuarantineStorageCleared() override;
  void WriteQuarantineFreeSpaceThreshold() override;
  void WriteQuarantineStorageNotCleared() override;
  void WriteQuarantineError(std::uint32_t error_code, const std::wstring& backtrace) override;
  void WriteSandboxSaturationError(const SandboxServerRecord& r) override;
  void WritePreventionApplicationLock(const PreventionRecord& r) override;
  void WritePreventionApplicationLockAudit(const PreventionRecord& r) override;
  void WritePreventionDocumentLock(const PreventionRecord& r) override;
  void WritePreventionDocumentLockAudit(const PreventionRecord& r) override;
  void WriteObjectRemoved(const ObjectRecord& r) override;
  void WriteObjectNotRemoved(const ObjectRecord& r) override;
  void WriteObjectNeedReboot(const ObjectRecord& r) override;
  void WriteProcessTerminated(const ProcessRecord& r) override;
  void WriteProcessTerminateFailed(const ProcessRecord& r) override;
  void WriteCommandExecuted(const CommandRecord& r) override;
  void WriteCommandExecuteFailed(const CommandRecord& r) override;
  void WriteObjectGet(const ObjectRecord& r) override;
  void WriteObjectGetFailed(const ObjectRecord& r) override;
  void WriteKillChainGenerated(const std::string& utf8_id) override;
  void WritePatchApplied(const PatchRecord& r) override;
  void WritePatchRecalled(const PatchRecord& r) override;
  void WritePatchMustBeRecalled(const PatchRecord& r) override;
  void WritePatchesNotApplied(const PatchRecord& r) override;
  void WritePatchesNotRecalled(const PatchRecord& r) override;
  void WriteNewPatchAvailable(const PatchRecord& r) override;
  void WriteCriticalPatchAvailable(const PatchRecord& r) override;
  void WriteSourceSelected(const UpdateRecord& r) override;
  void WriteNotConnectedToSource(const UpdateRecord& r) override;
  void WriteNothingToUpdate(const NothingToUpdateRecord& r) override;
  void WriteModuleDownloaded(const UpdateRecord& r) override;
  void WriteModuleNotDownloaded(const UpdateRecord& r) override;
  void WriteUpdateError(const UpdateRecord& r) override;
  void WriteOSRebootRequiredToCompleteUpdate() override;
  void WriteOrsaServerConnectionUnavailable(const OrsaConnectionRecord& r) override;
  void WriteOrsaServerConnectionEstablished(const OrsaConnectionRecord& r) override;
  void WriteOrsaServerInvalidCertificate(const OrsaConnectionRecord& r) override;
  void WriteOrsaClientInvalidCertificate(const OrsaConnectionRecord& r) override;
  void WritePreventionSkipObject(const PreventionRecord& r) override;
  void WriteObjectRemovingSkipped(const ObjectRecord& r) override;
  void WriteProcessTerminationSkipped(const ProcessRecord& r) override;
  void WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) override;
  void WriteQuarantineObjectSkipped(const QuarantineFailureRecord& r) override;

  // The parts of a write that do not depend on the event's fields, shared by
  // the writers and the capture answer. The registration handle when event
  // id's enable bit is on, 0 otherwise:
  static REGHANDLE EnabledHandle(USHORT id);
  // hands an encoded event to the event API under `activity` (null: the
  // thread's), or to the classic session under the thread's;
  static void WriteEncoded(const product_events::EventRow& row, REGHANDLE handle,
                           product_events::EncodedEvent& encoded, const GUID* activity);
  // gives a run id's activity id (null when it names none; valid until the
  // thread's next call), in classic mode as the thread's too; and sets the
  // thread's back to null.
  static const GUID* BeginActivity(const std::wstring& rtid);
  static void EndActivity();

  // Tests only: forget the once-per-process classic-mode decision, so a test
  // that changes the OS identity sees it decided again.
  static void ResetClassicModeForTesting();

 private:
  // Writes event kId: activity id from rtid, ETW when the enable bit is on,
  // the event-log copy when the switch is on, the activity id back to null.
  // Defined beside the writers, its only callers.
  template <USHORT kId, std::size_t N>
  void Write(const std::array<product_events::Field, N>& fields,
             const std::wstring* rtid = nullptr);
  template <USHORT kId>
  void Write() {
    Write<kId>(std::array<product_events::Field, 0>{});
  }
  void ReportToEventLog(const product_events::EventRow& row, const product_events::Field* fields,
                        std::size_t count) const;
  static void ProductStartedFlag(bool on);
  void Register();
  void OpenSession();
  void StopSession();

  std::unique_ptr<etw::tracer> tracer_;
  bool event_log_ = false;
};

}  // namespace VELTA::BL
