// Keeps the network agent's callback object and is the only place that calls
// it. Notifications without a callback object are dropped.
#pragma once

#include <mutex>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class EventNotifierProxy : public Facade::ApplicationStateNotifier,
                           public Facade::ApplicationEventNotifier,
                           public TracerProvider {
 public:
  explicit EventNotifierProxy(const TracerProvider& tracer);
  ~EventNotifierProxy() override;
  EventNotifierProxy(const EventNotifierProxy&) = delete;
  EventNotifierProxy& operator=(const EventNotifierProxy&) = delete;

  void SetCallback(QVCONN::IntegrationCallback* callback);
  void ReleaseCallback();
  void NotifyApplicationPropertiesChanged();

  void ApplicationStateChanged(int state) override;
  void RtpStateChanges(int state, int error_code) override;

  void SettingsChange(const std::wstring& section) override;
  void SendEvent(const std::wstring& event_type, QVSTD::AutoPtr<QVPAR::Params> params) override;
  void TaskStateChange(const std::wstring& task_id, long state, QVPAR::Params* data,
                       const QVSTD::precise_time_t& time) override;
  void TaskCompletionChange(const std::wstring& task_id, long percent,
                            const QVSTD::precise_time_t& time) override;

  // The management SDK's real-time-protection state of a product state.
  static long MapRtpState(int product_state);

 private:
  // The held object with a reference of the call's own, or none.
  QVSTD::AutoPtr<QVCONN::IntegrationCallback> Callback() const;

  mutable std::mutex mutex_;
  QVSTD::AutoPtr<QVCONN::IntegrationCallback> callback_;
};

}  // namespace VELTA::CVN
