// The queued sensor handlers over the service's agent: every feature is
// fetched from the agent at the time of use, and the file change
// notification as the agent's feature.
#pragma once

#include <memory>

#include "velta/agent.h"
#include "velta/handlers/file_change_notification.h"
#include "velta/handlers/queued_event_context.h"

namespace VELTA::BL {

class AgentQueuedEventContext : public QueuedEventContext {
 public:
  explicit AgentQueuedEventContext(SystemMonitorAgent& agent) : agent_(agent) {}

  // VELTA::ProductError 17 "Message Broker Proxy not initialized" when absent.
  telemetry::broker::EventProcessor& MessageBrokerProxy() override;
  ImageTrackChangesStore* ImageTrackChangesDatabase() override;
  Kernel::ISensorProcess* Sensor() override;
  bool IsShuttingDown() override { return agent_.IsShuttingDown(); }
  // Null when the agent has no cloud service.
  IQelService* QelService() override;

 private:
  SystemMonitorAgent& agent_;
  std::shared_ptr<IQelService> qel_;
};

// The agent's broker proxy as an event processor; VELTA::ProductError 17 when
// the slot is empty or holds none.
telemetry::broker::EventProcessor& AgentBrokerProxy(SystemMonitorAgent& agent);

// The notification of the kFileChangeNotification slot with its handler.
class FileChangeNotificationFeature : public Feature {
 public:
  explicit FileChangeNotificationFeature(SystemMonitorAgent& agent);
  ~FileChangeNotificationFeature() override;
  void InitComplete() override;
  void Shutdown() override;
  class FileChangeNotification& notification() {
    return *notification_;
  }

 private:
  AgentQueuedEventContext context_;
  std::unique_ptr<class FileChangeNotification> notification_;
};

// The loaded-image notification of the kLoadedImageNotification slot with the
// image load handler.
class LoadedImageNotificationFeature : public Feature {
 public:
  explicit LoadedImageNotificationFeature(SystemMonitorAgent& agent);
  ~LoadedImageNotificationFeature() override;
  void InitComplete() override;
  void Shutdown() override;
  LoadedImageNotification& notification() { return *notification_; }

 private:
  AgentQueuedEventContext context_;
  std::unique_ptr<LoadedImageNotification> notification_;
};

}  // namespace VELTA::BL
