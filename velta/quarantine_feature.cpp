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

// The quarantine writers of the agent's event notifier, looked up at each
// write: an absent notifier fails that write only.
class AgentQuarantineEvents final : public QuarantineEventWriter {
 public:
  explicit AgentQuarantineEvents(SystemMonitorAgent& agent) : agent_(agent) {}
  void WriteObjectAddedToQuarantine(const QuarantineObjectRecord& r) override {
    agent_.GetEventNotifier().WriteObjectAddedToQuarantine(r);
  }
  void WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord& r) override {
    agent_.GetEventNotifier().WriteObjectNotAddedToQuarantine(r);
  }
  void WriteQuarantineObjectRemoved(const QuarantineObjectRecord& r) override {
    agent_.GetEventNotifier().WriteQuarantineObjectRemoved(r);
  }
  void WriteQuarantineObjectRestored(const QuarantineObjectRecord& r) override {
    agent_.GetEventNotifier().WriteQuarantineObjectRestored(r);
  }
  void WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord& r) override {
    agent_.GetEventNotifier().WriteQuarantineObjectNotRemoved(r);
  }
  void WriteQuarantineObjectNotRestored(const QuarantineFailureRecord& r) override {
    agent_.GetEventNotifier().WriteQuarantineObjectNotRestored(r);
  }
  void WriteMaximumQuarantineSizeExceeded() override {
    agent_.GetEventNotifier().WriteMaximumQuarantineSizeExceeded();
  }
  void WriteQuarantineStorageCleared() override {
    agent_.GetEventNotifier().WriteQuarantineStorageCleared();
  }
  void WriteQuarantineFreeSpaceThreshold() override {
    agent_.GetEventNotifier().WriteQuarantineFreeSpaceThreshold();
  }
  void WriteQuarantineStorageNotCleared() override {
    agent_.GetEventNotifier().WriteQuarantineStorageNotCleared();
  }
  void WriteQuarantineError(std::uint32_t code, const std::wstring& text) override {
    agent_.GetEventNotifier().WriteQuarantineError(code, text);
  }
  void WriteQuarantineObjectSkipped(const QuarantineFailureRecord& r) override {
    agent_.GetEventNotifier().WriteQuarantineObjectSkipped(r);
  }

 private:
  SystemMonitorAgent& agent_;
};

class AgentForQuarantine final : public QBStorageAgent {
 public:
  explicit AgentForQuarantine(SystemMonitorAgent& agent) : agent_(agent), events_(agent) {}
  bool ReadQuarantineSettings(Settings::QuarantineSettings& settings) override {
    return agent_.GetSettingsManager().GetSettings(settings);
  }
  SettingsSignalCommutator& GetSettingsSignals() override { return agent_.GetSignalCommutator(); }
  QuarantineEventWriter& GetQuarantineEvents() override { return events_; }

 private:
  SystemMonitorAgent& agent_;
  AgentQuarantineEvents events_;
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
  AgentForQuarantine view_;
  QBStorage storage_;
};

}  // namespace

std::unique_ptr<QuarantineEventWriter> MakeAgentQuarantineEvents(SystemMonitorAgent& agent) {
  return std::make_unique<AgentQuarantineEvents>(agent);
}

std::unique_ptr<Feature> MakeQuarantineStorage(SystemMonitorAgent& agent) {
  return std::make_unique<QuarantineStorageFeature>(agent);
}

QBStorage& QBStorageOf(Feature& feature) {
  auto* quarantine = dynamic_cast<QuarantineStorageFeature*>(&feature);
  if (quarantine == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Quarantine Storage not initialized");
  return quarantine->storage();
}

}  // namespace VELTA::BL
