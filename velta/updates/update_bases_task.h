// The response task 0x1009: the update of bases and modules. A run copies the
// bases in use into a folder of its own, lets the update engine first update
// itself and then the bases and product patches in that folder, decides which
// patches and maintenance packs may be downloaded, records the available ones
// in the patch information store, fills the task result and posts
// ApplicationBasesUpdatedSignal to the agent's work queue, on which the bases
// manager accepts the new bases.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/status/product_status.h"
#include "settings/tasks/task_type.h"
#include "velta/tasks/task.h"
#include "velta/updates/update_task.h"

namespace VELTA::Settings {
struct ConnectionSettings;
struct UpdateBasesSettings;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class ProductEventWriter;
class ProxyProvider;
class CryptoProvider;

// What the update task uses of the agent.
class UpdateTaskServices {
 public:
  virtual ~UpdateTaskServices() = default;
  // VELTA::ProductError 17 "Event Notifier not initialized" when absent.
  virtual ProductEventWriter& GetEventNotifier() = 0;
  // False when the section cannot be read.
  virtual bool ReadConnectionSettings(Settings::ConnectionSettings& out) = 0;
  // The product's crypto provider on a stored password.
  virtual std::wstring DecryptPassword(const std::vector<std::uint8_t>& encrypted) = 0;
  // Nullopt without a managed-detection service, else whether it is active.
  virtual std::optional<bool> IsMdrActivated() = 0;
  // Posts the signal to the agent's work queue; does not wait for it.
  virtual void PostBasesUpdated(const ApplicationBasesUpdatedSignal& signal) = 0;
  // The agent's proxy provider and crypto provider, which answer the
  // downloads' demands for proxy credentials; null when there are none.
  virtual class ProxyProvider* GetProxyProvider() { return nullptr; }
  virtual class CryptoProvider* GetCryptoProvider() { return nullptr; }
  // The engine of one run; the variables expand its settings' %Name% forms.
  virtual std::shared_ptr<updater::IUpdateEngine> CreateUpdateEngine(
      std::map<std::wstring, std::wstring> variables) {
    return updater::CreateUpdateEngine(std::move(variables));
  }
};

// "MP" 1, "CF" 2, "CFRECALL" 3 before the first "{"; the uid from the "{" on.
// False when the name is not a patch's.
bool ParseFixName(const std::wstring& fix_name, std::int32_t* type, std::wstring* uid);

// The patch record the task keeps: PatchCode the uid, State the type (1
// maintenance pack, 2 patch, 3 recall), Name the patch name, MoreInfoUrl its
// KB URL.
using PatchEntry = Settings::Nelmor;

class UpdateBasesTask : public TaskImpl<TaskType::UpdateBases, NormalPriorityTaskTrait>,
                        public UpdateTask {
 public:
  explicit UpdateBasesTask(const TaskCreation& creation);
  ~UpdateBasesTask() override;

  // Observer methods of the update task that this task supplies.
  updater::result_t progress(const updater::ProgressRecord& record) override;
  updater::result_t PublishResult(std::uint32_t code, const std::wstring& message) override;
  updater::result_t PublishTaskLegacyResultCode(std::uint32_t code,
                                                const std::wstring& message) override;
  updater::result_t ObserveReceivedFiles(
      const std::vector<updater::FileCategory>& categories) override;
  updater::result_t ShouldDownloadBase(const updater::ReceivedFile& file) override;
  updater::result_t ShouldDownloadPatch(const updater::PatchDescriptor& patch,
                                        const updater::PatchProperties& properties) override;
  using UpdateTask::PublishResult;

  // The patch decisions (also driven directly by tests).
  bool ShouldDownloadFile(const PatchEntry& record) const;
  void LoadAvailablePatches();
  void ApplyPatches();
  void SetInstalledPatches(std::vector<std::wstring> codes) {
    installed_patches_ = std::move(codes);
  }
  void SetModulesFlags(bool download_planned, bool install_critical, bool install_approved,
                       bool check_modules);
  const std::vector<std::shared_ptr<PatchEntry>>& AvailablePatches() const { return available_; }
  const std::vector<std::shared_ptr<PatchEntry>>& PatchesToApply() const { return to_apply_; }

  bool BasesChanged() const { return bases_changed_.load(); }
  bool SelfUpdateBasesUpdated() const { return supd_updated_.load(); }
  const std::wstring& TaskBasesFolder() const { return task_bases_folder_; }

 protected:
  void Run() override;
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;
  bool IsStopRequested() const override { return IsCancellationRequested(); }
  ProductEventWriter* UpdateEvents() override;

 private:
  UpdateTaskServices* UpdateServices() const;
  void Prepare();
  void CreateUpdateEngineTask(const Settings::UpdateBasesSettings& settings,
                              const std::wstring& base_folder, const std::wstring& version,
                              const std::wstring& id_text, std::uint32_t language_id);
  Settings::ConnectionOptions EffectiveConnectionOptions(const char* proxy_log,
                                                         const char* auto_log,
                                                         const char* none_log);
  void CopyCurrentBases(const std::wstring& destination);
  void RemoveTaskBasesFolder();
  updater::result_t PublishLegacy(const char* text, std::uint32_t code,
                                  const std::wstring& message);
  std::shared_ptr<PatchEntry> ConstructNelmor(const updater::PatchDescriptor& patch,
                                              const updater::PatchProperties& properties);
  updater::result_t ProcessMaintancePack(const PatchEntry& record);
  updater::result_t ProcessPatch(const PatchEntry& record);
  void ProcessPatchRecall(const PatchEntry& record);
  bool PatchFileExists(const PatchEntry& record) const;
  void RemoveInstalledFromAvailable(const std::wstring& uid);

  std::atomic<bool> bases_changed_{false};
  std::atomic<bool> patches_downloaded_{false};
  std::atomic<bool> supd_updated_{false};
  bool download_planned_ = true;
  bool install_critical_ = true;
  bool install_approved_ = false;
  bool check_modules_ = true;
  std::wstring task_bases_folder_;
  std::wstring current_bases_folder_;
  std::vector<std::wstring> installed_patches_;
  std::mutex patches_mutex_;
  std::vector<std::shared_ptr<PatchEntry>> available_;
  std::vector<std::shared_ptr<PatchEntry>> to_apply_;
};

}  // namespace VELTA::BL
