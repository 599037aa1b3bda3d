#include "dorran/service.h"

#include <exception>
#include <string>

#include "dorran/dorran_log.h"
#include "dorran/periodic_timer.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/win_thread_pool.h"

namespace VELTA::Shared {

namespace scm = platform::scm;

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);

std::string Name() {
  return platform::WideToUtf8(kServiceName);
}

void Log(int level, const std::string& text) {
  VELTA::dorran::Log(level, text);
}

void ReportStopPending(void* context) {
  static_cast<Service*>(context)->ReportStatus(scm::SERVICE_STOP_PENDING, 0, 10000);
}

}  // namespace

Service::Service(ControlManager manager) : manager_(std::move(manager)) {
  status_.dwServiceType = scm::SERVICE_WIN32_SHARE_PROCESS;
  status_.dwCurrentState = scm::SERVICE_START_PENDING;
  status_.dwWaitHint = 5000;
}

Service::~Service() {
  {
    std::unique_lock lock(stops_mutex_);
    stops_ended_.wait(lock, [this] { return stops_running_ == 0; });
  }
  // A deferred initialisation still running ends before its service goes.
  try {
    if (pool_) pool_->join();
  } catch (const std::exception&) {
    // The join limit passed: its items find the pool's state alive anyway.
  }
}

void Service::SetAgentFactory(AgentFactory factory) {
  std::lock_guard lock(lifecycle_lock_);
  factory_ = std::move(factory);
}

void Service::SetJoinLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(lifecycle_lock_);
  join_limit_ = limit;
}

scm::ServiceStatus Service::Status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void Service::Main() {
  scm::SERVICE_STATUS_HANDLE handle =
      manager_.register_handler(kServiceName, &Service::ServiceControl, this);
  if (handle == nullptr) {
    Log(200, "ServiceMain: registry service ctrl failed: 0x" +
                 tool::to_hex_number(platform::GetLastError()));
    return;
  }
  {
    std::lock_guard lock(status_lock_);
    status_handle_ = handle;
  }
  ServiceStart();
}

void Service::SendLocked() {
  if (status_handle_ == nullptr) return;
  if (status_.dwCurrentState == scm::SERVICE_RUNNING ||
      status_.dwCurrentState == scm::SERVICE_STOPPED) {
    status_.dwCheckPoint = 0;
  } else {
    ++status_.dwCheckPoint;
  }
  manager_.set_status(status_handle_, status_);
  if (VELTA::dorran::LogEnabled(500)) {
    Log(500, "Service '" + Name() +
                 "' sent status to scm: checkpoint=" + std::to_string(status_.dwCheckPoint) +
                 ", status=" + std::to_string(status_.dwCurrentState) +
                 ", win32code=" + std::to_string(status_.dwWin32ExitCode) +
                 ", waitHint=" + std::to_string(status_.dwWaitHint));
  }
}

void Service::ReportStatus(DWORD state, DWORD win32_exit_code, DWORD wait_hint) {
  std::lock_guard lock(status_lock_);
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = win32_exit_code;
  status_.dwWaitHint = wait_hint;
  status_.dwControlsAccepted = state == scm::SERVICE_START_PENDING
                                   ? 0
                                   : scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
  SendLocked();
}

void Service::SendCurrentStatus() {
  std::lock_guard lock(status_lock_);
  SendLocked();
}

DWORD Service::ServiceControl(DWORD control, DWORD, void*, void* context) {
  static_cast<Service*>(context)->Control(control);
  return 0;
}

void Service::Control(DWORD control) {
  Log(500, "ServiceControl: received control code: 0x" + tool::to_hex_number(control));
  switch (control) {
    case scm::SERVICE_CONTROL_STOP:
    case scm::SERVICE_CONTROL_SHUTDOWN:
      Log(500, "ServiceControl: system forced service to stop");
      ReportStatus(scm::SERVICE_STOP_PENDING, 0, 60000);
      {
        std::lock_guard lock(stops_mutex_);
        ++stops_running_;
      }
      if (!platform::threading::QueueUserWorkItem(
              [this] {
                StopService();
                std::lock_guard lock(stops_mutex_);
                --stops_running_;
                stops_ended_.notify_all();
              },
              platform::threading::WT_EXECUTELONGFUNCTION)) {
        {
          std::lock_guard lock(stops_mutex_);
          --stops_running_;
        }
        Log(200, "ServiceControl: failed to run stop thread, error=0x" +
                     tool::to_hex_number(platform::GetLastError()));
      }
      break;
    case scm::SERVICE_CONTROL_INTERROGATE:
      SendCurrentStatus();
      break;
    default:
      Log(300,
          "ServiceControl: system requested unsupported control code: " + std::to_string(control));
      break;
  }
}

void Service::ServiceStart() {
  std::lock_guard lock(lifecycle_lock_);
  pool_ = std::make_unique<winapi::thread_pool::task_pool<int>>();
  pool_->set_join_limit(join_limit_);
  stop_requested_ = false;
  ReportStatus(scm::SERVICE_START_PENDING, 0, 5000);
  // The library's COM object map is empty: registering it gives S_FALSE, a
  // success, so the start goes on.
  pool_->push([this](int argument) { DeferedInitialize(argument); }, 1);
  Log(500, "Service: '" + Name() + "' starting");
  ReportStatus(scm::SERVICE_RUNNING, 0, 5000);
  stopped_ = false;
  Log(500, "Service: '" + Name() + "' started");
}

void Service::DeferedInitialize(int) {
  Log(500, "DeferedInitialize: started");
  try {
    ServiceAgent* agent = nullptr;
    {
      std::lock_guard lock(lifecycle_lock_);
      // A stop that began before this item took the lock wants no agent.
      if (!stop_requested_ && factory_) {
        agent_.reset();
        agent_ = factory_();
        agent = agent_.get();
        subscribing_ = agent != nullptr;
      }
    }
    // The stop joins the pool before it destroys the agent, so the pointer
    // outlives this call.
    if (agent != nullptr) {
      struct subscribed {
        Service& service;
        ~subscribed() {
          std::lock_guard lock(service.lifecycle_lock_);
          service.subscribing_ = false;
        }
      } done{*this};
      agent->SubscribeProductEvents();
    }
  } catch (const error::win32exception& e) {
    Log(500, "OrsaGateAgent: construct and init failed: 0x" + tool::to_hex_number(e.code()) + ", " +
                 e.what());
    Control(scm::SERVICE_CONTROL_STOP);
  }
  Log(200, "DeferedInitialize: finished");
}

void Service::StopService() {
  system::periodic_timer reporter;
  try {
    {
      std::lock_guard lock(lifecycle_lock_);
      stop_requested_ = true;
      // The first report at once, before any teardown step, then every 5 s.
      ReportStopPending(this);
      reporter.start(system::default_timer_queue(), &ReportStopPending, this, 5000, 5000);
      if (agent_ && subscribing_) {
        Log(500, "StopService: agent subscription under way, unsubscribed after the join");
      } else if (agent_) {
        agent_->UnsubscribeProductEvents();
      }
    }
    // Outside the lifecycle lock: a deferred initialisation still queued must
    // be able to take it, see the stop request and end.
    if (pool_) pool_->join();
    Log(500, "StopService: task pool joined");
    std::lock_guard lock(lifecycle_lock_);
    if (agent_) {
      // An agent whose subscription was under way at the request is taken off
      // the product events now; for any other this second call does nothing.
      agent_->UnsubscribeProductEvents();
      agent_.reset();
    }
    Log(500, "StopService: ORSA agent released.");
    reporter.stop();
    // Before the report: the host asks whether the library may go as soon as
    // it sees the service stopped.
    stopped_ = true;
    ReportStatus(scm::SERVICE_STOPPED, 0, 5000);
    Log(500, "Service: '" + Name() + "' stoped");
  } catch (const std::exception& e) {
    reporter.stop();
    Log(200, "StopService '" + Name() + "' failed: " + e.what());
    ReportStatus(scm::SERVICE_STOPPED, static_cast<DWORD>(kEFail), 5000);
  }
}

}  // namespace VELTA::Shared
