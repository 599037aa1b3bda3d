// The object between the sensor driver's verdict requests and a prevention
// RPC server: it registers an endpoint with the driver together with the
// driver's message port, reads each request on its event loop thread and
// answers it on a pool thread with the verdict the server returns (1 when the
// server cannot answer in time or at all).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/rpcproxybase.h"
#include "tool/system/win_thread_pool.h"

struct QvcommClient;

namespace VELTA::BL {

class ISysmonActivityControl {
 public:
  virtual void Start() = 0;
  // False when it was not started.
  virtual bool Stop() = 0;
  virtual void InvalidateVerdictCache() = 0;
  virtual ~ISysmonActivityControl() = default;
};

namespace Kernel {

class SysmonActivityControlCommPort : public VELTA::RpcProxyBase, public ISysmonActivityControl {
 public:
  struct RpcRequest {
    void* payload = nullptr;
    std::uint32_t size = 0;
    std::uint32_t kind = 0;
  };

  // The object uuid as text, the prevention server's endpoint name, the
  // request kinds to answer (bit 1 << kind) and the time-out in milliseconds,
  // which the driver gets as it is. The server's calls are held to
  // call_timeout_ms, by default the same time-out; a caller that needs to know
  // which side gives up first sets it apart.
  // Throws VELTA::RpcError when the binding cannot be made.
  SysmonActivityControlCommPort(const std::wstring& object_uuid, const std::wstring& endpoint,
                                std::uint32_t event_mask, std::uint32_t timeout_ms,
                                std::optional<std::uint32_t> call_timeout_ms = std::nullopt);
  ~SysmonActivityControlCommPort() override;

  void Start() override;
  bool Stop() override;
  void InvalidateVerdictCache() override;

  bool started() const { return started_.load(); }

 protected:
  platform::rpc::RPC_STATUS Call(const platform::rpc::BindingHandle&) override { return 0; }

 private:
  void EventLoop();
  void RunEventLoop();
  void ProcessRequest(RpcRequest& request);
  std::uint32_t CallPreventionServer(const RpcRequest* request, std::uint16_t procedure);
  void LogSensorInformation();
  void Disconnect();

  std::thread event_loop_;
  QvcommClient* client_ = nullptr;
  std::wstring object_uuid_;
  std::string uuid_text_;  // for the log
  std::wstring endpoint_;
  std::atomic<bool> started_{false};
  std::atomic<bool> second_{false};
  std::uint32_t timeout_ms_;
  std::uint32_t call_timeout_ms_;  // the wait for the server's answer
  winapi::thread_pool::task_pool<RpcRequest> pool_;
  std::uint32_t event_mask_;

  // The loop thread reads only after the registration attempt.
  std::mutex resume_mutex_;
  std::condition_variable resume_cv_;
  bool resumed_ = false;
};

}  // namespace Kernel
}  // namespace VELTA::BL
