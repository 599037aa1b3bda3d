// The one object the plug-in hands to the network agent: it answers the
// agent's queries by interface name, starts and stops the integration, and
// owns the rest of the plug-in through its core.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "connector/app_gui_calls.h"
#include "connector/application_state_controller.h"
#include "connector/application_synchronizer.h"
#include "connector/event_notifier_proxy.h"
#include "connector/events_consumer.h"
#include "connector/facade.h"
#include "connector/network_list.h"
#include "connector/notification_defaults.h"
#include "connector/periodic_operation.h"
#include "connector/policy_synchronizer.h"
#include "connector/product_connection.h"
#include "connector/settings_modifier.h"
#include "connector/settings_synchronizer.h"
#include "connector/task_settings_synchronizer.h"
#include "connector/tasks_synchronizer.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class Connector : public QVCONN::Connector, public TracerProvider {
 public:
  static constexpr DWORD kPeriodicDueMs = 10000;
  static constexpr std::int64_t kApplicationPropertiesPeriodSeconds = 60;

  class ConnectorImpl;

  // The periodic run's delay is the agent's 10 seconds unless a test says otherwise.
  explicit Connector(const TracerProvider& tracer, DWORD periodic_due_ms = kPeriodicDueMs);
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  bool QueryInterface(const char* name, void** object) override;
  void GetSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) override;
  void GetPolicySynchronizer(QVSTD::QVBaseQI** synchronizer) override;
  void GetTaskSettingsSynchronizer(QVSTD::QVBaseQI** synchronizer) override;
  void GetTasksSynchronizer(QVSTD::QVBaseQI** synchronizer) override;
  void GetAppSynchronizer(QVSTD::QVBaseQI** synchronizer) override;
  void StartIntegration(QVCONN::IntegrationCallback* callback) override;
  void StopIntegration() override;

  // One run of the periodic operation (task completion, application properties).
  void RunPeriodicOperation();

  ConnectorImpl& core() { return *core_; }

 private:
  void GetSynchronizer(const char* name, const char* requested, QVSTD::QVBaseQI** synchronizer);
  void UpdateTaskCompletion();
  void UpdateApplicationProperties();

  std::unique_ptr<ConnectorImpl> core_;
  AppNotificationDefaults notification_defaults_;
  std::unique_ptr<NetworkList> network_list_;
  std::unique_ptr<AppGuiCalls> gui_calls_;
  SettingsSynchronizer settings_synchronizer_;
  SettingsModifier settings_modifier_;
  PolicySynchronizer policy_synchronizer_;
  ApplicationSynchronizer app_synchronizer_;
  TaskSettingsSynchronizer task_settings_synchronizer_;
  TasksSynchronizer tasks_synchronizer_;
  HANDLE timer_queue_ = nullptr;
  bool timer_queue_owned_ = false;
  std::unique_ptr<PeriodicOperation> periodic_;
  DWORD periodic_due_ms_;
  std::int64_t last_properties_time_ = 0;
};

class Connector::ConnectorImpl : public Facade::ApplicationStateNotifier,
                                 public Facade::ApplicationEventNotifier,
                                 public Facade::ProductStateController,
                                 public TracerProvider {
 public:
  explicit ConnectorImpl(const TracerProvider& tracer);
  ~ConnectorImpl() override;
  ConnectorImpl(const ConnectorImpl&) = delete;
  ConnectorImpl& operator=(const ConnectorImpl&) = delete;

  void ApplicationStateChanged(int state) override;
  void RtpStateChanges(int state, int error_code) override;

  void SettingsChange(const std::wstring& section) override;
  void SendEvent(const std::wstring& event_type, QVSTD::AutoPtr<QVPAR::Params> params) override;
  void TaskStateChange(const std::wstring& task_id, long state, QVPAR::Params* data,
                       const QVSTD::precise_time_t& time) override;
  void TaskCompletionChange(const std::wstring& task_id, long percent,
                            const QVSTD::precise_time_t& time) override;

  std::int16_t Shutdown() override;

  void Start(QVCONN::IntegrationCallback* callback);
  void Stop();

  const std::shared_ptr<EventNotifierProxy>& proxy() const { return proxy_; }
  const std::shared_ptr<Facade::ApplicationStateControllerImpl>& state_controller() const {
    return state_controller_;
  }
  const std::shared_ptr<Facade::ProductConnection>& connection() const { return connection_; }
  bool has_events_consumer();

 private:
  std::shared_ptr<EventNotifierProxy> proxy_;
  std::shared_ptr<Facade::ApplicationStateControllerImpl> state_controller_;
  std::shared_ptr<Facade::ProductConnection> connection_;
  // Exists only while the integration runs; reached from the agent's thread
  // and from the thread that reports the service's state.
  std::mutex consumer_mutex_;
  std::unique_ptr<EventsConsummer::EventsConsummer> consumer_;
};

}  // namespace VELTA::CVN
