// The dorran service object: its status record and reports to the control
// manager, the control handler, the start that hands the agent's creation to
// a worker pool, and the stop that tears the agent down in a fixed order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/win_types.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_database.h"

namespace winapi::thread_pool {
template <class T>
class task_pool;
}  // namespace winapi::thread_pool

namespace VELTA::Shared {

inline constexpr wchar_t kServiceName[] = L"dorran";

// What the service runs: the gate agent. Subscribe and unsubscribe may come
// from different threads, never at the same time, and unsubscribe may come
// twice.
class ServiceAgent {
 public:
  virtual ~ServiceAgent() = default;
  virtual void SubscribeProductEvents() = 0;
  virtual void UnsubscribeProductEvents() = 0;
};

using AgentFactory = std::function<std::unique_ptr<ServiceAgent>()>;

// The two calls the service makes on the control manager; the host's by default.
struct ControlManager {
  std::function<platform::scm::SERVICE_STATUS_HANDLE(
      const wchar_t* name, platform::scm::LPHANDLER_FUNCTION_EX handler, void* context)>
      register_handler;
  std::function<void(platform::scm::SERVICE_STATUS_HANDLE handle,
                     const platform::scm::ServiceStatus& status)>
      set_status;
};
// The calls of the service host that loaded the library.
ControlManager HostControlManager();

class Service {
 public:
  // The one service of the library, made on first use.
  static Service& Instance();

  explicit Service(ControlManager manager);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Which agent the deferred initialisation makes; none, the service runs alone.
  void SetAgentFactory(AgentFactory factory);

  // ServiceMain: registers the handler and starts.
  void Main();
  // The handler given to the control manager; the context is the service.
  static DWORD ServiceControl(DWORD control, DWORD event_type, void* event_data, void* context);
  void Control(DWORD control);
  void ServiceStart();
  void DeferedInitialize(int);
  void StopService();
  void ReportStatus(DWORD state, DWORD win32_exit_code, DWORD wait_hint);
  void SendCurrentStatus();

  // Set while no start has run or once a stop has ended cleanly.
  bool Stopped() const { return stopped_; }
  platform::scm::ServiceStatus Status() const;
  // How long the stop waits for the pool's work items (ten minutes).
  void SetJoinLimit(std::chrono::milliseconds limit);

 private:
  void SendLocked();

  ControlManager manager_;
  mutable std::recursive_mutex status_lock_;
  platform::scm::SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  platform::scm::ServiceStatus status_;
  std::unique_ptr<ServiceAgent> agent_;
  std::unique_ptr<winapi::thread_pool::task_pool<int>> pool_;
  std::recursive_mutex lifecycle_lock_;
  std::atomic<bool> stopped_{true};
  // Set by a stop before it joins the pool: a deferred initialisation that
  // has not yet made the agent makes none.
  bool stop_requested_ = false;
  // Set while the deferred initialisation subscribes the agent it made: the
  // stop leaves the agent alone until the pool is joined, since a subscription
  // and an unsubscription of one agent must not run at the same time.
  bool subscribing_ = false;
  AgentFactory factory_;
  // Stops queued and not yet ended: the object outlives them.
  std::mutex stops_mutex_;
  std::condition_variable stops_ended_;
  int stops_running_ = 0;
  std::chrono::milliseconds join_limit_{600000};
};

}  // namespace VELTA::Shared
