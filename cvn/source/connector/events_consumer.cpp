/*
 * Reads the product's ETW events and turns them into notifications for the agent. EventsConsummer
 * owns the tracing session and starts and stops it; ProductEventsConsummer receives the records,
 * filters them by keyword and passes them to the processor registered for the record's task
 * number, with a default that just logs. It also counts ProductStopped events, so a stop can wait
 * until the service's last event has been handled. The counter is shared between the session's
 * thread and the stopping thread under stops_mutex_.
 */
#include "connector/events_consumer.h"

#include <exception>
#include <sstream>

#include "connector/application_state_controller.h"
#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "connector/event_type_names.h"
#include "connector/kill_chain_archive.h"
#include "connector/product_connection.h"
#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "tool/etw/provider_list.h"

namespace VELTA::CVN {
namespace {

// Gives lower-case digits without a prefix, so 255 becomes "ff"; callers that want 0x write it
// themselves.
std::string HexText(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The task name for the log lines; an event without decoding information
// (its provider's manifest unknown here) reads "<empty>" as one without a name.
std::wstring TaskName(etw::event& event) {
  try {
    return event.task_name();
  } catch (const std::exception&) {
    return L"<empty>";
  }
}

// The product-state task and its ProductStopped event.
constexpr USHORT kProductStateTask = 6;
constexpr USHORT kProductStoppedId = 2;

}  // namespace

namespace events {

// Builds the four fields that common events carry and sends them under the name for event_id. The
// entries point into type_text, description and task_name, which all outlive the call that creates
// the body.
void SendCommonEvent(Facade::ApplicationEventNotifier& notifier, int event_id, long severity,
                     const std::wstring& type_text, const std::wstring& description,
                     std::uint16_t task) {
  const std::wstring task_name = TaskDisplayName(task);
  const QVPAR::param_entry_t entries[] = {
      {L"GNRL_EA_SEVERITY", QVPAR::INT_T, nullptr, severity},
      {L"event_type_display_name", QVPAR::STRING_T, type_text.c_str(), 0},
      {L"GNRL_EA_DESCRIPTION", QVPAR::STRING_T, description.c_str(), 0},
      {L"task_display_name", QVPAR::STRING_T, task_name.c_str(), 0},
  };
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR::CreateParamsBody(entries, std::size(entries), params.out());
  notifier.SendEvent(GetEventTypeName(event_id), std::move(params));
}

void DefaultEventProcessor::Process(etw::event& event) {
  Log(LogLevel::kDebug) << "DefaultEventProcessor: Processing event: 0x" << HexText(event.id())
                        << ", name: " << TaskName(event) << ", task: 0x"
                        << HexText(event.record().EventHeader.EventDescriptor.Task);
}

// Registers the processors under the ETW task number that OnEvent reads from the record. The
// notifier is passed by reference and must outlive this provider.
ProcessorProviderImpl::ProcessorProviderImpl(const TracerProvider& tracer,
                                             Facade::ApplicationEventNotifier& notifier,
                                             std::shared_ptr<Facade::ProductConnection> connection)
    : TracerProvider(tracer), default_(std::make_shared<DefaultEventProcessor>(tracer)) {
  processors_[3] = std::make_shared<SandboxEventProcessor>(tracer, notifier);
  processors_[1] = std::make_shared<QuarantineEventProcessor>(tracer, notifier);
  processors_[4] = std::make_shared<TaskStateEventProcessor>(tracer, notifier, connection);
  processors_[2] = std::make_shared<AnomalyEventProcessor>(tracer, notifier);
  processors_[5] = std::make_shared<SettingsEventProcessor>(tracer, notifier);
  processors_[8] = std::make_shared<PreventionEventProcessor>(tracer, notifier);
  processors_[9] = std::make_shared<TasksAuditEventProcessor>(tracer, notifier);
  processors_[6] = std::make_shared<ProductAuditEventProcessor>(tracer, notifier);
  processors_[12] = std::make_shared<UpdateEventProcessor>(tracer, notifier);
  processors_[13] = std::make_shared<TelemetryEventProcessor>(tracer, notifier);
  processors_[7] = std::make_shared<RemediationEventProcessor>(tracer, notifier);
  // The archive is passed in as two function pointers, so this processor depends on the pair and
  // not on the archive code directly.
  processors_[11] = std::make_shared<KillChainEventProcessor>(
      tracer, notifier,
      KillChainEventProcessor::ArchiveStore{&kill_chain::archive::size,
                                            &kill_chain::archive::publish});
}

// Replaces the processor of a task; a null one sends the task back to the default. The map has no
// lock and is read while events arrive, so change it before tracing starts.
void ProcessorProviderImpl::SetProcessor(std::uint16_t task, std::shared_ptr<Processor> processor) {
  processors_[task] = std::move(processor);
}

// The result is not null for a registered task or an unknown one, which lets OnEvent call Process
// without a test.
std::shared_ptr<Processor> ProcessorProviderImpl::GetProcessor(std::uint16_t task) {
  Log(LogLevel::kDebug) << "Looking for event processor, task id = " << task;
  auto it = processors_.find(task);
  if (it != processors_.end() && it->second) {
    Log(LogLevel::kDebug) << "Event processor found, task id = " << task;
    return it->second;
  }
  Log(LogLevel::kDebug) << "Event processor not found (use default), task id = " << task;
  return default_;
}

}  // namespace events

namespace EventsConsummer {

ProductEventsConsummer::ProductEventsConsummer(const TracerProvider& tracer,
                                               std::unique_ptr<events::ProcessorProvider> provider)
    : TracerProvider(tracer), provider_(std::move(provider)) {
  Log(LogLevel::kDebug) << "ProductEventsConsummer: created";
}

// Called on the session's thread for each record. It filters, dispatches, and then counts a
// ProductStopped event.
void ProductEventsConsummer::OnEvent(const EVENT_RECORD& record) {
  // The low 48 bits are the provider's own keywords; the rest are ETW's.
  constexpr std::uint64_t kProviderKeywords = 0x0000FFFFFFFFFFFFull;
  const std::uint64_t keyword = record.EventHeader.EventDescriptor.Keyword & kProviderKeywords;
  const std::uint64_t mask = keywords_.load();
  // A mask of 0 lets everything through, and so does an event without provider keywords. With mask
  // 0x6, keyword 0x4 passes and 0x8 is dropped.
  if (mask != 0 && keyword != 0 && (keyword & mask) == 0) return;
  const USHORT task = record.EventHeader.EventDescriptor.Task;
  try {
    etw::event event(record);
    if (logger()) {
      Log(LogLevel::kDebug) << "ProductEventsConsummer: event processing: 0x" << HexText(event.id())
                            << ", name: " << TaskName(event) << ", task: 0x" << HexText(task);
    }
    provider_->GetProcessor(task)->Process(event);
    Log(LogLevel::kDebug) << "ProductEventsConsummer: event processed: 0x" << HexText(event.id());
  } catch (...) {
    // Nothing may leave into the session's thread.
    LogUnexpected("ProductEventsConsummer: processing event failed");
  }
  // Counted after the processor has run, so whoever waits knows the event was already handled. It
  // sits outside the try block, so an event whose processing threw is counted as well and the
  // waiter is not held until the timeout.
  if (task == kProductStateTask && record.EventHeader.EventDescriptor.Id == kProductStoppedId) {
    {
      std::lock_guard lock(stops_mutex_);
      ++product_stops_;
    }
    // Notified after the lock is released, so the woken thread can take the mutex at once.
    stops_changed_.notify_all();
  }
}

std::uint64_t ProductEventsConsummer::product_stops() const {
  std::lock_guard lock(stops_mutex_);
  return product_stops_;
}

// Waits for a count above seen rather than for a signal, so a stop that came before the call is
// not missed: with seen 2 and a count of 3 it returns true at once. It returns false if the time
// runs out first.
bool ProductEventsConsummer::WaitForProductStops(std::uint64_t seen,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(stops_mutex_);
  return stops_changed_.wait_for(lock, timeout, [&] { return product_stops_ > seen; });
}

EventsConsummer::EventsConsummer(const TracerProvider& tracer,
                                 std::unique_ptr<events::ProcessorProvider> provider)
    : TracerProvider(tracer),
      consumer_(std::make_shared<ProductEventsConsummer>(tracer, std::move(provider))),
      tracer_(
          std::make_unique<etw::tracer>(Facade::kProductSessionName, etw::tracer_mode::consumer)) {
  Log(LogLevel::kDebug) << "EventsConsummer: created";
}

EventsConsummer::~EventsConsummer() {
  Stop();
  Log(LogLevel::kDebug) << "EventsConsummer: destroyed";
  tracer_.reset();
  consumer_.reset();
}

// Opens the session and subscribes to the product's provider. A std::exception is logged and not
// passed on, so the caller goes on without events.
void EventsConsummer::Start() {
  Log(LogLevel::kDebug) << "EventsConsummer: Tracing starting";
  try {
    // Legacy means Windows before 6.0. There the manifest is loaded from a file and no keyword
    // filter is set; otherwise the manifest path is just logged.
    const bool legacy = !platform::IsVersionAtLeast(6, 0);
    // A library name that cannot be read leaves a bare file name, which only
    // the legacy mode loads.
    std::wstring folder;
    try {
      folder = ConnectorFolder();
    } catch (const std::exception&) {
    }
    const std::wstring manifest = folder + (legacy ? L"veltaetw.man.bin" : L"veltaetw.man");
    Log(LogLevel::kDebug) << "EventsConsummer: Load manifest: '" << manifest << "'";
    if (legacy) {
      etw::provider_list::instance().load_from_manifest(manifest);
      Log(LogLevel::kDebug) << "loaded manifest: '" << manifest << "'";
    }
    GUID provider = Facade::kProductProviderGuid;
    try {
      // The provider is looked up by name first; if that throws, the fixed GUID is used, so an
      // unregistered name does not prevent the start.
      provider = etw::provider_list::instance().find_provider_uuid(Facade::kProductProviderName);
      Log(LogLevel::kDebug) << "Get provider id - " << platform::FormatGuidA(provider)
                            << " by name - " << Facade::kProductProviderName;
    } catch (const std::exception& error) {
      Log(LogLevel::kDebug) << "Cannot get provider id by name. Exception - " << error.what();
      provider = Facade::kProductProviderGuid;
    }
    etw::subscription subscription(provider);
    subscription.consumers.push_back(consumer_);
    subscription.MatchAnyKeyword = legacy ? 0 : kProductEventKeywords;
    Log(LogLevel::kInfo) << "EventsConsummer: set keywords:"
                         << HexText(subscription.MatchAnyKeyword);
    // The consumer gets the same mask as the subscription, and it must be set before the session
    // runs because OnEvent reads it for the first record.
    consumer_->SetKeywords(subscription.MatchAnyKeyword);
    // The consumer and its counter outlive a stop and restart, so the current count is the base
    // line: stops seen in an earlier run do not end a later wait. It is taken before events can
    // arrive.
    stops_at_start_ = consumer_->product_stops();
    tracer_->turn_on(subscription);
    tracer_->start();
    Log(LogLevel::kInfo) << "EventsConsummer: Tracing started";
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "EventsConsummer: Tracing start exception: " << error.what();
  }
}

void EventsConsummer::Stop() {
  try {
    // A tracer that never started has no session to stop, only subscriptions.
    if (tracer_->is_running()) tracer_->turn_off();
    // A fresh tracer drops the old subscriptions and lets Start be called again. If turn_off
    // throws, this step is skipped and the old tracer stays.
    tracer_ =
        std::make_unique<etw::tracer>(Facade::kProductSessionName, etw::tracer_mode::consumer);
    Log(LogLevel::kError) << "EventsConsummer: events tracer stopped.";
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "EventsConsummer: Cannot stop events tracing: " << error.what();
  }
}

// Stops the session after the service's ProductStopped event, or after timeout if none comes.
// Without a running session there is nothing to wait for, so it stops at once; a failed is_running
// query counts as not running.
void EventsConsummer::StopAfterProductStopped(std::chrono::milliseconds timeout) {
  bool running = false;
  try {
    running = tracer_->is_running();
  } catch (const std::exception&) {
  }
  if (running && !consumer_->WaitForProductStops(stops_at_start_, timeout))
    Log(LogLevel::kInfo) << "EventsConsummer: no ProductStopped event came before the stop";
  Stop();
}

}  // namespace EventsConsummer
}  // namespace VELTA::CVN
