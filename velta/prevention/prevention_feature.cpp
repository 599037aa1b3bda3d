/*
 * Ties the prevention service to the agent. The host class answers the service's requests by
 * forwarding them to the agent's own objects, and the feature class passes the agent's lifecycle
 * calls on to the service. Init only announces the service; the real start happens in
 * InitComplete, and Shutdown undoes it.
 */
#include "velta/prevention/prevention_feature.h"

#include "velta/agent_settings.h"
#include "velta/sco_verifier.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

bool AgentPreventionHost::ReadSettings(Settings::PreventionSettings& out) {
  return agent_.ReadSettings(out);
}

// Posted to the work queue rather than fired here, because the service raises this while it holds
// its settings lock and subscribers should not run under it.
void AgentPreventionHost::RaiseEnabled(
    std::shared_ptr<const Settings::PreventionSettings> settings) {
  agent_.GetWorkQueue().Post(signals::MakeFireTask(
      agent_.GetSignalCommutator(), signals::PreventionServiceEnabled{std::move(settings)}));
}

void AgentPreventionHost::RaiseDisabled(
    std::shared_ptr<const Settings::PreventionSettings> settings) {
  agent_.GetWorkQueue().Post(signals::MakeFireTask(
      agent_.GetSignalCommutator(), signals::PreventionServiceDisabled{std::move(settings)}));
}

SignalConnection AgentPreventionHost::SubscribeSettingsChanged(
    std::function<void(std::uint32_t)> handler) {
  return agent_.GetSignalCommutator().Subscribe(
      [handler = std::move(handler)](const ApplicationSettingsChangedSignal& signal) {
        handler(signal.section);
      });
}

std::shared_ptr<Kernel::ISensorProcess> AgentPreventionHost::Sensor() {
  return agent_.GetSensorApi();
}

std::shared_ptr<ISystemCriticalObjectsVerifier> AgentPreventionHost::ScoVerifier() {
  auto feature = agent_.GetScoVerifier();
  // A null feature also ends as a null verifier, since the cast of a null pointer gives null.
  auto* verifier = dynamic_cast<ISystemCriticalObjectsVerifier*>(feature.get());
  if (verifier == nullptr) return nullptr;
  // The aliasing constructor points at the verifier interface but shares ownership of the whole
  // feature, so the verifier lives as long as the caller holds it.
  return std::shared_ptr<ISystemCriticalObjectsVerifier>(std::move(feature), verifier);
}

ImageTrackChangesStore* AgentPreventionHost::ImageCache() {
  return queued_.ImageTrackChangesDatabase();
}

void AgentPreventionHost::WriteEvent(std::uint16_t id, const PreventionRecord& record) {
  ProductEventWriter& events = agent_.GetEventNotifier();
  switch (id) {
    case PreventionCodes::kApplicationLockEvent:
      return events.WritePreventionApplicationLock(record);
    case PreventionCodes::kApplicationLockAuditEvent:
      return events.WritePreventionApplicationLockAudit(record);
    case PreventionCodes::kDocumentLockEvent:
      return events.WritePreventionDocumentLock(record);
    case PreventionCodes::kDocumentLockAuditEvent:
      return events.WritePreventionDocumentLockAudit(record);
    case PreventionCodes::kSkipObjectEvent:
      return events.WritePreventionSkipObject(record);
    // An id outside the five above writes nothing.
    default:
      return;
  }
}

telemetry::broker::EventProcessor& AgentPreventionHost::BrokerProxy() {
  return AgentBrokerProxy(agent_);
}

// The service keeps a reference to host_, so host_ must stay declared before service_: it is then
// built first and destroyed last.
PreventionFeature::PreventionFeature(SystemMonitorAgent& agent)
    : host_(agent), service_(std::make_unique<PreventionService>(host_)) {}

PreventionFeature::~PreventionFeature() = default;

void PreventionFeature::Init() {
  service_->Initialize();
}

void PreventionFeature::InitComplete() {
  service_->CompleteInitialization();
}

void PreventionFeature::Shutdown() {
  service_->Shutdown();
}

std::unique_ptr<Feature> MakePreventionFeature(SystemMonitorAgent& agent) {
  return std::make_unique<PreventionFeature>(agent);
}

}  // namespace VELTA::BL
