// The writers: one per product event, each handing its record's fields in
// template order to EventNotifier::Write.
#include <array>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/eventlog/eventlog.h"
#include "tool/system/bl_log.h"
#include "velta/etw/session_log.h"
#include "velta/eventnotifier/event_notifier.h"
#include "velta/eventnotifier/payload_json.h"

namespace VELTA::BL {
using namespace product_events;
using session_log::Hex;

namespace {

constexpr WORD EVENTLOG_ERROR_TYPE = 1;
constexpr WORD EVENTLOG_WARNING_TYPE = 2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;

// Critical and error events are errors, warnings warnings, the rest
// information, whatever the level's number is.
WORD EventLogType(UCHAR level) {
  switch (level) {
    case 1:
    case 2:
      return EVENTLOG_ERROR_TYPE;
    case 3:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

// A UNC name "\\server\share\f" is carried as "\UNC\server\share\f".
std::wstring UncRule(const std::wstring& name) {
  if (name.size() > 2 && name[0] == L'\\' && name[1] == L'\\') {
    return name.substr(0, 1) + L"UNC" + name.substr(1);
  }
  return name;
}

const std::wstring kEmpty;

}  // namespace

void EventNotifier::ReportToEventLog(const EventRow& row, const Field* fields,
                                     std::size_t count) const {
  std::vector<std::wstring> strings;
  try {
    strings = InsertionStrings(row, fields, count);
  } catch (const std::exception& e) {
    Log(session_log::kError, "Unable to write event=" + std::to_string(row.id) + ": " + e.what());
    return;
  }
  std::vector<const wchar_t*> pointers;
  for (const auto& s : strings) pointers.push_back(s.c_str());
  HANDLE source = platform::eventlog::RegisterEventSourceW(nullptr, SourceName(row.task));
  const BOOL reported = platform::eventlog::ReportEventW(
      source, EventLogType(row.level), row.task, kMessageIdBase + row.id, nullptr,
      static_cast<WORD>(pointers.size()), 0, pointers.empty() ? nullptr : pointers.data(), nullptr);
  if (!reported) {
    Log(session_log::kError, "Unable to write event=" + std::to_string(row.id) + ": status=0x" +
                                 Hex(platform::GetLastError()));
  }
  if (source != nullptr) platform::eventlog::DeregisterEventSource(source);
}

template <USHORT kId, std::size_t N>
void EventNotifier::Write(const std::array<Field, N>& fields, const std::wstring* rtid) {
  constexpr const EventRow& row = RowOf(kId);
  const GUID* activity = rtid != nullptr ? BeginActivity(*rtid) : nullptr;
  if (const REGHANDLE handle = EnabledHandle(kId); handle != 0) {
    EncodedEvent encoded(EventId<kId>{}, fields);
    WriteEncoded(row, handle, encoded, activity);
  }
  if (event_log_) ReportToEventLog(row, fields.data(), N);
  if (activity != nullptr) EndActivity();
}

// ---------------------------------------------------------------------------

void EventNotifier::WriteProductStarted() {
  Write<1>();
  // After the write: a capture request from now on answers with event 1.
  ProductStartedFlag(true);
}

void EventNotifier::WriteProductStopped() {
  Write<2>();
  ProductStartedFlag(false);
}

namespace {
std::array<Field, 3> SettingsFields(const SettingsChangeRecord& r) {
  return {Signed32(r.section), Text(r.user),
          Number(static_cast<std::uint64_t>(r.time), LogForm::kSigned64)};
}
}  // namespace

void EventNotifier::WriteSettingsChanged(const SettingsChangeRecord& r) {
  Write<3>(SettingsFields(r));
}
void EventNotifier::WritePolicyActivated(const SettingsChangeRecord& r) {
  Write<5>(SettingsFields(r));
}
void EventNotifier::WritePolicyNotActivated(const SettingsChangeRecord& r) {
  Write<6>(SettingsFields(r));
}
void EventNotifier::WritePolicyDeactivated(const SettingsChangeRecord& r) {
  Write<7>(SettingsFields(r));
}
void EventNotifier::WritePolicyNotDeactivated(const SettingsChangeRecord& r) {
  Write<8>(SettingsFields(r));
}

void EventNotifier::WriteTaskStateChanged(const TaskStateChangedRecord& r) {
  const std::array<Field, 11> fields{
      Text(r.user_name),
      Number(static_cast<std::uint64_t>(r.local_time), LogForm::kSigned64),
      Number(r.reason),
      Text(r.rtid),
      Text(r.ptid),
      Text(r.task_name),
      Signed32(r.task_type),
      Signed32(r.task_state),
      Signed32(r.prev_task_state),
      Signed32(r.task_category),
      Number(r.settings_version)};
  Write<4>(fields, &r.rtid);
}

// Quarantine -----------------------------------------------------------------

void EventNotifier::WriteObjectAddedToQuarantine(const QuarantineObjectRecord& r) {
  const std::wstring name = UncRule(r.file_name);
  Write<9>(std::array{Text(name), Number(r.object_id), Text(r.object_uuid)});
}

void EventNotifier::WriteQuarantineObjectRemoved(const QuarantineObjectRecord& r) {
  Write<32>(std::array{Text(r.file_name), Number(r.object_id), Text(kEmpty)});
}

void EventNotifier::WriteQuarantineObjectRestored(const QuarantineObjectRecord& r) {
  Write<33>(std::array{Text(r.file_name), Number(r.object_id), Text(r.object_uuid)});
}

namespace {
std::array<Field, 5> FailureFields(const std::wstring& name, const QuarantineFailureRecord& r) {
  return {Text(name), Text(kEmpty), Number(r.object_id), Signed32(r.reason), Number(r.error_code)};
}
}  // namespace

void EventNotifier::WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord& r) {
  const std::wstring name = UncRule(r.file_name);
  Write<29>(FailureFields(name, r));
}
void EventNotifier::WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord& r) {
  Write<34>(FailureFields(r.file_name, r));
}
void EventNotifier::WriteQuarantineObjectNotRestored(const QuarantineFailureRecord& r) {
  Write<35>(FailureFields(r.file_name, r));
}
void EventNotifier::WriteQuarantineObjectSkipped(const QuarantineFailureRecord& r) {
  Write<93>(FailureFields(r.file_name, r));
}
void EventNotifier::WriteMaximumQuarantineSizeExceeded() {
  Write<36>();
}
void EventNotifier::WriteQuarantineStorageCleared() {
  Write<37>();
}
void EventNotifier::WriteQuarantineFreeSpaceThreshold() {
  Write<38>();
}
void EventNotifier::WriteQuarantineStorageNotCleared() {
  Write<39>();
}
void EventNotifier::WriteQuarantineError(std::uint32_t error_code, const std::wstring& backtrace) {
  Write<40>(std::array{Number(error_code), Text(backtrace)});
}

// Sandbox --------------------------------------------------------------------

void EventNotifier::WriteSandboxRequest(const SandboxRequestRecord& r) {
  Write<11>(
        std::array{Signed32(r.session_id), Text(r.user_sid), Text(r.hash), Text(r.object_hash)});
}
void EventNotifier::WriteSandboxSubmitTaskFailed(const std::wstring& hash,
                                                 const std::wstring& backtrace) {
  Write<12>(std::array{Text(hash), Text(backtrace)});
}
void EventNotifier::WriteSandboxSubmitTaskSuccedeed(const SandboxTaskRecord& r) {
  Write<13>(std::array{Text(r.task_id), Text(r.hash), Text(r.object_name)});
}

void EventNotifier::WriteSandboxResultThreatDetected(const SandboxThreatRecord& r) {
  // Both forms of the verdict first, whether a session listens or not.
  const SandboxDetects none;
  const SandboxDetects& verdict = r.verdict ? *r.verdict : none;
  const std::vector<std::uint8_t> detects = SandboxDetectsToBinary(verdict);
  const std::wstring json = SandboxDetectsToJson(verdict);
  Write<14>(std::array{Text(r.task_id), Text(r.hash), Text(r.object_name),
                       Number(r.openioc.size(), LogForm::kEmpty),
                       Bytes(r.openioc.data(), r.openioc.size()),
                       Number(detects.size(), LogForm::kEmpty),
                       Bytes(detects.data(), detects.size()), Text(json), Text(r.user_name)});
}

void EventNotifier::WriteSandboxResultClean(const SandboxTaskRecord& r) {
  Write<15>(std::array{Text(r.task_id), Text(r.hash), Text(r.object_name)});
}
void EventNotifier::WriteSandboxResultError(const SandboxTaskRecord& r) {
  Write<16>(std::array{Text(r.task_id), Text(r.hash), Text(r.object_name), Text(r.error)});
}
void EventNotifier::WriteSandboxLocalCacheUpdated(const SandboxCacheRecord& r) {
  Write<17>(std::array{Text(r.hash), Text(r.object_name), Number(r.status)});
}
void EventNotifier::WriteSandboxLocalPurged() {
  Write<18>();
}

void EventNotifier::WriteSandboxResultThreatDetectedByCache(const SandboxCacheThreatRecord& r) {
  const SandboxDetects none;
  const SandboxDetects& verdict = r.verdict ? *r.verdict : none;
  const std::vector<std::uint8_t> detects = SandboxDetectsToBinary(verdict);
  const std::wstring json = SandboxDetectsToJson(verdict);
  Write<19>(std::array{Text(r.hash), Number(detects.size(), LogForm::kEmpty),
                       Bytes(detects.data(), detects.size()), Text(json)});
}

void EventNotifier::WriteSandboxResultCleanByCache(const std::wstring& hash) {
  Write<20>(std::array{Text(hash)});
}
void EventNotifier::WriteSandboxInternalError(const SandboxInternalErrorRecord& r) {
  Write<21>(std::array{Text(r.error), Number(r.code), Text(r.uri)});
}
void EventNotifier::WriteSandboxNodeUnavailable(const SandboxServerRecord& r) {
  Write<22>(std::array{Text(r.uri), Text(r.error)});
}
void EventNotifier::WriteSandboxWrongCertificate(const SandboxCertificateRecord& r) {
  Write<24>(std::array{Text(r.server_ski), Text(r.client_ski)});
}
void EventNotifier::WriteSandboxQueueSizeExceeded(const SandboxQueueRecord& r) {
  Write<25>(std::array{Number(r.queue_size), Number(r.limit_size), Number(r.count),
                       Text(r.queue_path)});
}
void EventNotifier::WriteSandboxSaturationError(const SandboxServerRecord& r) {
  Write<41>(std::array{Text(r.uri), Text(r.error)});
}

// Remediation ----------------------------------------------------------------

void EventNotifier::WriteRemediationQuarantinedFile(const RemediationRecord& r) {
  Write<26>(std::array{Text(r.file_path), Text(r.user_sid), Number(0)});
}
void EventNotifier::WriteRemediationQuarantineFileFailed(const RemediationRecord& r) {
  Write<27>(std::array{Text(r.file_path), Text(r.user_sid), Number(r.status)});
}
void EventNotifier::WriteRemediationNeedReboot(const RemediationRecord& r) {
  Write<28>(std::array{Text(r.file_path), Text(r.user_sid), Number(0)});
}
void EventNotifier::WriteRemediationNeedScanCriticalAreas() {
  Write<30>();
}
void EventNotifier::WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) {
  Write<92>(std::array{Text(r.file_path), Text(r.user_sid), Number(r.status)});
}

// IOC ------------------------------------------------------------------------

void EventNotifier::WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& r) {
  const Settings::IocScannerResult empty;
  const Settings::IocScannerResult& result = r.result ? *r.result : empty;
  const std::vector<std::uint8_t> binary = IocScanResultToBinary(result);
  const std::wstring json = IocScanResultToJson(result);
  Write<31>(std::array{Text(r.ioc_type), Text(r.rtid), Text(r.ptid), Text(r.task_name),
                       Signed32(r.task_type), Signed32(r.task_category), Number(r.settings_version),
                       Number(binary.size(), LogForm::kZero), Bytes(binary.data(), binary.size()),
                       Text(json)});
}

// Prevention -----------------------------------------------------------------

namespace {
std::array<Field, 7> ApplicationFields(const PreventionRecord& r) {
  return {Number(r.process_id),      Text(r.process_image_path), Text(r.blocked_file_path),
          Text(r.process_md5),       Text(r.process_sha256),     Text(r.user_name),
          Text(r.original_file_name)};
}
std::array<Field, 6> DocumentFields(const PreventionRecord& r) {
  return {Number(r.process_id), Text(r.process_image_path), Text(r.blocked_file_path),
          Text(r.process_md5),  Text(r.process_sha256),     Text(r.user_name)};
}
}  // namespace

void EventNotifier::WritePreventionApplicationLock(const PreventionRecord& r) {
  Write<42>(ApplicationFields(r));
}
void EventNotifier::WritePreventionApplicationLockAudit(const PreventionRecord& r) {
  Write<43>(ApplicationFields(r));
}
void EventNotifier::WritePreventionDocumentLock(const PreventionRecord& r) {
  Write<44>(DocumentFields(r));
}
void EventNotifier::WritePreventionDocumentLockAudit(const PreventionRecord& r) {
  Write<45>(DocumentFields(r));
}
void EventNotifier::WritePreventionSkipObject(const PreventionRecord& r) {
  Write<89>(ApplicationFields(r));
}

// Task audit -----------------------------------------------------------------

void EventNotifier::WriteObjectRemoved(const ObjectRecord& r) {
  Write<46>(std::array{Text(r.object_path)});
}
void EventNotifier::WriteObjectNotRemoved(const ObjectRecord& r) {
  Write<47>(std::array{Text(r.object_path), Number(r.error_code)});
}
void EventNotifier::WriteObjectNeedReboot(const ObjectRecord& r) {
  Write<48>(std::array{Text(r.object_path)});
}
void EventNotifier::WriteProcessTerminated(const ProcessRecord& r) {
  Write<49>(std::array{Number(r.pid)});
}
void EventNotifier::WriteProcessTerminateFailed(const ProcessRecord& r) {
  Write<50>(std::array{Number(r.pid), Number(r.error_code)});
}
void EventNotifier::WriteCommandExecuted(const CommandRecord& r) {
  Write<51>(std::array{Number(r.pid), Text(r.executable), Text(r.arguments),
                       Text(r.working_directory), Number(r.code)});
}
void EventNotifier::WriteCommandExecuteFailed(const CommandRecord& r) {
  Write<52>(std::array{Text(r.executable), Text(r.arguments), Text(r.working_directory),
                       Number(r.code)});
}
void EventNotifier::WriteObjectGet(const ObjectRecord& r) {
  Write<53>(std::array{Text(r.object_path)});
}
void EventNotifier::WriteObjectGetFailed(const ObjectRecord& r) {
  Write<54>(std::array{Text(r.object_path), Number(r.error_code)});
}
void EventNotifier::WriteObjectRemovingSkipped(const ObjectRecord& r) {
  Write<90>(std::array{Text(r.object_path), Number(r.error_code)});
}
void EventNotifier::WriteProcessTerminationSkipped(const ProcessRecord& r) {
  Write<91>(std::array{Number(r.pid), Number(r.error_code)});
}

// Kill chain -----------------------------------------------------------------

void EventNotifier::WriteKillChainGenerated(const std::string& utf8_id) {
  Write<65>(std::array{Ansi(utf8_id)});
}

// Updates --------------------------------------------------------------------

namespace {
std::array<Field, 4> PatchFields(const PatchRecord& r) {
  return {Text(r.rtid), Text(r.name), Text(r.kb_url), Number(r.error_code)};
}
std::array<Field, 3> UpdateFields(const UpdateRecord& r) {
  return {Text(r.rtid), Text(r.source), Number(r.error_reason)};
}
}  // namespace

void EventNotifier::WritePatchApplied(const PatchRecord& r) {
  Write<66>(PatchFields(r), &r.rtid);
}
void EventNotifier::WritePatchRecalled(const PatchRecord& r) {
  Write<67>(PatchFields(r), &r.rtid);
}
void EventNotifier::WritePatchMustBeRecalled(const PatchRecord& r) {
  Write<68>(PatchFields(r), &r.rtid);
}
void EventNotifier::WritePatchesNotApplied(const PatchRecord& r) {
  Write<69>(PatchFields(r), &r.rtid);
}
void EventNotifier::WritePatchesNotRecalled(const PatchRecord& r) {
  Write<70>(PatchFields(r), &r.rtid);
}
void EventNotifier::WriteNewPatchAvailable(const PatchRecord& r) {
  Write<71>(PatchFields(r), &r.rtid);
}
void EventNotifier::WriteCriticalPatchAvailable(const PatchRecord& r) {
  Write<72>(PatchFields(r), &r.rtid);
}
void EventNotifier::WriteSourceSelected(const UpdateRecord& r) {
  Write<73>(UpdateFields(r), &r.rtid);
}
void EventNotifier::WriteNotConnectedToSource(const UpdateRecord& r) {
  Write<74>(UpdateFields(r), &r.rtid);
}
void EventNotifier::WriteNothingToUpdate(const NothingToUpdateRecord& r) {
  Write<75>(std::array{Text(r.rtid), Signed32(r.bases_changed ? 1 : 0)}, &r.rtid);
}
void EventNotifier::WriteModuleDownloaded(const UpdateRecord& r) {
  Write<76>(UpdateFields(r), &r.rtid);
}
void EventNotifier::WriteModuleNotDownloaded(const UpdateRecord& r) {
  Write<77>(UpdateFields(r), &r.rtid);
}
void EventNotifier::WriteUpdateError(const UpdateRecord& r) {
  Write<82>(UpdateFields(r), &r.rtid);
}
void EventNotifier::WriteOSRebootRequiredToCompleteUpdate() {
  Write<83>();
}

// Central server -------------------------------------------------------------

void EventNotifier::WriteOrsaServerConnectionUnavailable(const OrsaConnectionRecord& r) {
  Write<85>(std::array{Text(r.server_address), Number(r.error_reason)});
}
void EventNotifier::WriteOrsaServerConnectionEstablished(const OrsaConnectionRecord& r) {
  Write<86>(std::array{Text(r.server_address), Number(r.error_reason)});
}
void EventNotifier::WriteOrsaServerInvalidCertificate(const OrsaConnectionRecord& r) {
  Write<87>(std::array{Text(r.server_address), Number(r.error_reason)});
}
void EventNotifier::WriteOrsaClientInvalidCertificate(const OrsaConnectionRecord& r) {
  Write<88>(std::array{Text(r.server_address), Number(r.error_reason)});
}

}  // namespace VELTA::BL
