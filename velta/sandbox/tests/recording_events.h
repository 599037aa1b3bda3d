// Test support: a product-event writer that keeps the sandbox's events as
// "id|field|field" lines and drops every other event.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "velta/eventnotifier/payload_json.h"
#include "velta/eventnotifier/product_event_writer.h"

namespace sandbox_testing {

using namespace VELTA::BL;  // NOLINT: the writer's record types

class RecordingEvents final : public ProductEventWriter {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }
  // The lines that start with "<id>|" (or are "<id>").
  std::vector<std::string> Of(const std::string& id) {
    std::vector<std::string> found;
    for (const auto& line : Lines())
      if (line == id || line.rfind(id + "|", 0) == 0) found.push_back(line);
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
  }
  std::string LastOpenioc() {
    std::lock_guard<std::mutex> guard(mutex);
    return openioc;
  }

  void WriteSandboxRequest(const SandboxRequestRecord& r) override {
    Add("11|" + std::to_string(r.session_id) + "|" + N(r.user_sid) + "|" + N(r.hash) + "|" +
        N(r.object_hash));
  }
  void WriteSandboxSubmitTaskFailed(const std::wstring& hash, const std::wstring& text) override {
    Add("12|" + N(hash) + "|" + N(text));
  }
  void WriteSandboxSubmitTaskSuccedeed(const SandboxTaskRecord& r) override { Task("13", r); }
  void WriteSandboxResultThreatDetected(const SandboxThreatRecord& r) override {
    Add("14|" + N(r.task_id) + "|" + N(r.hash) + "|" + N(r.object_name) + "|" + N(r.user_name));
    std::lock_guard<std::mutex> guard(mutex);
    openioc = std::string(r.openioc.begin(), r.openioc.end());
  }
  void WriteSandboxResultClean(const SandboxTaskRecord& r) override { Task("15", r); }
  void WriteSandboxResultError(const SandboxTaskRecord& r) override { Task("16", r); }
  void WriteSandboxLocalCacheUpdated(const SandboxCacheRecord& r) override {
    Add("17|" + N(r.hash) + "|" + N(r.object_name) + "|" + std::to_string(r.status));
  }
  void WriteSandboxLocalPurged() override { Add("18"); }
  void WriteSandboxResultThreatDetectedByCache(const SandboxCacheThreatRecord& r) override {
    Add("19|" + N(r.hash) + "|" + std::to_string(r.verdict ? r.verdict->Decision.size() : 0));
  }
  void WriteSandboxResultCleanByCache(const std::wstring& hash) override { Add("20|" + N(hash)); }
  void WriteSandboxInternalError(const SandboxInternalErrorRecord& r) override {
    Add("21|" + std::to_string(r.code) + "|" + N(r.error));
  }
  void WriteSandboxNodeUnavailable(const SandboxServerRecord& r) override {
    Add("22|" + N(r.uri) + "|" + N(r.error));
  }
  void WriteSandboxWrongCertificate(const SandboxCertificateRecord& r) override {
    Add("24|" + N(r.server_ski) + "|" + N(r.client_ski));
  }
  void WriteSandboxQueueSizeExceeded(const SandboxQueueRecord& r) override {
    Add("25|" + std::to_string(r.queue_size) + "|" + std::to_string(r.limit_size) + "|" +
        std::to_string(r.count) + "|" + N(r.queue_path));
  }
  void WriteSandboxSaturationError(const SandboxServerRecord& r) override {
    Add("41|" + N(r.uri) + "|" + N(r.error));
  }
  void WriteProductStarted() override {}
  void WriteProductStopped() override {}
  void WriteSettingsChanged(const SettingsChangeRecord&) override {}
  void WriteTaskStateChanged(const TaskStateChangedRecord&) override {}
  void WritePolicyActivated(const SettingsChangeRecord&) override {}
  void WritePolicyNotActivated(const SettingsChangeRecord&) override {}
  void WritePolicyDeactivated(const SettingsChangeRecord&) override {}
  void WritePolicyNotDeactivated(const SettingsChangeRecord&) override {}
  void WriteRemediationQuarantinedFile(const RemediationRecord&) override {}
  void WriteRemediationQuarantineFileFailed(const RemediationRecord&) override {}
  void WriteRemediationNeedReboot(const RemediationRecord&) override {}
  void WriteRemediationNeedScanCriticalAreas() override {}
  void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord&) override {}
  void WritePreventionApplicationLock(const PreventionRecord&) override {}
  void WritePreventionApplicationLockAudit(const PreventionRecord&) override {}
  void WritePreventionDocumentLock(const PreventionRecord&) override {}
  void WritePreventionDocumentLockAudit(const PreventionRecord&) override {}
  void WriteKillChainGenerated(const std::string&) override {}
  void WritePatchApplied(const PatchRecord&) override {}
  void WritePatchRecalled(const PatchRecord&) override {}
  void WritePatchMustBeRecalled(const PatchRecord&) override {}
  void WritePatchesNotApplied(const PatchRecord&) override {}
  void WritePatchesNotRecalled(const PatchRecord&) override {}
  void WriteNewPatchAvailable(const PatchRecord&) override {}
  void WriteCriticalPatchAvailable(const PatchRecord&) override {}
  void WriteSourceSelected(const UpdateRecord&) override {}
  void WriteNotConnectedToSource(const UpdateRecord&) override {}
  void WriteNothingToUpdate(const NothingToUpdateRecord&) override {}
  void WriteModuleDownloaded(const UpdateRecord&) override {}
  void WriteModuleNotDownloaded(const UpdateRecord&) override {}
  void WriteUpdateError(const UpdateRecord&) override {}
  void WriteOSRebootRequiredToCompleteUpdate() override {}
  void WriteOrsaServerConnectionUnavailable(const OrsaConnectionRecord&) override {}
  void WriteOrsaServerConnectionEstablished(const OrsaConnectionRecord&) override {}
  void WriteOrsaServerInvalidCertificate(const OrsaConnectionRecord&) override {}
  void WriteOrsaClientInvalidCertificate(const OrsaConnectionRecord&) override {}
  void WritePreventionSkipObject(const PreventionRecord&) override {}
  void WriteRemediationQuarantineFileSkipped(const RemediationRecord&) override {}

  void WriteObjectAddedToQuarantine(const QuarantineObjectRecord&) override {}
  void WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord&) override {}
  void WriteQuarantineObjectRemoved(const QuarantineObjectRecord&) override {}
  void WriteQuarantineObjectRestored(const QuarantineObjectRecord&) override {}
  void WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord&) override {}
  void WriteQuarantineObjectNotRestored(const QuarantineFailureRecord&) override {}
  void WriteMaximumQuarantineSizeExceeded() override {}
  void WriteQuarantineStorageCleared() override {}
  void WriteQuarantineFreeSpaceThreshold() override {}
  void WriteQuarantineStorageNotCleared() override {}
  void WriteQuarantineError(std::uint32_t, const std::wstring&) override {}
  void WriteQuarantineObjectSkipped(const QuarantineFailureRecord&) override {}
  void WriteObjectRemoved(const ObjectRecord&) override {}
  void WriteObjectNotRemoved(const ObjectRecord&) override {}
  void WriteObjectNeedReboot(const ObjectRecord&) override {}
  void WriteObjectRemovingSkipped(const ObjectRecord&) override {}
  void WriteObjectGet(const ObjectRecord&) override {}
  void WriteObjectGetFailed(const ObjectRecord&) override {}
  void WriteProcessTerminated(const ProcessRecord&) override {}
  void WriteProcessTerminateFailed(const ProcessRecord&) override {}
  void WriteProcessTerminationSkipped(const ProcessRecord&) override {}
  void WriteCommandExecuted(const CommandRecord&) override {}
  void WriteCommandExecuteFailed(const CommandRecord&) override {}

 private:
  static std::string N(const std::wstring& text) { return platform::WideToUtf8(text); }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex);
    lines.push_back(line);
  }
  void Task(const char* id, const SandboxTaskRecord& r) {
    Add(std::string(id) + "|" + N(r.task_id) + "|" + N(r.hash) + "|" + N(r.object_name) + "|" +
        N(r.error));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::string openioc;
};

}  // namespace sandbox_testing
