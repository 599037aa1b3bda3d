// The monitor's endpoint of the prevention interface: the sensor driver asks
// the code-injection vector about process starts (and, if it sends them
// anyway, sections and file opens); every answer is Allow.
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/server.h"
#include "tool/system/velta_error.h"
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {

namespace {

using platform::rpc::RPC_S_OK;

std::string HexStatus(DWORD status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

// The monitor as the code-injection vector asks it. The vector's calls run
// on the runtime's threads: Close waits for those under way before the
// service goes.
class UserModeApiMonitorService::CodeInjectionChecks : public ActivityCheckView {
 public:
  explicit CodeInjectionChecks(UserModeApiMonitorService& service) : service_(service) {}

  bool IsRunning() override { return service_.IsRunning(); }
  std::uint32_t CheckCreateProcess(const ProcessData& process, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateProcess(process);
  }
  std::uint32_t CheckCreateSection(const SectionData&, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateSection();
  }
  std::uint32_t CheckCreateFile(const FileData&, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateFile();
  }
  // No check runs once this returns; later finds get nothing.
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return calls_ == 0; });
  }
  std::shared_ptr<ActivityCheckView> Find(const std::shared_ptr<CodeInjectionChecks>& self) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    return self;
  }

 private:
  struct Call {
    explicit Call(CodeInjectionChecks& checks) : checks(checks) {
      std::lock_guard lock(checks.mutex_);
      ++checks.calls_;
    }
    ~Call() {
      std::lock_guard lock(checks.mutex_);
      if (--checks.calls_ == 0) checks.idle_.notify_all();
    }
    CodeInjectionChecks& checks;
  };

  UserModeApiMonitorService& service_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int calls_ = 0;
  bool closed_ = false;
};

std::wstring UserModeApiMonitorService::StartRpcEndpoint() {
  const std::wstring endpoint = host_.RpcEndpointName();
  try {
    std::lock_guard lock(mutex_);
    if (!rpc_server_) {
      // Holds the endpoint; one the process serves already (the service
      // shell's "velta") is shared. Every local account may connect to it, as
      // to the shell's: each interface checks its own callers.
      auto server = std::make_unique<platform::rpc::Server>(endpoint, true);
      const DWORD status = server->Listen();
      if (status != RPC_S_OK) {
        UMMON_LOG(200) << "UserModeApiMonitorService: unable to register endpoint: status=0x"
                       << HexStatus(status);
        throw RpcError(status, "velta\\usermodeapimonitorservice", __LINE__);
      }
      UMMON_LOG(400) << "UserModeApiMonitorService: RPC server listen endpoint='"
                     << platform::WideToUtf8(endpoint) << "': status=0x" << HexStatus(status);
      rpc_server_ = std::move(server);
    }
    const DWORD listening =
        platform::rpc::RpcServerListen(0, platform::rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
    if (listening != RPC_S_OK && listening != RPC_S_ALREADY_LISTENING) {
      UMMON_LOG(200) << "UserModeApiMonitorService: unable to listen: status=0x"
                     << HexStatus(listening);
      throw RpcError(listening, "velta\\usermodeapimonitorservice", __LINE__);
    }
    // The driver asks under the monitor's object; the interface's callback
    // admits only the service's own callers.
    if (!checks_) checks_ = std::make_shared<CodeInjectionChecks>(*this);
    std::weak_ptr<CodeInjectionChecks> weak = checks_;
    const CodeInjectionRpc vector(
        [weak]() -> std::shared_ptr<ActivityCheckView> {
          auto checks = weak.lock();
          return checks ? checks->Find(checks) : nullptr;
        },
        [this](const std::wstring& path) { return host_.ToDosPath(path); });
    const GUID object = *platform::ParseGuid(std::wstring_view(kUmmonObjectUuid));
    const DWORD status =
        RegisterActivityCheckManager(object, kCodeInjectionManagerType, vector.Vector());
    if (status != RPC_S_OK) {
      UMMON_LOG(200) << "UserModeApiMonitorService: unable to register RPC interface: status=0x"
                     << HexStatus(status);
      throw RpcError(status, "velta\\usermodeapimonitorservice", __LINE__);
    }
    if (host_.Is64BitWindows()) {
      loader_.reset();
      loader_ = host_.CreateLoader(
          platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower));
    }
    return endpoint;
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to start RPC server: " << e.what();
    return std::wstring();
  }
}

void UserModeApiMonitorService::UnregisterRpcManagers(bool wait_for_calls) {
  const GUID object = *platform::ParseGuid(std::wstring_view(kUmmonObjectUuid));
  const DWORD status =
      UnregisterActivityCheckManager(object, kCodeInjectionManagerType, wait_for_calls);
  if (status != RPC_S_OK && status != RPC_S_UNKNOWN_IF && status != 1716) {
    UMMON_LOG(200) << "UserModeApiMonitorService: unable to unregister RPC interface: status=0x"
                   << HexStatus(status);
  }
  // The checks the vector started end before the service may go.
  if (wait_for_calls && checks_) checks_->Close();
}

void UserModeApiMonitorService::StopRpcEndpoint() {
  std::lock_guard lock(mutex_);
  // The calls under way take the lock: they finish after it is released.
  if (rpc_server_) UnregisterRpcManagers(false);
  loader_.reset();
}

}  // namespace VELTA::BL
