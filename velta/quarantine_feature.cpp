/*
 * Makes the quarantine storage available as a feature of the agent. MakeQuarantineStorage builds
 * one object that holds both the storage and the adapter through which it reaches the agent, Init
 * and Shutdown start and stop it, and QBStorageOf gets the storage back out of a plain Feature
 * reference.
 */
#include <memory>

#include "settings/settings_ser/quarantine_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/detail/settings_manager.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"
#include "velta/quarantine/qb_storage.h"

namespace VELTA::BL {

namespace {

class AgentForQuarantine final : public QBStorageAgent {
 public:
  explicit AgentForQuarantine(SystemMonitorAgent& agent) : agent_(agent) {}
  bool ReadQuarantineSettings(Settings::QuarantineSettings& settings) override {
    // A false from the settings manager is passed through, so the caller can tell missing settings
    // from read ones.
    return agent_.GetSettingsManager().GetSettings(settings);
  }
  SettingsSignalCommutator& GetSettingsSignals() override { return agent_.GetSignalCommutator(); }
  // Looked up at each write: an absent notifier fails that write only.
  QuarantineEventWriter& GetQuarantineEvents() override { return agent_.GetEventNotifier(); }

 private:
  SystemMonitorAgent& agent_;
};

// One object for both accessors, of the quarantine kind.
class QuarantineStorageFeature final : public Feature, public QuarantineLimitsView {
 public:
  explicit QuarantineStorageFeature(SystemMonitorAgent& agent)
      : view_(agent), storage_(QBStorage::kQuarantine, view_) {}
  void Init() override { storage_.Start(); }
  void Shutdown() override { storage_.Stop(); }
  void CheckLimits() override { storage_.CheckLimits(); }
  QBStorage& storage() { return storage_; }

 private:
  // Must stay before storage_, which is built with a reference to it and has to be destroyed
  // first.
  AgentForQuarantine view_;
  QBStorage storage_;
};

}  // namespace

std::unique_ptr<Feature> MakeQuarantineStorage(SystemMonitorAgent& agent) {
  return std::make_unique<QuarantineStorageFeature>(agent);
}

QBStorage& QBStorageOf(Feature& feature) {
  // The pointer form yields null for a feature of another type, which becomes ProductError 17
  // instead of std::bad_cast.
  auto* quarantine = dynamic_cast<QuarantineStorageFeature*>(&feature);
  if (quarantine == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Quarantine Storage not initialized");
  return quarantine->storage();
}

}  // namespace VELTA::BL
