/*
 * Joins an agent to the product's service. Connector is the face the agent queries for
 * synchronizers and other interfaces, while its ConnectorImpl core owns the service connection,
 * the state monitoring, the event consumer and the proxy that holds the agent's callback.
 * StartIntegration installs the callback, starts the monitoring and then a timer; from there state
 * reports open or release the channel and start or stop event reading, and the results reach the
 * agent through the proxy. StopIntegration stops the timer first, then the core. consumer_mutex_
 * guards the consumer, which state reports and integration calls both reach.
 */
#include "connector/connector.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>

#include "connector/sdk_errors.h"
#include "connector/task_info_helpers.h"
#include "platform/threading/thread_pool.h"

namespace VELTA::CVN {
namespace {

namespace threading = platform::threading;

constexpr char kConnectorSource[] = "connector\\source\\connector";
constexpr std::int32_t kTaskStateStarted = 3;
// How long the product-event consumer reads on for a stopping service's
// ProductStopped event (a service that ended without one costs this once).
constexpr std::chrono::milliseconds kProductStoppedWait{2000};

// The caller passes its own __LINE__, so the raised error points at the check that failed and not
// at this helper. Callers dereference the pointer right after the check, so this must not return.
[[noreturn]] void RaiseNullArgument(const char* argument, int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kConnectorSource, line, nullptr,
                   argument);
}

}  // namespace

// ---- Core.

Connector::ConnectorImpl::ConnectorImpl(const TracerProvider& tracer)
    : TracerProvider(tracer),
      proxy_(std::make_shared<EventNotifierProxy>(*this)),
      state_controller_(
          std::make_shared<Facade::ApplicationStateControllerImpl>(*this, L"velta", *this, *this)),
      connection_(std::make_shared<Facade::ProductConnection>(*this)) {
  Log(LogLevel::kInfo) << "ConnectorImpl created";
}

Connector::ConnectorImpl::~ConnectorImpl() {
  // The monitoring notifies this core: it ends before anything it reaches goes.
  state_controller_->StopMonitoring();
  {
    std::lock_guard lock(consumer_mutex_);
    // Destroying the consumer stops its tracing session while the connection and the proxy that
    // its processors use still exist.
    consumer_.reset();
  }
  connection_.reset();
  state_controller_.reset();
  proxy_.reset();
}

// Can be called again without a Stop between: the callback and the consumer are then replaced.
void Connector::ConnectorImpl::Start(QVCONN::IntegrationCallback* callback) {
  proxy_->SetCallback(callback);
  // The consumer exists before the monitoring can report the service
  // running, so that first report starts it.
  auto provider = std::make_unique<events::ProcessorProviderImpl>(*this, *this, connection_);
  auto consumer = std::make_unique<EventsConsummer::EventsConsummer>(*this, std::move(provider));
  std::unique_ptr<EventsConsummer::EventsConsummer> previous;
  {
    std::lock_guard lock(consumer_mutex_);
    // The swap happens under the lock but the old consumer is destroyed after it, because its
    // destructor stops tracing and state reports need the same mutex.
    previous = std::exchange(consumer_, std::move(consumer));
  }
  // Both consumers use the same session name, so the old one is closed before monitoring is
  // started here.
  previous.reset();
  state_controller_->StartMonitoring();
}

// The consumer is taken out first, so a state report arriving meanwhile finds none to restart.
// Once the callback is released too, later reports end in the proxy without reaching the agent.
void Connector::ConnectorImpl::Stop() {
  std::unique_ptr<EventsConsummer::EventsConsummer> consumer;
  {
    std::lock_guard lock(consumer_mutex_);
    consumer = std::move(consumer_);
  }
  consumer.reset();
  proxy_->ReleaseCallback();
  state_controller_->StopMonitoring();
}

bool Connector::ConnectorImpl::has_events_consumer() {
  std::lock_guard lock(consumer_mutex_);
  return consumer_ != nullptr;
}

// State 1 means running and 0 stopped; another value, say 2, skips both branches and is just
// forwarded, and the proxy reports it as not running because it compares with 1. The agent is told
// last: for 0 after the consumer has read on and the channel is released, for 1 after the channel
// and the consumer have been started.
void Connector::ConnectorImpl::ApplicationStateChanged(int state) {
  if (state == 0) {
    {
      // The service's ProductStopped reaches the agent as an event too: the
      // consumer reads on until it has handled it.
      std::lock_guard lock(consumer_mutex_);
      // This can block for up to 2000 ms with consumer_mutex_ held, so Start, Stop and
      // has_events_consumer may wait as long.
      if (consumer_) consumer_->StopAfterProductStopped(kProductStoppedWait);
    }
    connection_->ReleaseChannel();
  } else if (state == 1) {
    try {
      connection_->RecreateChannel();
    } catch (const std::exception& error) {
      // The service seen starting did not take the registration; the next
      // operation retries it. Its events and its state still reach the agent.
      Log(LogLevel::kError) << "ConnectorImpl: channel recreation failed: " << error.what();
    }
    std::lock_guard lock(consumer_mutex_);
    // The consumer logs a std::exception from its own start and returns, so the agent still gets
    // the state below.
    if (consumer_) consumer_->Start();
  }
  proxy_->ApplicationStateChanged(state);
}

void Connector::ConnectorImpl::RtpStateChanges(int state, int error_code) {
  proxy_->RtpStateChanges(state, error_code);
}

void Connector::ConnectorImpl::SettingsChange(const std::wstring& section) {
  proxy_->SettingsChange(section);
}

// The event processors were given this core as their notifier, so their events pass here on the
// way to the proxy, and ownership of params moves along.
void Connector::ConnectorImpl::SendEvent(const std::wstring& event_type,
                                         QVSTD::AutoPtr<QVPAR::Params> params) {
  proxy_->SendEvent(event_type, std::move(params));
}

void Connector::ConnectorImpl::TaskStateChange(const std::wstring& task_id, long state,
                                               QVPAR::Params* data,
                                               const QVSTD::precise_time_t& time) {
  proxy_->TaskStateChange(task_id, state, data, time);
}

void Connector::ConnectorImpl::TaskCompletionChange(const std::wstring& task_id, long percent,
                                                    const QVSTD::precise_time_t& time) {
  proxy_->TaskCompletionChange(task_id, percent, time);
}

std::int16_t Connector::ConnectorImpl::Shutdown() {
  return connection_->Shutdown();
}

// ---- Connector.

Connector::Connector(const TracerProvider& tracer, DWORD periodic_due_ms)
    : TracerProvider(tracer),
      core_(std::make_unique<ConnectorImpl>(*this)),
      notification_defaults_(*this, *this),
      network_list_(
          std::make_unique<NetworkList>(*this, *this, core_->connection(), core_->proxy())),
      gui_calls_(std::make_unique<AppGuiCalls>(*this, *this)),
      settings_synchronizer_(*this, *this, core_->connection(), core_->connection()),
      settings_modifier_(*this, *this, core_->connection()),
      policy_synchronizer_(*this, *this, core_->connection(), core_->connection()),
      app_synchronizer_(*this, *this, core_->state_controller(), core_->connection()),
      task_settings_synchronizer_(*this, *this, core_->connection(), core_->connection()),
      tasks_synchronizer_(*this, *this, core_->proxy(), core_->connection()),
      periodic_due_ms_(periodic_due_ms) {
  timer_queue_ = threading::CreateTimerQueue();
  // A throw here leaves before periodic_ exists. ~Connector does not run in that case; the members
  // already built are destroyed by the language rules.
  if (timer_queue_ == nullptr) throw std::runtime_error("Can't create timer queue");
  timer_queue_owned_ = true;
  periodic_ = std::make_unique<PeriodicOperation>(timer_queue_);
  // The properties period starts at construction, so the first properties notification comes a
  // full period later and not on the first tick.
  last_properties_time_ = QVSTD_GetPreciseTime().seconds;
  Log(LogLevel::kDebug) << "Connector object created";
}

Connector::~Connector() {
  // The timer work calls into core_, so it is stopped before anything it uses goes.
  periodic_->Stop();
  Log(LogLevel::kDebug) << "Connector object destroyed";
  periodic_.reset();
  // INVALID_HANDLE_VALUE makes the Win32 call wait for callbacks still running, so a tick cannot
  // meet a half-destroyed core. PeriodicOperation was built on this queue and is therefore reset
  // before it.
  if (timer_queue_owned_) threading::DeleteTimerQueueEx(timer_queue_, INVALID_HANDLE_VALUE);
  gui_calls_.reset();
  // The network list was built from the core's connection and proxy, so it goes before the core.
  network_list_.reset();
  core_.reset();
}

// Finds an interface by its exact, case-sensitive name and hands out a part of this object. A
// match adds a reference to the connector itself, because the parts live in it or are owned by it;
// that reference belongs to the caller. A null or unknown name gives false and a null *object with
// no reference added, while a null object pointer raises an error.
bool Connector::QueryInterface(const char* name, void** object) {
  if (object == nullptr) RaiseNullArgument("ppObject", __LINE__);
  *object = nullptr;
  if (name == nullptr) return false;
  const std::string_view wanted(name);
  if (wanted == "QVSTD::QVBaseQI" || wanted == "QVCONN::Connector") {
    AddRef();
    *object = static_cast<QVCONN::Connector*>(this);
    return true;
  }
  if (wanted == "SettingsSync") {
    AddRef();
    *object = static_cast<QVCONN::SettingsSynchronizer*>(&settings_synchronizer_);
    return true;
  }
  // This is the same interface type as SettingsSync but another object, so the name alone decides
  // which of the two a caller gets.
  if (wanted == "PolicySync") {
    AddRef();
    *object = static_cast<QVCONN::SettingsSynchronizer*>(&policy_synchronizer_);
    return true;
  }
  // Both names give the same TaskSettingsSynchronizer2 pointer, as the three NetworkList names
  // below share one NetworkList3 pointer.
  if (wanted == "QVCONN::TaskSettingsSynchronizer" ||
      wanted == "QVCONN::TaskSettingsSynchronizer2") {
    AddRef();
    *object = static_cast<QVCONN::TaskSettingsSynchronizer2*>(&task_settings_synchronizer_);
    return true;
  }
  if (wanted == "QVCONN::TasksSynchronizer") {
    AddRef();
    *object = static_cast<QVCONN::TasksSynchronizer*>(&tasks_synchronizer_);
    return true;
  }
  if (wanted == "QVCONN::SettingsModifier") {
    AddRef();
    *object = static_cast<QVCONN::SettingsModifier*>(&settings_modifier_);
    return true;
  }
  if (wanted == "QVCONN::AppNotificationDefaults") {
    AddRef();
    *object = static_cast<QVCONN::AppNotificationDefaults*>(&notification_defaults_);
    return true;
  }
  if (wanted == "QVCONN::NetworkList" || wanted == "QVCONN::NetworkList2" ||
      wanted == "QVCONN::NetworkList3") {
    AddRef();
    *object = static_cast<QVCONN::NetworkList3*>(network_list_.get());
    return true;
  }
  if (wanted == "QVCONN::AppSynchronizer") {
    AddRef();
    *object = static_cast<QVCONN::AppSynchronizer*>(&app_synchronizer_);
    return true;
  }
  if (wanted == "QVCONN::AppGuiCalls") {
    AddRef();
    *object = static_cast<QVCONN::AppGuiCalls*>(gui_calls_.get());
    return true;
  }
  // The synchronisers, network list, console calls and settings modifier
  // join this table as they are built.
  return false;
}

// Shared path of the getters below: name selects the interface and requested is just the log text.
// The reference added by the lookup passes to the caller with the pointer. A name the table lacks
// leaves *synchronizer null, which is what the assertion check tests.
void Connector::GetSynchronizer(const char* name, const char* requested,
                                QVSTD::QVBaseQI** synchronizer) {
  if (synchronizer == nullptr) RaiseNullArgument("ppSynchronizer", __LINE__);
  void* found = nullptr;
  QueryInterface(name, &found);
  *synchronizer = static_cast<QVSTD::QVBaseQI*>(found);
  QVSTD::assertion_check(*synchronizer != nullptr, "*ppSynchronizer", kConnectorSource, __LINE__);
  Log(LogLevel::kDebug) << requested;
}

void Connector::GetSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) {
  GetSynchronizer("SettingsSync", "Settings synchronizer requested", synchronizer);
}
void Connector::GetPolicySynchronizer(QVSTD::QVBaseQI** synchronizer) {
  GetSynchronizer("PolicySync", "Policy synchronizer requested", synchronizer);
}
void Connector::GetTaskSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) {
  GetSynchronizer("QVCONN::TaskSettingsSynchronizer", "Task settings synchronizer requested",
                  synchronizer);
}
void Connector::GetTasksSynchronizer(QVSTD::QVBaseQI** synchronizer) {
  GetSynchronizer("QVCONN::TasksSynchronizer", "Tasks synchronizer requested", synchronizer);
}
void Connector::GetAppSynchronizer(QVSTD::QVBaseQI** synchronizer) {
  GetSynchronizer("QVCONN::AppSynchronizer", "Application synchronizer requested", synchronizer);
}

void Connector::StartIntegration(QVCONN::IntegrationCallback* callback) {
  Log(LogLevel::kDebug) << "Start integration requested";
  try {
    // The core starts before the timer, so the first tick finds the callback installed and the
    // monitoring started.
    core_->Start(callback);
    // The lambda holds a bare this. That works because StopIntegration and the destructor both
    // stop the timer before they touch the core.
    periodic_->Start([this] { RunPeriodicOperation(); }, periodic_due_ms_);
  } catch (...) {
    RaiseUnexpected("Start integration failed", kConnectorSource, __LINE__);
  }
  Log(LogLevel::kDebug) << "Start integration requested: periodic operation started";
}

void Connector::StopIntegration() {
  Log(LogLevel::kDebug) << "Stop integration requested";
  try {
    periodic_->Stop();
    Log(LogLevel::kDebug) << "Stop integration requested: periodic operation stopped";
    core_->Stop();
  } catch (...) {
    RaiseUnexpected("Stop integration failed", kConnectorSource, __LINE__);
  }
}

// Both steps catch their own exceptions, so a failure in the first does not keep the second from
// running and nothing escapes into the timer's thread.
void Connector::RunPeriodicOperation() {
  UpdateTaskCompletion();
  UpdateApplicationProperties();
}

void Connector::UpdateTaskCompletion() {
  try {
    // Unless the service is in state 1 it is not asked for its tasks, so ticks during a stop end
    // here.
    if (core_->state_controller()->GetApplicationState() != 1) return;
    // Tasks of the central analysis server are not the management server's.
    for (const auto& runtime : GetVisibleTasksRuntimeInfo(core_->connection())) {
      // With tasks in states 3, 5 and 3, two completion reports go out, stamped with the time each
      // is sent.
      if (runtime.CurrentState != kTaskStateStarted) continue;
      core_->TaskCompletionChange(runtime.PersistentTaskId, runtime.CompletePercent,
                                  QVSTD_GetPreciseTime());
    }
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Periodic update task completion percent failed: " << error.what();
  } catch (...) {
    LogUnexpected("Periodic update task completion percent failed");
  }
}

void Connector::UpdateApplicationProperties() {
  try {
    const std::int64_t now = QVSTD_GetPreciseTime().seconds;
    // With a stored time of 1000 and a period of P seconds, ticks from 1000 to 999 + P return
    // here. After the clock is set back, ticks return as well until it passes the stored time plus
    // the period.
    if (now < last_properties_time_ ||
        now - last_properties_time_ < kApplicationPropertiesPeriodSeconds) {
      return;
    }
    core_->proxy()->NotifyApplicationPropertiesChanged();
    // Stored after the notification, so if that throws the next tick tries again.
    last_properties_time_ = now;
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Periodic update application propiertes failed: " << error.what();
  } catch (...) {
    LogUnexpected("Periodic update application propiertes failed");
  }
}

}  // namespace VELTA::CVN
