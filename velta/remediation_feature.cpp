/*
 * Plugs the remediation action center into the agent as a feature. MakeRemediationActionCenter
 * builds a RemediationFeature, which owns the center together with the adapter that center works
 * through. Requests for settings, tasks, quarantine, decryption and event writing pass through
 * that adapter to the agent, and the adapter keeps no state except its reference to the agent.
 * Building the feature does not call Start on the center: InitComplete does that, and Shutdown
 * calls Stop.
 */
#include <memory>

#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "tool/crypt/crypto_provider.h"
#include "velta/agent.h"
#include "velta/detail/settings_manager.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/remediation/remediation_action_center.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

namespace {

// The agent as the remediation action center sees it; every feature is
// looked up at its use, so an absent one fails that action only.
class AgentForRemediation final : public RemediationAgent, public RemediationEventWriter {
 public:
  // Only a reference is kept, so the agent must outlive this adapter and the feature that holds
  // it.
  explicit AgentForRemediation(SystemMonitorAgent& agent) : agent_(agent) {}
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  bool GetSandboxSettings(Settings::SandBoxServerSettings& out) override {
    return agent_.GetSettingsManager().GetSettings(out);
  }
  bool GetIsolationProfiles(Settings::NetworkIsolationProfilesSettings& out) override {
    return agent_.GetSettingsManager().GetSettings(out);
  }
  bool GetIsolationSettings(Settings::NetworkIsolationSettings& out) override {
    return agent_.GetSettingsManager().GetSettings(out);
  }
  bool SetIsolationSettings(const Settings::NetworkIsolationSettings& value) override {
    return agent_.GetSettingsManager().SetSettings(value);
  }
  TaskStore& GetTaskStore() override { return agent_.GetSettingsManager().Tasks(); }
  // The adapter implements the event writer interface too, so it hands out itself; the Write
  // methods below then forward each record to the agent's event notifier.
  RemediationEventWriter& GetRemediationEvents() override { return *this; }
  QBStorage& GetQuarantineStorage() override { return QBStorageOf(agent_.GetQuarantineStorage()); }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override {
    // The result is a borrowed raw pointer, so the caller must not delete it.
    return AsScoVerifier(agent_.GetScoVerifier().get());
  }
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& encrypted) override {
    return agent_.GetCryptoProvider().Decrypt(encrypted);
  }
  void WriteRemediationQuarantinedFile(const RemediationRecord& r) override {
    agent_.GetEventNotifier().WriteRemediationQuarantinedFile(r);
  }
  void WriteRemediationQuarantineFileFailed(const RemediationRecord& r) override {
    agent_.GetEventNotifier().WriteRemediationQuarantineFileFailed(r);
  }
  void WriteRemediationNeedReboot(const RemediationRecord& r) override {
    agent_.GetEventNotifier().WriteRemediationNeedReboot(r);
  }
  void WriteRemediationNeedScanCriticalAreas() override {
    agent_.GetEventNotifier().WriteRemediationNeedScanCriticalAreas();
  }
  void WriteRemediationQuarantineFileSkipped(const RemediationRecord& r) override {
    agent_.GetEventNotifier().WriteRemediationQuarantineFileSkipped(r);
  }

 private:
  SystemMonitorAgent& agent_;
};

// Created in the regular part, started at the beginning of the start part,
// stopped at shutdown.
class RemediationFeature final : public Feature {
 public:
  explicit RemediationFeature(SystemMonitorAgent& agent) : view_(agent), center_(view_) {}
  void InitComplete() override { center_.Start(); }
  void Shutdown() override { center_.Stop(); }

 private:
  // The order of these two members matters: center_ is constructed with view_, so view_ must be
  // declared first. Destruction runs the other way, and the center is gone before the adapter it
  // refers to.
  AgentForRemediation view_;
  RemediationActionCenter center_;
};

}  // namespace

std::unique_ptr<Feature> MakeRemediationActionCenter(SystemMonitorAgent& agent) {
  return std::make_unique<RemediationFeature>(agent);
}

}  // namespace VELTA::BL
