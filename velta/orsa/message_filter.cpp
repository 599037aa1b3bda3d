/*
 * Decides for one event whether it is dropped, where true means dropped. IsFiltered hands the
 * visitor to the event, and the Visit for the event's class writes the shared result. Registry,
 * image, network and file events ask the process filter first and their own filter only if the
 * process is kept; detections and console input start as kept and ask one filter; a few kinds have
 * a fixed answer. With an empty process slot the process-first kinds keep the result given at
 * construction.
 */
#include "velta/orsa/message_filter.h"

#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/image_load_filter.h"
#include "velta/filters/network_filter.h"
#include "velta/filters/process_creation_filter.h"
#include "velta/filters/threat_detect_filter.h"
#include "velta/filters/windows_registry_filter.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"

namespace VELTA::BL {

// The type of the null pointer selects the slot. Each Set locks on its own, so a decision running
// meanwhile can still find some slots filled and others already empty.
void OrsaFilterSlots::Clear() {
  Set(Ptr<Filters::ProcessCreationFilter>());
  Set(Ptr<Filters::ImageLoadFilter>());
  Set(Ptr<Filters::WindowsRegistryFilter>());
  Set(Ptr<Filters::FileChangedFilter>());
  Set(Ptr<Filters::NetworkConnectionFilter>());
  Set(Ptr<Filters::LogonSessionFilter>());
  Set(Ptr<Filters::InteractiveInputFilter>());
  Set(Ptr<Filters::ThreatDetectFilter>());
}

namespace {

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// "Process first": the process filter's decision on the event's process;
// when it keeps the process, the type's own filter decides. Without a
// process filter the result stays.
template <class Own>
void ProcessFirst(const OrsaFilterSlots& producer, const ProcessPtr& process, bool& result,
                  const Own& own) {
  const auto filter = producer.GetProcessCreationFilter();
  if (!filter) return;
  // A message of the process, as a process creation would carry it; a
  // missing record fails here like the message would.
  const Messages::ProcessCreation creation(process);
  result = filter->IsFiltered(creation);
  // A dropped process settles it and the own filter is not asked. If the process is kept, the
  // result is now false, so an `own` that finds its slot empty leaves the event kept, whatever
  // result the visitor started with.
  if (!result) own(result);
}

}  // namespace

MessageFilter::~MessageFilter() = default;

bool MessageFilter::IsFiltered(const telemetry::events::BaseEvent& event) {
  // Nothing resets result_ between calls, so an instance serves one event: on a second one, an
  // empty slot would leave the first answer standing.
  event.Accept(*this);
  return result_;
}

void MessageFilter::Visit(const Messages::ProcessCreation& event) {
  const auto filter = producer_.GetProcessCreationFilter();
  if (!filter) return;
  result_ = filter->IsFiltered(event);
  // Later consumers see that the process was filtered; other threads read
  // the word, so the bit goes in atomically.
  if (result_) event.process()->set_dynamic_flag_bits(system_audit::kDynamicReadded);
}

// The filter gets the process record itself, not the event, so the record must be there.
void MessageFilter::Visit(const Messages::ProcessExit& event) {
  if (const auto filter = producer_.GetProcessCreationFilter())
    result_ = filter->IsFiltered(*event.process());
}

void MessageFilter::Visit(const Messages::ProcessTokenChanged& event) {
  if (const auto filter = producer_.GetProcessCreationFilter()) result_ = filter->IsFiltered(event);
}

void MessageFilter::Visit(const Messages::WindowsRegistryOperation& event) {
  ProcessFirst(producer_, event.process(), result_, [&](bool& result) {
    if (const auto own = producer_.GetWindowsRegistryFilter()) result = own->IsFiltered(event);
  });
}

void MessageFilter::Visit(const Messages::LoadedImage& event) {
  ProcessFirst(producer_, event.process(), result_, [&](bool& result) {
    if (const auto own = producer_.GetImageLoadFilter()) result = own->IsFiltered(event);
  });
}

void MessageFilter::Visit(const Messages::NetworkConnection& event) {
  // Only the established connection goes to the central server.
  if (event.connection().action != Messages::kConnectionEstablished) {
    // Set outright, so neither a filter nor the initial result can let other connection events
    // through.
    result_ = true;
    return;
  }
  ProcessFirst(producer_, event.process(), result_, [&](bool& result) {
    if (const auto own = producer_.GetNetworkConnectionFilter()) result = own->IsFiltered(event);
  });
}

// Listening ports have no slot of their own, so the process filter decides alone.
void MessageFilter::Visit(const Messages::ListenPort& event) {
  ProcessFirst(producer_, event.process(), result_, [](bool& result) { result = false; });
}

void MessageFilter::Visit(const Messages::WelEvent& event) {
  // A bit test instead of a filter: an event whose Producers lacks the kTelemetry bit gives 0 and
  // is dropped. The initial result plays no part.
  result_ = (event.Producers & Messages::WelEvent::kTelemetry) == 0;
}

void MessageFilter::Visit(const Messages::AccountLogon& event) {
  if (const auto filter = producer_.GetLogonSessionFilter()) result_ = filter->IsFiltered(event);
}

void MessageFilter::Visit(const Messages::FileChanged& event) {
  ProcessFirst(producer_, event.process(), result_, [&](bool& result) {
    if (const auto own = producer_.GetFileChangedFilter()) result = own->IsFiltered(event);
  });
}

void MessageFilter::Visit(const Messages::HttpRequest& event) {
  // HTTP requests share the slot of network connections, so replacing that filter changes both.
  ProcessFirst(producer_, event.process(), result_, [&](bool& result) {
    if (const auto own = producer_.GetNetworkConnectionFilter()) result = own->IsFiltered(event);
  });
}

namespace {

// The detections and console input: kept unless their filter drops them,
// with the decision logged before and, without a filter, after.
template <class Filter, class Message>
void DecideLogged(const char* name, const std::shared_ptr<const Filter>& filter,
                  const Message& event, bool& result) {
  // Written before the log line reads it, and it replaces whatever the visitor started with.
  result = false;
  VELTA_BL_LOG(500) << "MessageFilter::IsFiltered " << name << ": " << TrueFalse(result);
  if (filter) {
    result = filter->IsFiltered(event);
    return;
  }
  VELTA_BL_LOG(500) << "MessageFilter::IsFiltered " << name << ": " << TrueFalse(result);
}

}  // namespace

void MessageFilter::Visit(const Messages::ThreatDetect& event) {
  DecideLogged("ThreatDetect", producer_.GetThreatDetectFilter(), event, result_);
}

// Sent unconditionally: no slot is looked at.
void MessageFilter::Visit(const Messages::ThreatDetectResult&) {
  result_ = false;
}

void MessageFilter::Visit(const Messages::SilentDetect& event) {
  // Asks the same slot as ThreatDetect and AmsiScan, so an empty slot keeps all three.
  DecideLogged("SilentDetect", producer_.GetThreatDetectFilter(), event, result_);
}

void MessageFilter::Visit(const Messages::CreateProcessBlocked&) {
  result_ = false;
}

void MessageFilter::Visit(const Messages::ConsoleKeyboardInput& event) {
  DecideLogged("ConsoleKeyboardInput", producer_.GetInteractiveInputFilter(), event, result_);
}

void MessageFilter::Visit(const Messages::AmsiScan& event) {
  DecideLogged("AmsiScan", producer_.GetThreatDetectFilter(), event, result_);
}

}  // namespace VELTA::BL
