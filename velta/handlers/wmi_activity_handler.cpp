/*
 * Turns WMI activity events from ETW into WMIActivity telemetry, leaving out routine local
 * operations and the agent's own activity. OnEvent queues records with a watched id, and
 * HandleEvent later decodes a queued record, finds the client process and its parent, and hands
 * the message to the broker. QueryProcess works out the same client process from a raw record and
 * yields null whenever it cannot. Both apply the same process id rules, so a change to one has to
 * be made in the other too.
 */
#include "velta/handlers/wmi_activity_handler.h"

#include <exception>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system/error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/messages/wmi_activity_messages.h"

namespace VELTA::BL {

namespace {

namespace wmsg = VELTA::Messages;

// Parts of operation texts that keep a local operation from being filtered out. They are matched
// as case-sensitive substrings, so an entry may sit anywhere in the text and a longer text still
// matches.
constexpr const wchar_t* kWatchedWmiOperations[] = {
    L"Win32_Process::Create",
    L"Win32_Service::Create",
    L"Win32_Product::Install",
    L"Win32_ScheduledJob::Create",
    L"Win32_Share::Create",
    L"Start IWbemServices::GetObject - root\\microsoft\\windows\\DesiredStateConfiguration",
    L"StdRegProv::SetExpandedStringValue",
    L"StdRegProv::SetDWORDValue",
    L"StdRegProv::SetStringValue",
    L"StdRegProv::SetMultiStringValue",
    L"StdRegProv::SetQWORDValue",
    L"StdRegProv::SetBinaryValue",
};

bool WmiContains(const std::wstring& text, const wchar_t* part) {
  return text.find(part) != std::wstring::npos;
}

std::string WmiNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// On success the call leaves in size the length without the terminator, which is why the string is
// built from buffer and size. On failure it throws, and in HandleEvent that drops the event being
// decoded.
std::wstring NetBiosName() {
  wchar_t buffer[64] = {};
  DWORD size = 64;
  if (!platform::GetComputerName(buffer, &size))
    error::throw_win32_error(platform::GetLastError(), "velta\\wmiactivity", __LINE__,
                             "GetComputerNameW failed");
  return std::wstring(buffer, size);
}

// Event 11's "IsLocal", when the event has it.
bool WmiIsLocal(etw::extractor& extractor, bool* present) {
  *present = extractor.find(L"IsLocal").info != nullptr;
  // A missing property counts as local, which makes the event subject to IsFilteredOperation and
  // has its "ClientProcessId" read.
  return *present ? extractor.extract<bool>(L"IsLocal") : true;
}

}  // namespace

WMIActivityHandler::WMIActivityHandler(QueuedEventContext& context)
    : AsyncHandler<WMIActivityHandler>(kBound), context_(context) {}

// Stops here and not only in the base, because by the time a base destructor runs context_ and the
// overrides of this class are already gone.
WMIActivityHandler::~WMIActivityHandler() {
  Stop();
}

bool WMIActivityHandler::IsWatchedId(std::uint16_t id) {
  return id == kOperationStarted || id == kOperationFailed || id == kTemporaryConsumer ||
         id == kPermanentConsumer;
}

void WMIActivityHandler::OnEvent(const EVENT_RECORD& record) {
  // Dropping other ids before Enqueue spares the queue records that HandleEvent would discard
  // anyway.
  if (IsWatchedId(record.EventHeader.EventDescriptor.Id)) Enqueue(record);
}

// Returns null for the agent's own events, unwatched ids, process id 0 and properties that fail to
// extract. Null is not final: HandleEvent does its own lookup when the item carries no process.
std::shared_ptr<system_audit::runtime_process_info> WMIActivityHandler::QueryProcess(
    const EVENT_RECORD& record) {
  try {
    const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
    const std::uint32_t own = context_.OwnProcessId();
    if (record.EventHeader.ProcessId == own || !IsWatchedId(id)) return nullptr;
    // The header's id is the starting value and stays for permanent consumers and for started
    // operations that are not local.
    std::uint32_t pid = record.EventHeader.ProcessId;
    etw::event event(record);
    etw::extractor extractor(event);
    if (id == kOperationFailed) {
      pid = extractor.extract<std::uint32_t>(L"ClientProcessId");
    } else if (id == kTemporaryConsumer) {
      pid = extractor.extract<std::uint32_t>(L"processid");
    } else if (id == kOperationStarted) {
      // The worker's rule: without "IsLocal" the event counts as local, so
      // its client is the one "ClientProcessId" names.
      bool present = false;
      if (WmiIsLocal(extractor, &present))
        pid = extractor.extract<std::uint32_t>(L"ClientProcessId");
    }
    // Checked again because the id from the payload can differ from the header's: another process
    // may have logged an operation that the agent requested.
    if (pid == own || pid == 0) return nullptr;
    return context_.ProcessCache().find_by_pid(pid, platform::GetSystemTimeAsFileTime());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WMIActivityHandler::QueryProcess failed: " << e.what();
    return nullptr;
  }
}

// Takes the text between the first " - " and the next colon, or nothing when either is missing.
// For "Exec - root\cimv2:Q" the dash match is at 4, begin is 7 and the colon is at 17, so the ten
// characters "root\cimv2" come back. Searching from begin skips the "::" of a method name that
// stands before the dash.
std::wstring WMIActivityHandler::NamespaceOfOperation(const std::wstring& operation) {
  const auto dash = operation.find(L" - ");
  if (dash == std::wstring::npos) return {};
  const auto begin = dash + 3;
  const auto colon = operation.find(L':', begin);
  if (colon == std::wstring::npos) return {};
  return operation.substr(begin, colon - begin);
}

// True means the event is dropped. Writing a script or command-line event consumer is reported
// wherever it comes from, then anything remote, then local operations on the watched list; a local
// query that matches no entry gives true.
bool WMIActivityHandler::IsFilteredOperation(const std::wstring& operation, bool is_local) {
  if (WmiContains(operation, L"IWbemServices::PutInstance") &&
      (WmiContains(operation, L"ActiveScriptEventConsumer.Name=") ||
       WmiContains(operation, L"CommandLineEventConsumer.Name=")))
    return false;
  if (!is_local) return false;
  for (const wchar_t* watched : kWatchedWmiOperations)
    if (WmiContains(operation, watched)) return false;
  return true;
}

// A standard exception, such as one from a missing property, is logged and costs only this event.
void WMIActivityHandler::HandleEvent(AsyncQueueItem& item) {
  const EVENT_RECORD& record = *item.record;
  const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
  try {
    const std::uint32_t own = context_.OwnProcessId();
    if (record.EventHeader.ProcessId == own || !IsWatchedId(id)) return;
    wmsg::WMIActivityInfo info;
    info.Type = id;
    info.ClientProcessId = record.EventHeader.ProcessId;
    // Taken before decoding so that the later lookup by process id uses a time close to the start
    // of handling.
    const std::uint64_t noted = platform::GetSystemTimeAsFileTime();
    etw::event event(record);
    etw::extractor extractor(event);
    switch (id) {
      case kOperationFailed:
        info.Id = extractor.extract<std::wstring>(L"Id");
        info.ClientMachine = extractor.extract<std::wstring>(L"ClientMachine");
        info.User = extractor.extract<std::wstring>(L"User");
        info.Component = extractor.extract<std::wstring>(L"Component");
        info.Operation = extractor.extract<std::wstring>(L"Operation");
        info.PossibleCause = extractor.extract<std::wstring>(L"PossibleCause");
        info.ClientProcessId = extractor.extract<std::uint32_t>(L"ClientProcessId");
        info.ResultCode = extractor.extract<std::uint32_t>(L"ResultCode");
        // Locality is derived here by comparing names without regard to case: "pc01" on a machine
        // called "PC01" is local.
        info.IsLocal = detail::EqualsNoCase(info.ClientMachine, NetBiosName());
        info.Namespace = NamespaceOfOperation(info.Operation);
        break;
      case kTemporaryConsumer:
        info.Namespace = extractor.extract<std::wstring>(L"NamespaceName");
        info.Query = extractor.extract<std::wstring>(L"Query");
        info.User = extractor.extract<std::wstring>(L"User");
        info.ClientMachine = extractor.extract<std::wstring>(L"MachineName");
        info.PossibleCause = extractor.extract<std::wstring>(L"PossibleCause");
        info.ClientProcessId = extractor.extract<std::uint32_t>(L"processid");
        // These two are fixed texts, not values read from the event.
        info.ESS = L"ExecNotificationQuery";
        info.Consumer = L"Events";
        break;
      case kPermanentConsumer:
        info.ESS = extractor.extract<std::wstring>(L"ESS");
        info.Namespace = extractor.extract<std::wstring>(L"Namespace");
        info.Consumer = extractor.extract<std::wstring>(L"CONSUMER");
        info.PossibleCause = extractor.extract<std::wstring>(L"PossibleCause");
        break;
      // The IsWatchedId check above lets no other id reach this branch.
      default: {  // kOperationStarted
        info.Namespace = extractor.extract<std::wstring>(L"NamespaceName");
        info.Operation = extractor.extract<std::wstring>(L"Operation");
        info.ClientMachine = extractor.extract<std::wstring>(L"ClientMachine");
        info.User = extractor.extract<std::wstring>(L"User");
        bool present = false;
        // For a remote operation the header's process id stays in place.
        info.IsLocal = WmiIsLocal(extractor, &present);
        if (info.IsLocal)
          info.ClientProcessId = extractor.extract<std::uint32_t>(L"ClientProcessId");
        break;
      }
    }
    if (info.ClientProcessId == own) {
      VELTA_BL_LOG(500) << "WMIActivityNotify skipped: client process is current\r\n"
                        << "Type            : " << info.Type;
      return;
    }
    auto process = item.process;
    // Id 0 is not looked up. The message is sent even if no process is found, with null for both
    // process and parent.
    if (!process && info.ClientProcessId != 0)
      process = context_.ProcessCache().find_by_pid(info.ClientProcessId, noted);
    std::shared_ptr<system_audit::runtime_process_info> parent;
    if (process) parent = context_.ProcessCache().find_by_unique_pid(process->parent_unique_pid());
    // The id test matters: consumer events leave Operation empty, and an empty local operation
    // matches nothing on the watched list, so IsFilteredOperation would drop it.
    const bool filtered = info.IsLocal && (id == kOperationFailed || id == kOperationStarted) &&
                          IsFilteredOperation(info.Operation, info.IsLocal);
    const auto& log = detail::SettingsLogger();
    if (logging::log_manager::enabled() && log.enabled(500)) {
      std::ostringstream out;
      out << "WMIActivityNotify:\r\n"
          << "Id              : " << WmiNarrow(info.Id) << "\r\n"
          << "Type            : " << info.Type << "\r\n"
          << "ClientMachine   : " << WmiNarrow(info.ClientMachine) << "\r\n"
          << "User\t         : " << WmiNarrow(info.User) << "\r\n"
          << "Component       : " << WmiNarrow(info.Component) << "\r\n"
          << "Operation       : " << WmiNarrow(info.Operation) << "\r\n"
          << "PossibleCause   : " << WmiNarrow(info.PossibleCause) << "\r\n"
          << "ClientProcessId : " << info.ClientProcessId << "\r\n"
          << "ResultCode      : " << info.ResultCode << "\r\n"
          << "Namespace       : " << WmiNarrow(info.Namespace) << "\r\n"
          << "Query           : " << WmiNarrow(info.Query) << "\r\n"
          << "Consumer        : " << WmiNarrow(info.Consumer) << "\r\n"
          << "IsLocal         : " << (info.IsLocal ? 1 : 0) << "\r\n"
          << "Target          : " << (process ? "true" : "false") << "\r\n"
          << "Parent          : " << (parent ? "true" : "false") << "\r\n"
          << "Filtered        : " << (filtered ? "true" : "false") << "\r\n";
      VELTA_BL_LOG(500) << out.str();
    }
    // Comes after the logging so that dropped events still show up there, marked as filtered.
    if (filtered) return;
    // The moves empty process and parent, so anything that reads them, like the log text, has to
    // come earlier.
    auto message = std::make_shared<wmsg::WMIActivity>(std::move(process), std::move(parent), info);
    context_.MessageBrokerProxy().Process(message);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WMIActivityHandler failed: " << e.what();
  }
}

}  // namespace VELTA::BL
