#include "velta/handlers/agent_queued_events.h"

#include "tool/system/velta_error.h"
#include "velta/handlers/file_change_handler.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

telemetry::broker::EventProcessor& AgentBrokerProxy(SystemMonitorAgent& agent) {
  // The agent keeps the feature until it is destroyed, after the kernel logger
  // that calls here has stopped.
  auto proxy = agent.GetMessageBrokerProxy();
  auto* processor = dynamic_cast<telemetry::broker::EventProcessor*>(proxy.get());
  if (processor == nullptr)
    throw VELTA::ProductError(17, __FILE__, __LINE__, "Message Broker Proxy not initialized");
  return *processor;
}

telemetry::broker::EventProcessor& AgentQueuedEventContext::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

ImageTrackChangesStore* AgentQueuedEventContext::ImageTrackChangesDatabase() {
  return dynamic_cast<ImageTrackChangesStore*>(agent_.GetImageTrackChangesDatabase().get());
}

Kernel::ISensorProcess* AgentQueuedEventContext::Sensor() {
  return agent_.GetSensorApi().get();
}

IQelService* AgentQueuedEventContext::QelService() {
  try {
    // Kept until the next call: only the image worker asks.
    qel_ = agent_.GetQelService();
    return qel_.get();
  } catch (const VELTA::ProductError&) {
    return nullptr;
  }
}

FileChangeNotificationFeature::FileChangeNotificationFeature(SystemMonitorAgent& agent)
    : context_(agent),
      notification_(std::make_unique<class FileChangeNotification>(
          agent, std::make_shared<FileChangeHandler>(context_), context_.ServerProfile())) {}

FileChangeNotificationFeature::~FileChangeNotificationFeature() {
  notification_->Stop();
}

void FileChangeNotificationFeature::InitComplete() {
  notification_->Start();
}

void FileChangeNotificationFeature::Shutdown() {
  notification_->Stop();
}

LoadedImageNotificationFeature::LoadedImageNotificationFeature(SystemMonitorAgent& agent)
    : context_(agent),
      notification_(std::make_unique<LoadedImageNotification>(
          agent, std::make_shared<ImageLoadHandler>(context_))) {}

LoadedImageNotificationFeature::~LoadedImageNotificationFeature() {
  notification_->Close();
}

void LoadedImageNotificationFeature::InitComplete() {
  notification_->Start();
}

void LoadedImageNotificationFeature::Shutdown() {
  notification_->Close();
}

}  // namespace VELTA::BL
