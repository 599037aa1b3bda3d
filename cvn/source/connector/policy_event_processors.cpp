// The anomaly, settings, prevention and tasks-audit processors.
#include <cstdio>
#include <exception>
#include <iterator>

#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "connector/event_type_names.h"
#include "cvn/source/connector/event_properties.h"
#include "logging/trace_configuration.h"
#include "platform/registry/registry.h"
#include "tool/crypt/encryption.h"

namespace VELTA::CVN::events {
namespace {

constexpr std::uint16_t kSettingsTask = 5;
constexpr std::uint16_t kPreventionTask = 8;
constexpr std::uint16_t kTasksAuditTask = 9;
constexpr std::uint32_t kMaintenanceSection = 12;
constexpr std::uint32_t kOrsaTaskCategory = 4;

// The UTF-16LE bytes of a text, without terminator.
std::vector<std::uint8_t> Utf16LeBytes(const std::wstring& text) {
  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint32_t unit) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code > 0xFFFF) {
      const std::uint32_t v = code - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(code);
    }
  }
  return bytes;
}

std::wstring LastComponent(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::wstring MakeApplicationId(const std::wstring& image_path) {
  const std::vector<std::uint8_t> bytes = Utf16LeBytes(image_path);
  std::uint8_t digest[16] = {};
  tool::crypt::md5::Digest(digest, bytes.data(), bytes.size());
  std::uint32_t w[4] = {};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) w[i] |= static_cast<std::uint32_t>(digest[i * 4 + b]) << (8 * b);
  }
  const std::uint64_t id = (static_cast<std::uint64_t>(w[3] ^ w[1]) << 32) | (w[2] ^ w[0]);
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text(16, L'0');
  for (int i = 15, shift = 0; i >= 0; --i, shift += 4) text[i] = kDigits[(id >> shift) & 0xF];
  return text;
}

std::wstring SectionName(std::uint32_t section) {
  switch (section) {
    case 1:
      return L"ApplicationSettings";
    case 2:
      return L"CreateProcessSettings";
    case 3:
      return L"QelServiceSettings";
    case 4:
      return L"MessageBrokerSettings";
    case 5:
      return L"WindowsRegistrySettings";
    case 6:
      return L"LoadImageSettingsEdr";
    case 7:
      return L"NetworkConnectionSettingsEdr";
    case 8:
      return L"WindowsEventLogSettingsEdr";
    case 9:
      return L"CryptKeyPairSettings";
    case 10:
      return L"ProductPermissionSettings";
    case 11:
      return L"PasswordSettings";
    case 12:
      return L"MaintenanceSettings";
    case 13:
      return L"SandboxSettings";
    case 14:
      return L"ConnectionSettings";
    case 16:
      return L"QuarantineSettings";
    case 17:
      return L"AccountLogonSettings";
    case 18:
      return L"WMIActivitySettings";
    case 19:
      return L"FileChangeNotificationSettsEdr";
    case 20:
      return L"NetworkIsolationSettings";
    case 22:
      return L"PreventionSettings";
    case 23:
      return L"SelfDefenceSettings";
    case 24:
      return L"UserModeApiMonitorSrvSettings";
    case 26:
      return L"NetworkIsolationProfilesSetts";
    case 27:
      return L"AutoStartEntriesNotifySettings";
    case 28:
      return L"MdrServiceSettings";
    default:
      return {};
  }
}

void ReconfigureTrace() {
  using namespace platform::registry;
  try {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, logging::kTraceKeyPath, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    std::wstring text;
    const LONG rc = QueryStringValue(key, logging::kTraceConfigurationValue, &text);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) text.clear();
    logging::apply_trace_configuration(text);
  } catch (const std::exception&) {
    // The logging configuration stays as it was.
  }
}

AnomalyEventProcessor::AnomalyEventProcessor(const TracerProvider& tracer,
                                             Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "AnomalyEventProcessor created";
}

void AnomalyEventProcessor::Process(etw::event& event) {
  if (event.id() != 31) return;
  Log(LogLevel::kDebug)
      << "AnomalyEventProcessor: Try to process IndicatorsOfCompromiseDetected event.";
  etw::extractor properties(event);
  if (ReadUint32(properties, L"taskCategory") == kOrsaTaskCategory) {
    Log(LogLevel::kDebug) << "AnomalyEventProcessor: IndicatorsOfCompromiseDetected event was "
                             "skipped because was generated task from ORSA";
    return;
  }
  const std::wstring task_name = ReadText(properties, L"taskName");
  const std::wstring json = ReadText(properties, L"scanResultJson");
  const std::wstring ptid = ReadText(properties, L"ptid");
  const std::wstring rtid = ReadText(properties, L"rtid");
  const std::wstring ioc_type = ReadText(properties, L"iocType");
  auto params =
      ParamsBuilder()
          .Number(L"GNRL_EA_SEVERITY", kSeverityCritical)
          .Text(L"GNRL_EA_PARAM_1", ptid)
          .Text(L"GNRL_EA_PARAM_2", rtid)
          .Text(L"GNRL_EA_PARAM_3", ioc_type)
          .Text(L"event_type_display_name", LoadDisplayText(DisplayText::kIocDetectedType))
          .Text(L"task_display_name", task_name)
          .Text(L"GNRL_EA_DESCRIPTION",
                LoadDisplayText(DisplayText::kIocDetectedDescription, {task_name, json}))
          .Build();
  notifier().SendEvent(GetEventTypeName(31), std::move(params));
}

SettingsEventProcessor::SettingsEventProcessor(const TracerProvider& tracer,
                                               Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "SettingsEventProcessor created";
}

void SettingsEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  etw::extractor properties(event);
  if (id == 3) {
    const std::uint32_t section = ReadUint32(properties, L"settingsSection");
    const std::wstring name = SectionName(section);
    if (name.empty()) {
      Log(LogLevel::kDebug) << "SettingsEventProcessor: Section: " << section
                            << " not found in cvn sections";
      return;
    }
    Log(LogLevel::kInfo) << "SettingsEventProcessor: Section: " << section << " settings changed";
    notifier().SettingsChange(name);
    if (section == kMaintenanceSection) {
      ReconfigureTrace();
      Log(LogLevel::kDebug) << "SettingsEventProcessor: maintenance settings changed";
    }
    return;
  }
  if (id != 6 && id != 8) return;
  const std::wstring section = ReadDecimal32(properties, L"policySection");
  const std::wstring user = ReadText(properties, L"userName");
  const bool activation = id == 6;
  SendCommonEvent(notifier(), id, kSeverityError,
                  LoadDisplayText(activation ? DisplayText::kPolicyNotActivatedType
                                             : DisplayText::kPolicyNotDeactivatedType),
                  LoadDisplayText(activation ? DisplayText::kPolicyNotActivatedDescription
                                             : DisplayText::kPolicyNotDeactivatedDescription,
                                  {section, user}),
                  kSettingsTask);
}

PreventionEventProcessor::PreventionEventProcessor(const TracerProvider& tracer,
                                                   Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "PreventionEventProcessor created";
}

void PreventionEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  Log(LogLevel::kDebug) << "PreventionEventProcessor: Try to process event by id=" << id;
  etw::extractor properties(event);
  if (id == 42 || id == 43) {
    const std::wstring pid = ReadDecimal32(properties, L"processId");
    const std::wstring image = ReadText(properties, L"processImagePath");
    const std::wstring blocked = ReadText(properties, L"blockedFilePath");
    const std::wstring sha256 = ReadText(properties, L"processSha256Hash");
    const std::wstring user = ReadText(properties, L"userName");
    const std::wstring original = ReadText(properties, L"originalFileName");
    const bool lock = id == 42;
    const std::wstring type = LoadDisplayText(lock ? DisplayText::kApplicationLockType
                                                   : DisplayText::kApplicationLockAuditType);
    const std::wstring description =
        LoadDisplayText(lock ? DisplayText::kApplicationLockDescription
                             : DisplayText::kApplicationLockAuditDescription,
                        {pid, image, blocked});
    const std::wstring application = MakeApplicationId(image);
    Log(LogLevel::kDebug) << "PreventionEventProcessor: denied application id=" << application;
    auto params = ParamsBuilder()
                      .Number(L"GNRL_EA_SEVERITY", lock ? kSeverityCritical : kSeverityInformation)
                      .Text(L"task_display_name", TaskDisplayName(kPreventionTask))
                      .Text(L"GNRL_EA_DESCRIPTION", description)
                      .Text(L"event_type_display_name", type)
                      .Text(L"GNRL_EA_PARAM_1", application)
                      .Text(L"GNRL_EA_PARAM_2", user)
                      .Text(L"GNRL_EA_PARAM_3", std::wstring(32, L'0'))
                      .Text(L"GNRL_EA_PARAM_6", original.empty() ? LastComponent(image) : original)
                      .Text(L"GNRL_EA_PARAM_7", image)
                      .Text(L"GNRL_EA_PARAM_8", L";" + sha256)
                      .Build();
    notifier().SendEvent(
        lock ? L"GNRL_EV_APPLICATION_LAUNCH_DENIED" : L"GNRL_EV_APP_LAUNCH_TESTED_DENIED",
        std::move(params));
    return;
  }
  DWORD type = 0;
  DWORD description = 0;
  long severity = 0;
  switch (id) {
    case 44:
      type = DisplayText::kDocumentLockType;
      description = DisplayText::kApplicationLockDescription;
      severity = kSeverityCritical;
      break;
    case 45:
      type = DisplayText::kDocumentLockAuditType;
      description = DisplayText::kApplicationLockAuditDescription;
      severity = kSeverityWarning;
      break;
    case 89:
      type = DisplayText::kPreventionSkippedType;
      description = DisplayText::kPreventionSkippedDescription;
      severity = kSeverityWarning;
      break;
    default:
      return;
  }
  const std::wstring pid = ReadDecimal32(properties, L"processId");
  const std::wstring image = ReadText(properties, L"processImagePath");
  const std::wstring blocked = ReadText(properties, L"blockedFilePath");
  SendCommonEvent(notifier(), id, severity, LoadDisplayText(type),
                  LoadDisplayText(description, {pid, image, blocked}), kPreventionTask);
}

namespace {

struct AuditRow {
  int event_id;
  long severity;
  DWORD type_text;
  DWORD description_text;
  // The properties inserted into the description, in order; those named in
  // `numbers` are 32-bit integers.
  std::vector<const wchar_t*> inserts;
  std::vector<const wchar_t*> numbers;
};

const std::vector<AuditRow>& AuditRows() {
  static const std::vector<AuditRow> rows = {
      {47,
       kSeverityCritical,
       DisplayText::kObjectNotRemovedType,
       DisplayText::kObjectNotRemovedDescription,
       {L"objectPath", L"errorCode"},
       {L"errorCode"}},
      {48,
       kSeverityWarning,
       DisplayText::kObjectNeedsRebootType,
       DisplayText::kObjectNeedsRebootDescription,
       {L"objectPath"},
       {}},
      {50,
       kSeverityCritical,
       DisplayText::kProcessTerminateFailedType,
       DisplayText::kProcessTerminateFailedDescription,
       {L"pid", L"errorCode"},
       {L"pid", L"errorCode"}},
      {52,
       kSeverityCritical,
       DisplayText::kCommandExecuteFailedType,
       DisplayText::kCommandExecuteFailedDescription,
       {L"executable", L"arguments", L"workingDirectory", L"errorCode"},
       {L"errorCode"}},
      {54,
       kSeverityCritical,
       DisplayText::kObjectGetFailedType,
       DisplayText::kObjectGetFailedDescription,
       {L"objectPath", L"errorCode"},
       {L"errorCode"}},
      {90,
       kSeverityWarning,
       DisplayText::kObjectRemovingSkippedType,
       DisplayText::kObjectRemovingSkippedDescription,
       {L"objectPath", L"errorCode"},
       {L"errorCode"}},
      {91,
       kSeverityWarning,
       DisplayText::kProcessTerminationSkippedType,
       DisplayText::kProcessTerminationSkippedDescription,
       {L"pid", L"errorCode"},
       {L"pid", L"errorCode"}},
  };
  return rows;
}

bool IsNumber(const AuditRow& row, const wchar_t* name) {
  for (const wchar_t* number : row.numbers) {
    if (std::wstring_view(number) == name) return true;
  }
  return false;
}

}  // namespace

TasksAuditEventProcessor::TasksAuditEventProcessor(const TracerProvider& tracer,
                                                   Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "TasksAuditEventProcessor created";
}

void TasksAuditEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  for (const AuditRow& row : AuditRows()) {
    if (row.event_id != id) continue;
    etw::extractor properties(event);
    std::vector<std::wstring> inserts;
    for (const wchar_t* name : row.inserts) {
      inserts.push_back(IsNumber(row, name) ? ReadDecimal32(properties, name)
                                            : ReadText(properties, name));
    }
    SendCommonEvent(notifier(), id, row.severity, LoadDisplayText(row.type_text),
                    LoadDisplayText(row.description_text, inserts), kTasksAuditTask);
    break;
  }
  Log(LogLevel::kDebug) << "TasksAuditEventProcessor: audit event processed.";
}

}  // namespace VELTA::CVN::events
