#include "velta/handlers/agent_process_events.h"

#include "tool/system/velta_error.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/detail/settings_manager.h"
#include "velta/feature_views.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

AgentProcessEventContext::AgentProcessEventContext(SystemMonitorAgent& agent,
                                                   std::function<EtwKernelLogger&()> kernel_logger)
    : agent_(agent), kernel_logger_(std::move(kernel_logger)) {}

telemetry::broker::EventProcessor& AgentProcessEventContext::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

ImageTrackChangesStore* AgentProcessEventContext::ImageTrackChangesDatabase() {
  return dynamic_cast<ImageTrackChangesStore*>(agent_.GetImageTrackChangesDatabase().get());
}

std::optional<int> AgentProcessEventContext::CheckSystemCriticalProcess(
    std::uint32_t pid, std::uint32_t /*parent_pid*/, const std::wstring& image_path) {
  auto feature = agent_.GetScoVerifier();
  SystemCriticalObjectsVerifier* verifier = AsScoVerifier(feature.get());
  if (verifier == nullptr) return std::nullopt;
  ScoProcess process;
  process.pid = pid;
  process.has_image_path = true;
  process.image_path = image_path;
  return verifier->CheckProcess(kScoAskComponent, process);
}

bool AgentProcessEventContext::IsMdrActive() {
  auto* state = dynamic_cast<MdrActivityState*>(agent_.FindFeature(FeatureSlot::kMdrService).get());
  return state != nullptr && state->IsActive();
}

bool AgentProcessEventContext::TakeCreationTrace(std::uint32_t parent_pid,
                                                 std::uint64_t parent_start,
                                                 std::uint64_t child_start, CreationTrace* out) {
  // The monitor's reports keep them; without the monitor there are none.
  auto feature = agent_.FindFeature(FeatureSlot::kUserModeApiMonitor);
  auto* traces = dynamic_cast<CreationTraceView*>(feature.get());
  return traces != nullptr && traces->TakeCreationTrace(parent_pid, parent_start, child_start, out);
}

SettingsSignalCommutator& AgentProcessEventContext::SignalCommutator() {
  return agent_.GetSignalCommutator();
}

bool AgentProcessEventContext::GetSettings(Settings::CreateProcessNotificationSettings& out) {
  return agent_.GetSettingsManager().GetSettings(out);
}

CreateProcessNotificationFeature::CreateProcessNotificationFeature(
    SystemMonitorAgent& agent, std::function<EtwKernelLogger&()> kernel_logger)
    : context_(agent, std::move(kernel_logger)), notification_(context_) {}

void CreateProcessNotificationFeature::InitComplete() {
  notification_.Start();
}

void CreateProcessNotificationFeature::Shutdown() {
  notification_.Stop();
}

}  // namespace VELTA::BL
