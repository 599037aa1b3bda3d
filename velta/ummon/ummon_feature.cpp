#include "velta/ummon/ummon_feature.h"

#include <stdexcept>

#include "platform/base/guid.h"
#include "velta/agent_settings.h"

namespace VELTA::BL {

AgentUserModeApiMonitorHost::AgentUserModeApiMonitorHost(SystemMonitorAgent& agent)
    : agent_(agent),
      queued_(agent),
      endpoint_(platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower)) {}

telemetry::broker::EventProcessor& AgentUserModeApiMonitorHost::MessageBrokerProxy() {
  return queued_.MessageBrokerProxy();
}

ImageTrackChangesStore* AgentUserModeApiMonitorHost::ImageTrackChangesDatabase() {
  return queued_.ImageTrackChangesDatabase();
}

Kernel::ISensorProcess* AgentUserModeApiMonitorHost::Sensor() {
  return queued_.Sensor();
}

bool AgentUserModeApiMonitorHost::IsShuttingDown() {
  return agent_.IsShuttingDown();
}

IQelService* AgentUserModeApiMonitorHost::QelService() {
  return queued_.QelService();
}

Settings::UserModeApiMonitorServiceSettings AgentUserModeApiMonitorHost::CodeInjectionSettings() {
  Settings::UserModeApiMonitorServiceSettings settings;
  if (!agent_.ReadSettings(settings))
    throw std::runtime_error("UserModeApiMonitorService settings cannot be read");
  return settings;
}

UserModeApiMonitorFeature::UserModeApiMonitorFeature(SystemMonitorAgent& agent)
    : agent_(agent),
      host_(agent),
      service_(std::make_unique<UserModeApiMonitorService>(host_)) {}

UserModeApiMonitorFeature::~UserModeApiMonitorFeature() {
  connection_.Disconnect();
}

void UserModeApiMonitorFeature::Init() {
  service_->Initialize();
}

void UserModeApiMonitorFeature::InitComplete() {
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) {
        service_->OnSectionChanged(static_cast<int>(signal.section));
      });
  service_->CompleteInitialization();
}

void UserModeApiMonitorFeature::Shutdown() {
  connection_.Disconnect();
  service_->Shutdown();
}

bool UserModeApiMonitorFeature::TakeCreationTrace(std::uint32_t parent_pid,
                                                  std::uint64_t parent_start,
                                                  std::uint64_t child_start, CreationTrace* out) {
  return host_.TakeCreationTrace(parent_pid, parent_start, child_start, out);
}

}  // namespace VELTA::BL
