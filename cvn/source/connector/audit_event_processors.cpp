// The product-audit, update, telemetry and remediation processors: each turns
// a few product events into common events.
#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "connector/event_type_names.h"
#include "connector/params_tool.h"
#include "cvn/source/connector/event_properties.h"

namespace VELTA::CVN::events {
namespace {

constexpr std::uint16_t kProductAuditTask = 9;
constexpr std::uint16_t kUpdateTask = 12;
constexpr std::uint16_t kTelemetryTask = 13;

struct AuditCommonRow {
  int event_id;
  long severity;
  DWORD type_text;
  DWORD description_text;  // 0: an empty description
  const char* log_line;
};

const AuditCommonRow* FindRow(const AuditCommonRow* begin, const AuditCommonRow* end,
                              int event_id) {
  for (const AuditCommonRow* row = begin; row != end; ++row) {
    if (row->event_id == event_id) return row;
  }
  return nullptr;
}

std::wstring TextOrEmpty(DWORD id) {
  return id == 0 ? std::wstring() : LoadDisplayText(id);
}

constexpr AuditCommonRow kUpdateRows[] = {
    {69, kSeverityCritical, DisplayText::kPatchesNotAppliedType,
     DisplayText::kPatchesNotAppliedDescription,
     "UpdateEventProcessor: PatchesNotApplied event processed."},
    {70, kSeverityCritical, DisplayText::kPatchesNotRecalledType,
     DisplayText::kPatchesNotRecalledDescription,
     "UpdateEventProcessor: PatchesNotRecalled event processed."},
    {71, kSeverityWarning, DisplayText::kNewPatchType, DisplayText::kNewPatchDescription,
     "UpdateEventProcessor: NewPatchAvailable event processed."},
    {72, kSeverityCritical, DisplayText::kCriticalPatchType, DisplayText::kCriticalPatchDescription,
     "UpdateEventProcessor: CriticalPatchAvailable event processed."},
    {82, kSeverityCritical, DisplayText::kUpdateErrorType, DisplayText::kUpdateErrorDescription,
     "UpdateEventProcessor: UpdateError event processed."},
    {83, kSeverityWarning, DisplayText::kUpdateRebootType, DisplayText::kUpdateRebootDescription,
     "UpdateEventProcessor: OSRebootRequiredToCompleteUpdate event processed."},
};

constexpr AuditCommonRow kTelemetryRows[] = {
    {85, kSeverityCritical, DisplayText::kCentralServerUnavailableType, 0, nullptr},
    {86, kSeverityInformation, DisplayText::kCentralServerConnectedType, 0, nullptr},
    {87, kSeverityCritical, DisplayText::kCentralServerInvalidCertificateType, 0, nullptr},
    {88, kSeverityCritical, DisplayText::kClientInvalidCertificateType, 0, nullptr},
};

// Publishes what SendCommonEvent publishes and hands back a copy of the
// parameters for the log.
void SendLoggedCommonEvent(Facade::ApplicationEventNotifier& notifier, const AuditCommonRow& row,
                           std::uint16_t task, std::wstring* logged) {
  const std::wstring type = LoadDisplayText(row.type_text);
  const std::wstring description = TextOrEmpty(row.description_text);
  auto params = ParamsBuilder()
                    .Number(L"GNRL_EA_SEVERITY", row.severity)
                    .Text(L"event_type_display_name", type)
                    .Text(L"GNRL_EA_DESCRIPTION", description)
                    .Text(L"task_display_name", TaskDisplayName(task))
                    .Build();
  if (logged != nullptr) *logged = ParamsToString(params.get());
  notifier.SendEvent(GetEventTypeName(row.event_id), std::move(params));
}

}  // namespace

ProductAuditEventProcessor::ProductAuditEventProcessor(const TracerProvider& tracer,
                                                       Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "ProductAuditEventProcessor created";
}

void ProductAuditEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  if (id == 1 || id == 2) {
    const DWORD type =
        id == 1 ? DisplayText::kProductStartedType : DisplayText::kProductStoppedType;
    SendCommonEvent(notifier(), id, kSeverityInformation, LoadDisplayText(type), std::wstring(),
                    kProductAuditTask);
  }
  Log(LogLevel::kDebug) << "ProductAuditEventProcessor: audit event processed.";
}

UpdateEventProcessor::UpdateEventProcessor(const TracerProvider& tracer,
                                           Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "UpdateEventProcessor created";
}

void UpdateEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  Log(LogLevel::kDebug) << "UpdateEventProcessor::Process eventId: " << id;
  const AuditCommonRow* row = FindRow(std::begin(kUpdateRows), std::end(kUpdateRows), id);
  if (row == nullptr) return;
  Log(LogLevel::kDebug) << row->log_line;
  std::wstring sent;
  SendLoggedCommonEvent(notifier(), *row, kUpdateTask, logger() ? &sent : nullptr);
  Log(LogLevel::kDebug) << "UpdateEventProcessor: sendEvent. Out - " << sent;
}

TelemetryEventProcessor::TelemetryEventProcessor(const TracerProvider& tracer,
                                                 Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "TelemetryEventProcessor created";
}

void TelemetryEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  Log(LogLevel::kDebug) << "TelemetryEventProcessor: Try to process event by id=" << id;
  const AuditCommonRow* row = FindRow(std::begin(kTelemetryRows), std::end(kTelemetryRows), id);
  if (row == nullptr) return;
  SendLoggedCommonEvent(notifier(), *row, kTelemetryTask, nullptr);
}

RemediationEventProcessor::RemediationEventProcessor(const TracerProvider& tracer,
                                                     Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "RemediationEventProcessor created";
}

void RemediationEventProcessor::Process(etw::event& event) {
  if (event.id() == 92) {
    etw::extractor properties(event);
    const std::wstring file_path = ReadText(properties, L"filePath");
    const std::wstring user_sid = ReadText(properties, L"userSid");
    const std::wstring status = ReadDecimal32(properties, L"status");
    SendCommonEvent(notifier(), 92, kSeverityWarning,
                    LoadDisplayText(DisplayText::kRemediationQuarantineSkippedType),
                    LoadDisplayText(DisplayText::kRemediationQuarantineSkippedDescription,
                                    {file_path, user_sid, status}),
                    kProductAuditTask);
  }
  Log(LogLevel::kDebug) << "RemediationEventProcessor: audit event processed.";
}

}  // namespace VELTA::CVN::events
