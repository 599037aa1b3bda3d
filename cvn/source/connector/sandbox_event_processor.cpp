// The sandbox processor: a threat found by the central server's sandbox
// becomes the management server's virus-found event; failures and limits
// become common events.
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>

#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "connector/event_type_names.h"
#include "cvn/source/connector/event_properties.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/sandbox/sandbox_verdict.h"
#include "velta/records/verdict_records.h"

namespace VELTA::CVN::events {
namespace {

// Goes out as a number with the common events and, through TaskDisplayName, as text with the
// threat event.
constexpr std::uint16_t kSandboxTask = 3;
constexpr cctool::Serialization::Tag kVerdictListTag{6, L"6"};

// The verdicts of the "detects" record; none when it cannot be read.
std::optional<BL::SandboxVerdictCollection> ParseSandboxVerdict(
    const std::vector<std::uint8_t>& bytes) {
  // Absent data, an unreadable container, a missing version and an unsupported major version end
  // the same way, with nullopt, on which ProcessThreat drops the event.
  if (bytes.empty()) return std::nullopt;
  // Exceptions derived from std::exception that are thrown while reading a damaged record stop
  // here, so one bad record costs one event and does not unwind through Process.
  try {
    auto container = cctool::Serialization::StlDTree::CreateContainer(bytes.data(), bytes.size());
    if (!container) return std::nullopt;
    // The record's version pair is two 32-bit numbers, major first.
    auto version = container->GetArray(cctool::Serialization::VersionInfoTag);
    // Only the major number is compared: 1.0 and 1.7 are accepted, 2.0 is refused. Starting from 0
    // means that a number which was not filled in also counts as unsupported.
    std::uint32_t major = 0;
    if (!version) return std::nullopt;
    version->Get(0, major);
    if (major != 1) return std::nullopt;
    BL::SandboxVerdictCollection verdicts;
    auto list = container->GetArray(kVerdictListTag);
    for (std::uint32_t i = 0; list && i < list->Size(); ++i) {
      const BL::SandboxVerdictDetail detail =
          BL::DeserializeSandboxVerdictDetail(*list->GetContainer(i));
      auto verdict = std::make_shared<BL::SandboxVerdict>();
      verdict->Object = detail.text1;
      verdict->Name = detail.text2;
      // The index into values is the record key minus 5: key 6 is at 1, key 8 at 3 and key 11 at
      // 6. Keep index and key in step when another value is taken over.
      verdict->VerdictType = detail.values[1];  // key 6
      verdict->Danger = detail.values[2];       // key 7
      verdict->Confidence = detail.values[3];   // key 8
      verdict->Severity = detail.values[6];     // key 11
      verdict->Md5 = detail.text13;
      verdict->Sha256 = detail.text14;
      verdicts.push_back(std::move(verdict));
    }
    return verdicts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hexadecimal digits without a prefix, which the log line adds itself: event 25 appears there as
// 0x19.
std::wstring SandboxHex(int value) {
  std::wostringstream out;
  out << std::hex << value;
  return out.str();
}

// One event whose handling is pure data: a severity, two display texts and the properties to
// insert. Inserts are read with ReadText, so an event with numeric properties, such as 25, does
// not fit a row and has its own branch in Process.
struct SandboxCommonRow {
  int event_id;
  long severity;
  DWORD type_text;
  DWORD description_text;
  std::vector<const wchar_t*> inserts;  // text properties, in order
};

// The table is built on the first call and then shared by reference; initialisation of a local
// static is thread-safe in C++. Event ids must be unique, because Process stops at the first
// matching row. A further text-only event needs just a new row.
const std::vector<SandboxCommonRow>& SandboxCommonRows() {
  static const std::vector<SandboxCommonRow> rows = {
      {12,
       kSeverityError,
       DisplayText::kSandboxSubmitFailedType,
       DisplayText::kSandboxSubmitFailedDescription,
       {L"hash"}},
      {16,
       kSeverityError,
       DisplayText::kSandboxResultErrorType,
       DisplayText::kSandboxResultErrorDescription,
       {L"taskId", L"hash", L"objectName", L"error"}},
      {22,
       kSeverityError,
       DisplayText::kSandboxNodeUnavailableType,
       DisplayText::kSandboxNodeUnavailableDescription,
       {L"uri"}},
      {24,
       kSeverityError,
       DisplayText::kSandboxWrongCertificateType,
       DisplayText::kSandboxWrongCertificateDescription,
       {L"ServerSKI", L"ClientSKI"}},
      {41,
       kSeverityWarning,
       DisplayText::kSandboxSaturationErrorType,
       DisplayText::kSandboxSaturationErrorDescription,
       {L"uri"}},
  };
  return rows;
}

}  // namespace

// Translates a verdict type into the number sent as GNRL_EA_PARAM_8. The mapping follows no fixed
// offset: 3 gives 62, 4 gives 66 and 7 gives 63. Types 20, 21 and 30 give -1, while types without
// a case, 0 among them, give 69.
long DetectTypeCode(std::uint32_t verdict_type) {
  switch (verdict_type) {
    case 1:
      return 60;
    case 2:
      return 61;
    case 3:
      return 62;
    case 4:
      return 66;
    case 5:
      return 67;
    case 6:
      return 65;
    case 7:
      return 63;
    case 20:
    case 21:
    case 30:
      return -1;
    default:
      return 69;
  }
}

SandboxEventProcessor::SandboxEventProcessor(const TracerProvider& tracer,
                                             Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "SandboxEventProcessor created";
}

// Takes one of three routes: 14 carries serialized verdicts, 25 has numeric properties, and the
// remaining ids are looked up in the table. The closing log line is written for any id, also when
// no row matched or the threat record could not be read, so it does not prove that an event was
// sent.
void SandboxEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  if (id == 14) {
    ProcessThreat(event);
  } else if (id == 25) {
    // The limit is inserted before the queue size, the reverse of the reading order: queueSize 120
    // with limitSize 100 yields the inserts 100 and 120.
    etw::extractor properties(event);
    const std::wstring queue = ReadDecimal64(properties, L"queueSize");
    const std::wstring limit = ReadDecimal64(properties, L"limitSize");
    SendCommonEvent(
        notifier(), id, kSeverityWarning,
        LoadDisplayText(DisplayText::kSandboxQueueSizeExceededType),
        LoadDisplayText(DisplayText::kSandboxQueueSizeExceededDescription, {limit, queue}),
        kSandboxTask);
  } else {
    for (const SandboxCommonRow& row : SandboxCommonRows()) {
      if (row.event_id != id) continue;
      etw::extractor properties(event);
      // Inserts keep the order of the row, which the description text depends on; for 16 that is
      // taskId, hash, objectName, error.
      std::vector<std::wstring> inserts;
      for (const wchar_t* name : row.inserts) inserts.push_back(ReadText(properties, name));
      SendCommonEvent(notifier(), id, row.severity, LoadDisplayText(row.type_text),
                      LoadDisplayText(row.description_text, inserts), kSandboxTask);
      break;
    }
  }
  Log(LogLevel::kDebug) << "SandboxEventProcessor: 0x" << SandboxHex(id) << " processed.";
}

// Sends at most one event, however many verdicts the record holds: SelectBestSandboxVerdict picks
// the one that is reported. It calls SendEvent directly because this event has its own type and
// parameter set, not those of SendCommonEvent.
void SandboxEventProcessor::ProcessThreat(etw::event& event) {
  Log(LogLevel::kDebug) << "SandboxEventProcessor: Try to process SandboxThreatDetected event.";
  etw::extractor properties(event);
  const auto verdicts = ParseSandboxVerdict(ReadBytes(properties, L"detects"));
  if (!verdicts) return;
  const BL::SandboxVerdictPtr best = BL::SelectBestSandboxVerdict(*verdicts);
  const std::wstring task = ReadText(properties, L"taskId");
  const std::wstring hash = ReadText(properties, L"hash");
  const std::wstring object = ReadText(properties, L"objectName");
  const std::wstring user = ReadText(properties, L"userName");
  // Two sources are combined here. Sha256, object, name and type come from the chosen verdict,
  // while task, hash, object name and user come from the event's own properties. So
  // GNRL_EA_PARAM_1 holds the verdict's Sha256, but the description shows the event's hash.
  auto params = ParamsBuilder()
                    .Number(L"GNRL_EA_SEVERITY", kSeverityCritical)
                    .Text(L"GNRL_EA_PARAM_1", best->Sha256)
                    .Text(L"GNRL_EA_PARAM_2", best->Object)
                    .Text(L"GNRL_EA_PARAM_5", best->Name)
                    .Text(L"event_type_display_name",
                          LoadDisplayText(DisplayText::kSandboxThreatDetectedType))
                    .Text(L"task_display_name", TaskDisplayName(kSandboxTask))
                    .Text(L"GNRL_EA_DESCRIPTION",
                          LoadDisplayText(DisplayText::kSandboxThreatDetectedDescription,
                                          {task, hash, object, best->Name}))
                    .Number(L"GNRL_EA_PARAM_8", DetectTypeCode(best->VerdictType))
                    .Text(L"GNRL_EA_PARAM_9", L"{\"engine\":8, \"method\":6}")
                    .Text(L"GNRL_EA_PARAM_7", user)
                    .Build();
  notifier().SendEvent(L"GNRL_EV_VIRUS_FOUND_AND_REPORTED", std::move(params));
}

}  // namespace VELTA::CVN::events
