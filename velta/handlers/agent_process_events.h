// The process notification's host over the service's agent: every feature is
// fetched from the agent at the time of use. The broker proxy, the image track
// changes database and the managed-detection service are the agent's features
// that also implement EventProcessor, ImageTrackChangesStore and
// MdrActivityState; the kernel logger is the one the agent created.
#pragma once

#include <functional>

#include "velta/agent.h"
#include "velta/handlers/create_process_notification.h"

namespace VELTA::BL {

// What the managed-detection service tells the handlers.
class MdrActivityState {
 public:
  virtual ~MdrActivityState() = default;
  virtual bool IsActive() const = 0;
};

class AgentProcessEventContext : public ProcessNotificationHost {
 public:
  // The kernel logger is fetched through `kernel_logger` at the time of use
  // (the agent's accessor of its kernel-logger slot).
  AgentProcessEventContext(SystemMonitorAgent& agent,
                           std::function<EtwKernelLogger&()> kernel_logger);

  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when the slot
  // is empty or holds no event processor.
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  ImageTrackChangesStore* ImageTrackChangesDatabase() override;
  std::optional<int> CheckSystemCriticalProcess(std::uint32_t pid, std::uint32_t parent_pid,
                                                const std::wstring& image_path) override;
  // An absent managed-detection service counts as inactive, so a build without
  // it sends no autostart entries and logs no failure per process start.
  bool IsMdrActive() override;
  // From the user-mode API monitor's store (CreationTraceView), shared with
  // its channel.
  bool TakeCreationTrace(std::uint32_t parent_pid, std::uint64_t parent_start,
                         std::uint64_t child_start, CreationTrace* out) override;
  EtwKernelLogger& KernelLogger() override { return kernel_logger_(); }
  SettingsSignalCommutator& SignalCommutator() override;
  bool GetSettings(Settings::CreateProcessNotificationSettings& out) override;

 private:
  SystemMonitorAgent& agent_;
  std::function<EtwKernelLogger&()> kernel_logger_;
};

// The notification as the agent's feature of the kCreateProcessNotification
// slot: made in the regular part, started by the completion (before the
// kernel logger starts), stopped at shutdown.
class CreateProcessNotificationFeature : public Feature {
 public:
  CreateProcessNotificationFeature(SystemMonitorAgent& agent,
                                   std::function<EtwKernelLogger&()> kernel_logger);
  void InitComplete() override;
  void Shutdown() override;

  class CreateProcessNotification& notification() {
    return notification_;
  }

 private:
  AgentProcessEventContext context_;
  class CreateProcessNotification notification_;
};

}  // namespace VELTA::BL
