/*
 * Runs the agent as a Windows service and ties the service control manager's (SCM) requests to the
 * agent's start and shutdown. Run hands ServiceMain to the dispatcher; ServiceMain calls
 * ServiceStart, which starts the agent in phases, opens the control RPC interface and then blocks
 * until a stop has finished. A stop arrives through ServiceCtrl, from the SCM or from Shutdown,
 * and runs on its own thread in DoServiceStop. Both sides share one ServiceInstance: its lock
 * guards the reported status and the stop thread, its events order start against stop, and
 * stop_queued lets one side only shut the agent down. ServiceMain sends the final stopped status
 * after ServiceStart returns.
 */
#include "velta/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "extlib/cctool/include/cctool/error.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "ipcclient/control_interface.h"
#include "platform/rpc/runtime.h"
#include "platform/scm/dispatcher.h"
#include "platform/security/token.h"
#include "tool/system/duplicate_endpoint.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"
#include "velta/feature_views.h"
#include "velta/detail/settings_log.h"
#include "velta/sco_verifier.h"

namespace Service {

using namespace platform::scm;
namespace rpc = platform::rpc;
using platform::rpc::RPC_S_DUPLICATE_ENDPOINT;
using platform::rpc::RPC_S_OK;

const platform::rpc::InterfaceId kControlInterface = VELTA::ControlRpc::kInterfaceId;

namespace {

constexpr DWORD kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// Attempts 1 to 99 may remove a duplicate endpoint and try again; a duplicate on attempt 100 is
// treated as an error and thrown.
constexpr int kMaxEndpointAttempts = 100;

// A manual-reset event.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // Nothing resets the event, so a wait that begins after Set returns at once. Start and stop rely
  // on this, since either may reach its wait late.
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
  }
  // False when the time passed first.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// State shared by the SCM's handler, the start thread, the stop thread and RPC calls. The lock
// covers status, handle, checkpoint and stop_worker; the flags are atomic and the events lock
// themselves.
struct ServiceInstance {
  ServiceStatus status;
  // Null until ServiceMain stores it; until then the status functions change and send nothing.
  SERVICE_STATUS_HANDLE handle = nullptr;
  DWORD checkpoint = 0;
  // Recursive because ChangeServiceStatus and EnableStopServiceSCM call ReportCurrentStatusToSCM
  // while they hold it.
  std::recursive_mutex lock;
  // Set as the stop thread's last step before its closing log line; ServiceStart returns only
  // after it when a stop was queued.
  Event stopped;
  // Means that the start is over, whether it succeeded or failed. The stop thread waits for it
  // before touching the agent.
  Event initialized;
  Event listening_stopped;
  // Whoever changes this from false to true owns the agent's shutdown: the first stop request or a
  // failed start.
  std::atomic<bool> stop_queued{false};
  // Zero means no failed start. ServiceMain and Run derive their exit codes from it.
  std::atomic<DWORD> start_error{0};
  // The control interface is registered; the runtime listens for it.
  std::atomic<bool> registered{false};
  std::atomic<bool> listening{false};
  std::thread stop_worker;
  std::atomic<bool> prevista{false};
};

// Built on first use and kept until the process exits, so late callbacks still find it.
ServiceInstance& Instance() {
  static ServiceInstance instance;
  return instance;
}

std::string Hex(DWORD value) {
  std::ostringstream out;
  out << std::uppercase << std::hex << value;
  return out.str();
}

// The code a failed start reports as the service's own exit code.
DWORD ErrorCode(const std::exception& e) {
  // A zero code is replaced as well, because zero in start_error would read as a successful start.
  if (auto* error = dynamic_cast<const cctool::Error*>(&e)) {
    if (error->code() != 0) return error->code();
  }
  return ERROR_EXCEPTION_IN_SERVICE;
}

// The control interface's view of the agent.
class AgentControl final : public VELTA::BL::ControlAgent {
 public:
  // The getters ask the agent on each call and keep no pointer of their own between calls.
  VELTA::BL::AccessManagerImpl& GetAccessManager() override { return Agent().GetAccessManager(); }
  VELTA::BL::SettingsManager& GetSettingsManager() override { return Agent().GetSettingsManager(); }
  VELTA::BL::CryptoProvider& GetCryptoProvider() override { return Agent().GetCryptoProvider(); }
  VELTA::BL::TaskManagerImpl& GetTaskManager() override {
    return VELTA::BL::TaskManagerOf(Agent().GetFeature(VELTA::BL::FeatureSlot::kTaskManager));
  }
  VELTA::BL::QBStorage& GetQuarantineStorage() override {
    return VELTA::BL::QBStorageOf(Agent().GetQuarantineStorage());
  }
  VELTA::BL::SandboxControlView& GetSandboxService() override {
    auto* view = dynamic_cast<VELTA::BL::SandboxControlView*>(
        Agent().FindFeature(VELTA::BL::FeatureSlot::kSandbox).get());
    // The cast gives null both for a feature that is absent and for one that does not offer this
    // view, so both cases end in the same error.
    if (view == nullptr)
      throw VELTA::ProductError(17, __FILE__, __LINE__, "Sandbox not initialized");
    return *view;
  }
  VELTA::BL::ISystemCriticalObjectsVerifier* FindScoVerifier() override {
    return VELTA::BL::AsScoVerifier(Agent().GetScoVerifier().get());
  }
  void GetProductAggregatedStatus(VELTA::Settings::ProductAggregatedStatus& status) override {
    Agent().GetProductAggregatedStatus(status);
  }
  VELTA::Settings::MessageBrokerStatistics GetMessageBrokerStatistics() override {
    auto broker = Agent().FindFeature(VELTA::BL::FeatureSlot::kMessageBroker);
    auto* view = dynamic_cast<VELTA::BL::TelemetryStatusView*>(broker.get());
    if (view == nullptr)
      throw VELTA::ProductError(17, __FILE__, __LINE__, "Message Broker not initialized");
    return view->GetOrsaStatistics();
  }
  void EnableStopServiceSCM(bool stoppable) override { Service::EnableStopServiceSCM(stoppable); }
  bool IsStopServiceSCMEnabled() override { return Service::IsStopServiceSCMEnabled(); }
  // Returns once the stop is queued. Waiting here for its end would deadlock when called from a
  // control RPC, as the stop thread waits for calls in progress.
  DWORD StopServiceInProcess() override { return Service::Shutdown(); }

 private:
  static VELTA::BL::SystemMonitorAgent& Agent() { return VELTA::BL::SystemMonitorAgent::Instance(); }
};

AgentControl& Control() {
  static AgentControl control;
  return control;
}

void StopListening() {
  // The exchange lets only one caller stop the runtime. The event is set even if listening never
  // began, so no waiter hangs.
  if (Instance().listening.exchange(false)) rpc::RpcMgmtStopServerListening(nullptr);
  Instance().listening_stopped.Set();
}

// Opens the control interface in order: endpoint, interface, authentication, listening. Any
// failure throws, which makes ServiceStart treat the whole start as failed.
void RegisterEndpoint() {
  auto& self = Instance();
  for (int attempt = 1;; ++attempt) {
    // No descriptor: every local account may connect; the product rights decide.
    rpc::RPC_STATUS status = rpc::RpcServerUseProtseqEp(
        VELTA::ControlRpc::kProtocolSequence, rpc::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, kEndpoint, nullptr);
    if (status == RPC_S_DUPLICATE_ENDPOINT && attempt < kMaxEndpointAttempts) {
      VELTA_BL_LOG(200) << "Service::ServiceStart: can't register duplicate endpoint";
      // The result is only logged; the registration is tried again either way, up to the attempt
      // limit.
      bool removed = VELTA::util::RemoveDuplicateEndpoint(kEndpoint);
      VELTA_BL_LOG(200) << "Service::ServiceStart: duplicate endpoint removed="
                        << (removed ? "true" : "false");
      continue;
    }
    if (status != RPC_S_OK) {
      VELTA_BL_LOG(200) << "Service::ServiceStart: can't register endpoint, error=" << status;
      throw VELTA::RpcError(status, __FILE__, __LINE__);
    }
    break;
  }
  VELTA_BL_LOG(500) << "Service::ServiceStart: agent endpoint was registered";
  rpc::RPC_STATUS status = rpc::RpcServerRegisterIfEx(
      kControlInterface, nullptr, VELTA::BL::ControlInterfaceManager(Control()), 0,
      rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, VELTA::BL::ControlInterfaceSecurityCallback);
  if (status != RPC_S_OK) {
    VELTA_BL_LOG(200) << "Service::ServiceStart: can't register interface for client, error="
                      << status;
    throw VELTA::RpcError(status, __FILE__, __LINE__);
  }
  // Set before the remaining steps, so that a stop already queued unregisters the interface even
  // if one of them throws.
  self.registered = true;
  VELTA_BL_LOG(500) << "Service::ServiceStart: interface for client was registered.";
  std::wstring principal;
  status = rpc::RpcServerInqDefaultPrincName(rpc::RPC_C_AUTHN_WINNT, &principal);
  if (status == RPC_S_OK)
    status = rpc::RpcServerRegisterAuthInfo(principal.c_str(), rpc::RPC_C_AUTHN_WINNT);
  if (status != RPC_S_OK) throw VELTA::RpcError(status, __FILE__, __LINE__);
  // The last argument makes the call return at once instead of blocking; ServiceStart waits on its
  // own events instead.
  status = rpc::RpcServerListen(0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
  // Listening is a state of the whole process, so finding it already on is accepted.
  if (status != RPC_S_OK && status != RPC_S_ALREADY_LISTENING) {
    VELTA_BL_LOG(200) << "Service::ServiceStart: failed to start server listening, error="
                      << status;
    throw VELTA::RpcError(status, __FILE__, __LINE__);
  }
  self.listening = true;
}

}  // namespace

DWORD StartError() {
  return Instance().start_error.load();
}

void ReportCurrentStatusToSCM() {
  auto& self = Instance();
  VELTA_BL_LOG(500) << "Service::ReportCurrentStatusToSCM: begin";
  {
    std::lock_guard lock(self.lock);
    if (self.handle != nullptr) {
      // Pending states need a rising checkpoint, which the SCM reads as progress; settled states
      // carry zero. A start-pending report sends 1, running sends 0, and the stop-pending reports
      // then count 1, 2, 3.
      if (self.status.dwCurrentState == SERVICE_RUNNING ||
          self.status.dwCurrentState == SERVICE_STOPPED) {
        self.checkpoint = 0;
      } else {
        ++self.checkpoint;
      }
      self.status.dwCheckPoint = self.checkpoint;
      // Sent while the lock is held, so reports leave in the same order as the state changes.
      SetServiceStatus(self.handle, self.status);
      VELTA_BL_LOG(400) << "Service::ReportCurrentStatusToSCM: status sent, checkpoint="
                        << self.status.dwCheckPoint << ", status=" << self.status.dwCurrentState
                        << ", win32code=" << self.status.dwWin32ExitCode
                        << ", waitHint=" << self.status.dwWaitHint;
    }
  }
  VELTA_BL_LOG(500) << "Service::ReportCurrentStatusToSCM: end";
}

void ChangeServiceStatus(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD controls) {
  auto& self = Instance();
  VELTA_BL_LOG(500) << "Service::ChangeServiceStatus: begin";
  {
    std::lock_guard lock(self.lock);
    if (self.handle != nullptr) {
      self.status.dwCurrentState = state;
      self.status.dwWin32ExitCode = exit_code;
      // While starting, no controls are accepted, whatever the caller passes: ServiceMain asks for
      // stop and shutdown, yet zero is reported.
      self.status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : controls;
      self.status.dwWaitHint = wait_hint;
      ReportCurrentStatusToSCM();
    }
  }
  VELTA_BL_LOG(500) << "Service::ChangeServiceStatus: end";
}

void EnableStopServiceSCM(bool stoppable) {
  auto& self = Instance();
  VELTA_BL_LOG(500) << "Service::EnableStopServiceSCM: begin = " << (stoppable ? "true" : "false");
  {
    std::lock_guard lock(self.lock);
    // Applies only while running. If a stop has already moved the state to stop-pending,
    // ServiceStart's late call changes nothing.
    if (self.handle != nullptr && self.status.dwCurrentState == SERVICE_RUNNING) {
      VELTA_BL_LOG(500) << "Service::EnableStopServiceSCM: current accepted controls: 0x"
                        << Hex(self.status.dwControlsAccepted);
      if (stoppable) {
        self.status.dwControlsAccepted |= kStopAndShutdown;
      } else {
        // Only the stop bit is cleared. From 0x5 (stop 0x1, shutdown 0x4) this leaves 0x4, so the
        // service is still told when the system shuts down.
        self.status.dwControlsAccepted &= ~SERVICE_ACCEPT_STOP;
        self.status.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
      }
      VELTA_BL_LOG(500) << "Service::EnableStopServiceSCM: modified accepted controls: 0x"
                        << Hex(self.status.dwControlsAccepted);
      ReportCurrentStatusToSCM();
    }
  }
  VELTA_BL_LOG(500) << "Service::EnableStopServiceSCM: end";
}

bool IsStopServiceSCMEnabled() {
  auto& self = Instance();
  std::lock_guard lock(self.lock);
  // Also true during a stop, since the stop-pending reports carry both bits.
  return (self.status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
}

// The SCM's handler, also called directly by Shutdown. It must return quickly, so the stop work
// goes to another thread. Every code gets NO_ERROR, even an unsupported one.
DWORD ServiceCtrl(DWORD control, DWORD event_type, void* event_data, void*) {
  VELTA_BL_LOG(400) << "Service::ServiceCtrl: received control code: 0x" << Hex(control);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      VELTA_BL_LOG(400) << "Service::ServiceCtrl: system forced service to stop";
      // Only the first stop queues the stop work: a second one (an in-process
      // stop while stop-pending) would shut the agent down twice.
      if (Instance().stop_queued.exchange(true)) {
        VELTA_BL_LOG(500) << "Service::ServiceCtrl: stop already in progress";
        break;
      }
      // Reported before the thread starts, so the SCM sees the stop as pending at once, with a
      // 60-second wait hint.
      ChangeServiceStatus(SERVICE_STOP_PENDING, 0, 60000, kStopAndShutdown);
      ServiceStop();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      VELTA_BL_LOG(500) << "Service::ServiceCtrl: system requested service status";
      ReportCurrentStatusToSCM();
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      VELTA_BL_LOG(500) << "Service::ServiceCtrl: device event";
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      VELTA_BL_LOG(500) << "Service::ServiceCtrl: session change event";
      ProcessSessionChanageEvent(event_type, event_data);
      break;
    default:
      VELTA_BL_LOG(300) << "Service::ServiceCtrl: system requested unsupported control code: "
                        << control;
      break;
  }
  VELTA_BL_LOG(500) << "Service::ServiceCtrl: end";
  return NO_ERROR;
}

// Before Vista no logon notification reached the agent, so the service read
// the interactive logons itself.
void ProcessSessionChanageEvent(DWORD event_type, void* event_data) {
  if (!Instance().prevista.load() || event_type != WTS_SESSION_LOGON || event_data == nullptr)
    return;
  // An exception must not leave the handler and reach the dispatcher, so a failed logon
  // notification is only logged.
  try {
    const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(event_data);
    VELTA::BL::SystemMonitorAgent::Instance().ProcessSessionLogon(notification->dwSessionId);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Service::ProcessSessionChanageEvent: " << e.what();
  }
}

void ServiceStop() {
  auto& self = Instance();
  try {
    // Assigned under the status lock, which the stop thread takes for its
    // first report: the thread is in place before the stop can end and the
    // start thread joins it.
    std::lock_guard lock(self.lock);
    self.stop_worker = std::thread(DoServiceStop);
    VELTA_BL_LOG(500) << "Service::ServiceStop: stop thread activated";
  } catch (const std::system_error& e) {
    VELTA_BL_LOG(200) << "Service::ServiceStop: failed to run stop thread, win32error=0x"
                      << Hex(static_cast<DWORD>(e.code().value()));
  }
}

// Runs on the stop thread. The order matters: wait for the start to finish, end the RPC calls,
// shut the agent down, end the heartbeat, stop listening, and only then release ServiceStart.
void DoServiceStop() {
  auto& self = Instance();
  VELTA_BL_LOG(500) << "Service::DoServiceStop: begin";
  ChangeServiceStatus(SERVICE_STOP_PENDING, 0, 60000, kStopAndShutdown);
  // The heartbeat: every 3000 ms a stop-pending report with a rising checkpoint.
  Event heartbeat_stop;
  // Reports once at once and then after each 3000 ms wait. The 6000 ms hint is twice that
  // interval, which leaves room for one late report.
  std::thread heartbeat([&heartbeat_stop] {
    do {
      ChangeServiceStatus(SERVICE_STOP_PENDING, 0, 6000, kStopAndShutdown);
    } while (!heartbeat_stop.WaitFor(std::chrono::milliseconds(3000)));
  });
  try {
    VELTA_BL_LOG(500) << "Service::DoServiceStop: Wait complete initialization";
    // An in-process stop can arrive while the agent is still starting. Waiting keeps its shutdown
    // from running alongside the start phases.
    self.initialized.Wait();
    VELTA_BL_LOG(500) << "Service::DoServiceStop: service was initialized";
    VELTA_BL_LOG(500) << "Service::DoServiceStop: unregistering interface for controllers...";
    // Contexts are not run down here: their clients' associations end with
    // the process. The calls in progress are answered first, so that none
    // still uses a feature the agent's shutdown closes.
    if (self.registered.exchange(false))
      rpc::RpcServerUnregisterIf(&kControlInterface, nullptr, true);
    VELTA_BL_LOG(500) << "Service::DoServiceStop: interface for controllers was unregistered.";
    VELTA_BL_LOG(500) << "Service::DoServiceStop: begin Agent shutdown...";
    VELTA::BL::SystemMonitorAgent::Instance().Shutdown();
    VELTA_BL_LOG(500) << "Service::DoServiceStop: Agent shutdown finished.";
  } catch (const std::exception& e) {
    // An error is logged but does not end the stop: the steps below must still run, or
    // ServiceStart would wait forever.
    VELTA_BL_LOG(500) << "Service::DoServiceStop: error occurred: " << e.what();
  }
  // Joined before the local event goes out of scope, and before ServiceMain can send the stopped
  // status, so no stop-pending report can follow it.
  heartbeat_stop.Set();
  heartbeat.join();
  VELTA_BL_LOG(500) << "Service::DoServiceStop: stopping server listening...";
  StopListening();
  VELTA_BL_LOG(500) << "Service::DoServiceStop: server listening was stopped";
  self.stopped.Set();
  VELTA_BL_LOG(500) << "Service::DoServiceStop: end";
}

// Runs on the service's main thread for its whole life: it starts the agent, waits for the stop,
// and joins the stop thread on either outcome.
void ServiceStart() {
  auto& self = Instance();
  VELTA_BL_LOG(500) << "Service::ServiceStart: begin";
  try {
    VELTA_BL_LOG(500) << "Service::ServiceStart: initializing critical part of Agent...";
    auto& agent = VELTA::BL::SystemMonitorAgent::Instance();
    agent.StartCriticalPart();
    // Running is reported after the critical part only, so the SCM need not wait for the rest. The
    // accepted controls stay zero until EnableStopServiceSCM is called below.
    ChangeServiceStatus(SERVICE_RUNNING, 0, 0, 0);
    VELTA_BL_LOG(500) << "Service::ServiceStart: SERVICE_RUNNING";
    VELTA_BL_LOG(500) << "Service::ServiceStart: initializing regular part of Agent...";
    VELTA::BL::SystemMonitorAgent::Instance().StartRegularPart();
    VELTA_BL_LOG(500) << "Service::ServiceStart: Agent initialized.";
    // Clients can connect only from here on, when the regular part has started.
    RegisterEndpoint();
    VELTA_BL_LOG(500) << "Service::ServiceStart: completing initialization of Agent";
    VELTA::BL::SystemMonitorAgent::Instance().CompleteInitialization();
    VELTA_BL_LOG(500) << "Service::ServiceStart: Agent initialization was completed.";
    // An agent that needs a credential is not left stoppable through the SCM; system shutdown
    // stays accepted.
    bool stoppable = !VELTA::BL::SystemMonitorAgent::Instance().IsNeedCredential();
    VELTA_BL_LOG(500) << "Service::ServiceStart: service will be stoppable: "
                      << (stoppable ? "true" : "false");
    EnableStopServiceSCM(stoppable);
    // Releases a stop thread that is already waiting. It comes after the controls are set, so the
    // stop begins with the start complete.
    self.initialized.Set();
    VELTA_BL_LOG(500) << "Service::ServiceStart: begin wait while server is listening.";
    self.listening_stopped.Wait();
    self.stopped.Wait();
    VELTA_BL_LOG(500) << "Service::ServiceStart: server listening stopped.";
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Service::ServiceStart: error occured: " << e.what();
    // Stored before the waiters are released; ServiceMain later turns it into the exit code.
    self.start_error = ErrorCode(e);
    // Needed on failure too: a stop queued during the start would otherwise wait forever.
    self.initialized.Set();
    // A failed start closes what it made and stops listening; a stop already
    // queued does the same work itself.
    if (!self.stop_queued.exchange(true)) {
      // Having claimed stop_queued, this thread is the only one to shut the agent down; a later
      // stop request finds the flag set and returns.
      try {
        VELTA::BL::SystemMonitorAgent::Instance().Shutdown();
      } catch (const std::exception& shutdown_error) {
        VELTA_BL_LOG(200) << "Service::ServiceStart: agent shutdown failed: "
                          << shutdown_error.what();
      }
      StopListening();
    } else {
      // The stop thread owns the shutdown, so this side just waits for it to finish.
      self.stopped.Wait();
    }
  }
  // Taken out under the lock, because ServiceStop assigns the thread while holding it. After a
  // failed start with no stop there is no thread to join.
  std::thread stop_worker;
  {
    std::lock_guard lock(self.lock);
    stop_worker = std::move(self.stop_worker);
  }
  // Joined without the lock. Leaving the thread joinable would end the process when the object is
  // destroyed.
  if (stop_worker.joinable()) stop_worker.join();
  VELTA_BL_LOG(500) << "Service::ServiceStart: end";
}

void ServiceMain(DWORD, wchar_t**) {
  auto& self = Instance();
  // Windows Vista is version 6.0, so a major version below 6 is an earlier system. It is set
  // before the handler is registered, which reads it.
  self.prevista = platform::GetOsIdentity().major_version < 6;
  VELTA_BL_LOG(400) << "Service::ServiceMain: prevista=" << (self.prevista ? "true" : "false");
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerEx(kServiceName, ServiceCtrl, nullptr);
  if (handle == nullptr) {
    VELTA_BL_LOG(200) << "Service::ServiceMain: RegisterServiceCtrlHandler call failed, "
                         "win32error=0x"
                      << Hex(platform::GetLastError());
    // Without a handle no status can be sent to the SCM, so the log line is the only trace.
    return;
  }
  try {
    {
      std::lock_guard lock(self.lock);
      self.status.dwServiceSpecificExitCode = 0;
      self.handle = handle;
      self.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    }
    ChangeServiceStatus(SERVICE_START_PENDING, 0, 3000, kStopAndShutdown);
    // Blocks until the service has stopped or its start has failed.
    ServiceStart();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Service::ServiceMain failed: " << e.what();
  }
  // The final status is built on a copy and sent directly, bypassing the checkpoint logic and
  // leaving the shared status as it was.
  ServiceStatus copy;
  {
    std::lock_guard lock(self.lock);
    copy = self.status;
  }
  copy.dwCurrentState = SERVICE_STOPPED;
  copy.dwControlsAccepted = 0;
  copy.dwWaitHint = 0;
  copy.dwCheckPoint = 0;
  copy.dwWin32ExitCode = 0;
  copy.dwServiceSpecificExitCode = 0;
  // A failed start is reported as failed, with the error as the service's code.
  if (DWORD error = self.start_error.load(); error != 0) {
    // Windows reads the service's own code only when the Win32 code is
    // ERROR_SERVICE_SPECIFIC_ERROR. A start that failed without an error code of its own reports
    // ERROR_EXCEPTION_IN_SERVICE there.
    copy.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    copy.dwServiceSpecificExitCode = error;
  }
  VELTA_BL_LOG(400) << "Service::ServiceMain: status sent, status=1, win32code="
                    << copy.dwWin32ExitCode << ", serviceCode=" << copy.dwServiceSpecificExitCode;
  // Sent last: once the SCM has the stopped state, the dispatcher may return and the process may
  // exit.
  SetServiceStatus(handle, copy);
}

// Takes the same path as a stop from the SCM, even when the SCM's stop is disabled. NO_ERROR means
// that the request was taken, not that the service has stopped.
DWORD Shutdown() {
  VELTA_BL_LOG(500) << "Service::Shutdown";
  return ServiceCtrl(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
}

int Run(bool console) {
  // The empty entry marks the end of the table for the dispatcher.
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped, or at once with an error if the dispatcher could not
  // start.
  DWORD rc = console ? StartConsoleServiceCtrlDispatcher(table) : StartServiceCtrlDispatcher(table);
  if (rc != ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << "Service::Run: StartServiceCtrlDispatcher call failed, win32error=0x"
                      << Hex(rc);
    return console ? 1 : 0;
  }
  // Only a console run shows a failed start in the process exit code; as a service, the SCM has
  // already received it in the final status.
  return console && StartError() != 0 ? 1 : 0;
}

}  // namespace Service
