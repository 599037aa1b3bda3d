#include "velta/mdr/mdr_agent_feature.h"

#include "platform/base/text.h"
#include "qel/qel_env/environment_objects.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/agent.h"
#include "velta/detail/storage_api.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"
#include "velta/qelservice.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {

// What the agent reaches of the service: the features of the agent object,
// each looked up at the call.
class AgentHost final : public MdrAgentHost {
 public:
  explicit AgentHost(SystemMonitorAgent& agent) : agent_(agent) {}

  SettingsManager& GetSettingsManager() override { return agent_.GetSettingsManager(); }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  void AddToBackup(const std::wstring& user, const std::wstring& path) override {
    QBStorageOf(agent_.GetBackupStorage()).Add(user, path);
  }
  std::uint64_t SendFileP2P(ozu::IServiceLocator* client, const std::string& path,
                            const std::string& verdict) override {
    return qel_env::SendFileToP2P(client, path, verdict);
  }
  std::uint64_t SendFileP2PAsync(ozu::IServiceLocator* client, const std::string& path,
                                 const std::string& verdict,
                                 const Messages::MDR::task::Md5& md5) override {
    std::uint8_t digest[16];
    std::copy(md5.begin(), md5.end(), digest);
    return qel_env::SendFileToP2PAsync(client, path, verdict, digest);
  }
  MdrCachedProcess FindProcessByUniqueId(std::uint64_t unique_pid) override {
    auto process = system_audit::runtime_process_cache::instance().get_by_unique_pid(unique_pid);
    return {process->pid(), process->image_path()};
  }
  std::vector<DWORD> EnumerateProcesses(const std::optional<std::wstring>& image_path) override {
    auto sensor = agent_.GetSensorApi();
    if (!sensor) throw ProductError(17, __FILE__, __LINE__, "Sensor API not initialized");
    if (!image_path) return EnumerateProcessIds(*sensor, false);
    try {
      return TerminateProcessTask::FindProcessesByPath(*sensor, *image_path, false, false);
    } catch (const ProductError& e) {
      if (e.code() == 10) return {};  // none has that image
      throw;
    }
  }
  ProcessEntryInfo QueryProcessEntry(DWORD pid) override {
    return QueryFullProcessEntry(pid, false);
  }
  void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path) override {
    auto* monitor =
        dynamic_cast<ProcessDumpView*>(&agent_.GetFeature(FeatureSlot::kUserModeApiMonitor));
    if (monitor == nullptr)
      throw ProductError(17, __FILE__, __LINE__, "User Mode Api Monitor not initialized");
    monitor->DumpProcessMemory(pid, dump_type, path);
  }
  std::wstring GetTempFolder() override { return BL::GetTempFolder(); }

 private:
  SystemMonitorAgent& agent_;
};

class MdrAgentFeature final : public Feature, public MdrAgentView {
 public:
  MdrAgentFeature(SystemMonitorAgent& agent, telemetry::broker::EventProcessor& broker,
                  std::string folder)
      : host_(agent), mdr_(broker, std::move(folder), host_) {}

  void ProcessResponse(const std::shared_ptr<IQelService>& service,
                       const std::array<std::uint8_t, 16>& machine_id) override {
    if (!service) throw std::runtime_error("Qel service not found");
    // The cloud client object of the full service carries the file transfers;
    // another service has none, and a transfer then fails on its own.
    ozu::objptr<ozu::IServiceLocator> client;
    if (auto* full = dynamic_cast<QelService*>(service.get())) client = full->GetServiceLocator();
    mdr_.ProcessResponse(client.get(), *service, machine_id);
  }
  std::size_t DiscardExpiredTasks() override { return mdr_.DiscardExpiredTasks(); }

 private:
  AgentHost host_;
  MdrAgent mdr_;
};

}  // namespace

std::unique_ptr<Feature> MakeMdrAgentFeature(SystemMonitorAgent& agent) {
  auto* broker = dynamic_cast<telemetry::broker::EventProcessor*>(
      agent.FindFeature(FeatureSlot::kMessageBroker).get());
  if (broker == nullptr) return nullptr;
  const std::wstring folder = GetQelFolder() + L"tasks\\";
  winapi::create_directories(folder);
  return std::make_unique<MdrAgentFeature>(agent, *broker, platform::WideToUtf8(folder));
}

}  // namespace VELTA::BL
