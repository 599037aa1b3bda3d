/*
 * Connects the bases manager to the agent as a feature. One adapter narrows the full agent to the
 * interface the manager works against, and the feature owns both objects and passes its own start
 * and stop on to the manager. The stored update time is also readable through the feature as the
 * bases date.
 */
#include "velta/updates/bases_manager_feature.h"

#include "qel/qel_env/environment_objects.h"
#include "settings/settings_ser/qel_settings.h"
#include "tool/system/velta_error.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"
#include "velta/feature_views.h"
#include "velta/sensor_api.h"
#include "velta/updates/bases_manager.h"
#include "velta/updates/updater_storage.h"

namespace VELTA::BL {

namespace {

class AgentForBases final : public BasesManagerAgent {
 public:
  explicit AgentForBases(SystemMonitorAgent& agent) : agent_(agent) {}
  bool ReadQelServiceSettings(Settings::QelServiceSettings& out) override {
    return agent_.ReadSettings(out);
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  WorkQueue& GetWorkQueue() override { return agent_.GetWorkQueue(); }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return agent_.GetSensorApi(); }
  telemetry::broker::EventProcessor& GetMessageBrokerProxy() override {
    auto* proxy =
        dynamic_cast<telemetry::broker::EventProcessor*>(agent_.GetMessageBrokerProxy().get());
    // The cast yields null both for an absent proxy and for one of another type, so either case
    // ends in error 17.
    if (proxy == nullptr)
      throw ProductError(17, __FILE__, __LINE__, "Message Broker Proxy not initialized");
    return *proxy;
  }
  void ApplyPatches(const ApplicationBasesUpdatedSignal& signal) override {
    // A signal without patches still reaches the agent, with an empty list, so its rtid and bases
    // folder are passed on.
    static const Settings::RecordList<Settings::Nelmor> kNone;
    agent_.ApplyPatches(signal.rtid, signal.patches ? *signal.patches : kNone, signal.currentBases);
  }

 private:
  SystemMonitorAgent& agent_;
};

class BasesManagerFeature final : public Feature, public BasesDateView {
 public:
  explicit BasesManagerFeature(SystemMonitorAgent& agent) : view_(agent), manager_(view_) {}
  void Init() override {
    // The cloud environment's locators find the engine's storage provider
    // (class 0x1C756242) through the update integration from now on.
    qel_env::SetUpdaterStorageFactory(updater_storage::GetUpdaterStorageProviderFactory);
    // Recovery comes before Subscribe: once subscribed, an update could swap folders while backups
    // are still being moved back.
    manager_.RecoverInterruptedUpdate();
    manager_.Subscribe();
  }
  void Shutdown() override {
    manager_.Unsubscribe();
    qel_env::SetUpdaterStorageFactory(nullptr);
  }
  std::uint64_t GetBasesDate() override {
    return static_cast<std::uint64_t>(manager_.GetBasesUpdateTime());
  }

 private:
  // Must stay declared before manager_, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  AgentForBases view_;
  BasesManager manager_;
};

}  // namespace

std::unique_ptr<Feature> MakeBasesManagerFeature(SystemMonitorAgent& agent) {
  return std::make_unique<BasesManagerFeature>(agent);
}

}  // namespace VELTA::BL
