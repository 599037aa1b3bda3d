/*
 * Passes the core's notifications on to the agent's callback, converting states and names to the
 * form the callback takes. Each notification asks Callback() for its own copy of the pointer under
 * mutex_ and makes the call after the lock is released, so a callback may call back into the
 * proxy. Without a callback the notifications are dropped, not queued.
 */
#include "connector/event_notifier_proxy.h"

#include "connector/params_tool.h"

namespace VELTA::CVN {

EventNotifierProxy::EventNotifierProxy(const TracerProvider& tracer) : TracerProvider(tracer) {}

EventNotifierProxy::~EventNotifierProxy() {
  ReleaseCallback();
}

void EventNotifierProxy::SetCallback(QVCONN::IntegrationCallback* callback) {
  auto added = QVSTD::AutoPtr<QVCONN::IntegrationCallback>::Share(callback);
  QVSTD::AutoPtr<QVCONN::IntegrationCallback> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(callback_);
    callback_ = std::move(added);
  }
  // `previous` is released outside the lock: its release may call back.
}

void EventNotifierProxy::ReleaseCallback() {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // free again when the old callback is released.
  QVSTD::AutoPtr<QVCONN::IntegrationCallback> previous;
  std::lock_guard lock(mutex_);
  previous = std::move(callback_);
}

// A notification that has taken its copy can still reach the callback after ReleaseCallback has
// returned.
QVSTD::AutoPtr<QVCONN::IntegrationCallback> EventNotifierProxy::Callback() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

// Product state 3 becomes 9, for example. Unknown values share the result 0, so the agent cannot
// tell them apart.
long EventNotifierProxy::MapRtpState(int product_state) {
  switch (product_state) {
    case 1:
      return 4;
    case 2:
      return 1;
    case 3:
      return 9;
    default:
      return 0;
  }
}

void EventNotifierProxy::NotifyApplicationPropertiesChanged() {
  if (auto callback = Callback()) callback->OnApplicationPropertiesChanged(QVSTD_GetPreciseTime());
}

void EventNotifierProxy::ApplicationStateChanged(int state) {
  if (auto callback = Callback()) {
    // The state shrinks to a yes or no here: 1 is running, everything else is not.
    callback->OnApplicationStateChanged(state == 1, nullptr, QVSTD_GetPreciseTime());
  }
}

void EventNotifierProxy::RtpStateChanges(int state, int error_code) {
  const long mapped = MapRtpState(state);
  Log(LogLevel::kDebug) << "RtpStateChanges: RtpState=" << mapped << ", errorCode=" << error_code;
  if (auto callback = Callback()) callback->OnRtpStateChanged(mapped, error_code);
}

void EventNotifierProxy::SettingsChange(const std::wstring& section) {
  Log(LogLevel::kDebug) << "SettingsChange: section = " << section;
  if (auto callback = Callback()) {
    // The array and the text it points to live just for this call, so they cover the callback's
    // use during the call and no longer.
    const wchar_t* sections[] = {section.c_str()};
    callback->OnSettingsChanged(sections, 1);
  }
}

void EventNotifierProxy::SendEvent(const std::wstring& event_type,
                                   QVSTD::AutoPtr<QVPAR::Params> params) {
  // The logger is tested first to avoid turning the params into text that nobody would read.
  if (logger()) {
    Log(LogLevel::kDebug) << "Send: event name = " << event_type
                          << ", data: " << ParamsToString(params.get());
  }
  if (auto callback = Callback()) {
    // params stays owned by this method and is released when it returns.
    callback->OnEvent(event_type.c_str(), params.get(), QVSTD_GetPreciseTime());
  }
}

// data is borrowed from the caller, and time is the caller's too, unlike the events above, which
// are stamped at the moment of sending.
void EventNotifierProxy::TaskStateChange(const std::wstring& task_id, long state,
                                         QVPAR::Params* data, const QVSTD::precise_time_t& time) {
  if (logger()) {
    Log(LogLevel::kDebug) << "TaskStateChange: id = " << task_id << ", state = " << state
                          << ", data: " << ParamsToString(data);
  }
  if (auto callback = Callback()) callback->OnTaskStateChanged(task_id.c_str(), state, data, time);
}

void EventNotifierProxy::TaskCompletionChange(const std::wstring& task_id, long percent,
                                              const QVSTD::precise_time_t& time) {
  Log(LogLevel::kDebug) << "TaskCompletionChange: id = " << task_id << ", completion = " << percent;
  if (auto callback = Callback()) callback->OnTaskCompletionChanged(task_id.c_str(), percent, time);
}

}  // namespace VELTA::CVN
