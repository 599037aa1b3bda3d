// One update run through the update engine: the self-update engine task, then
// the bases-update engine task, each observed by this object, whose reports
// become product events and result values. Its only descendant, the bases
// update task, supplies the stop check and the event writer, creates the two
// engine tasks and overrides several observer methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "component/ozu/service_locator.h"
#include "velta/updates/update_engine.h"

namespace VELTA::Settings {
struct UpdateCommonSettings;
struct ConnectionOptions;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class ProductEventWriter;

class UpdateTask : public updater::IUpdateObserver {
 public:
  // Legacy result codes with a meaning here.
  static constexpr std::uint32_t kNothingToUpdate = 10;
  static constexpr std::uint32_t kCanceled = 19;
  static constexpr std::uint32_t kSelfUpdateBasesRejected = 39;

  // `name` is the owner's runtime task id; it names the engine cache folder.
  // Makes the task's locator and registers the engine's dependency services,
  // the file-transfer bridge factory, the product wellness and the component
  // download filter in it; a failure throws the framework result-code
  // exception with the failed step's text.
  UpdateTask(std::wstring name, std::shared_ptr<updater::IUpdateEngine> engine);
  ~UpdateTask() override;

  void CreateSelfUpdateTask(const std::wstring& product_version, const std::wstring& install_id,
                            const std::wstring& base_folder, const std::wstring& temp_folder,
                            const std::wstring& data_folder,
                            const Settings::UpdateCommonSettings& common,
                            const Settings::ConnectionOptions& connection);
  // True when both stages succeeded.
  bool deferred_start();
  // Publishes the stored legacy result code (event 82 on failure).
  void PublishResult();
  std::int32_t QuishellVerdict() const;

  std::uint32_t LegacyResultCode() const { return legacy_result_.load(); }
  std::uint32_t DownloadedBytes() const { return downloaded_bytes_.load(); }
  std::uint32_t ProgressValue() const { return progress_value_.load(); }
  std::int32_t Stage() const { return stage_.load(); }
  const std::wstring& Name() const { return name_; }
  // The engine cache folder: the update folder + "Cache\" + the name.
  std::wstring CacheFolder() const;

  // IUpdateObserver
  updater::result_t progress(const updater::ProgressRecord& record) override;
  updater::result_t PublishMessage(std::uint32_t code, const std::wstring& param1,
                                   const std::wstring& param2) override;
  updater::result_t PublishResult(std::uint32_t code, const std::wstring& message) override;
  updater::result_t StateNotification(int which, const std::wstring& text) override;
  updater::result_t ObserveReceivedFiles(const std::vector<updater::FileCategory>&) override;
  updater::result_t ShouldDownloadBase(const updater::ReceivedFile& file) override;
  updater::result_t ShouldDownloadPatch(const updater::PatchDescriptor& patch,
                                        const updater::PatchProperties& properties) override;
  updater::result_t PublishTaskLegacyResultCode(std::uint32_t code,
                                                const std::wstring& message) override;
  updater::result_t ObserveQuishellResult(std::int32_t code) override;
  updater::result_t VisitEolComponentsList(const std::vector<std::string>& names) override;

 protected:
  // True once the owning task has been asked to stop.
  virtual bool IsStopRequested() const = 0;
  // The product events of the update; null when the agent has no notifier.
  virtual ProductEventWriter* UpdateEvents() = 0;

  updater::result_t StopCheck() const { return IsStopRequested() ? updater::kStopRequested : 0; }
  updater::IUpdateEngine& Engine() { return *engine_; }
  // The task's locator, where the engine finds the product's services.
  ozu::IServiceLocator* Locator() const { return locator_.get(); }
  void SetBasesUpdateTask(std::unique_ptr<updater::IEngineTask> task) {
    bases_task_ = std::move(task);
  }
  void SetLegacyResultCode(std::uint32_t code) { legacy_result_ = code; }

 private:
  updater::result_t RunStage(updater::IEngineTask* task);
  void SetPstorAside();

  void ShutDownLocator();

  std::wstring name_;
  ozu::objptr<ozu::IServiceLocator> locator_;
  std::shared_ptr<updater::IUpdateEngine> engine_;
  std::unique_ptr<updater::IEngineTask> self_update_task_;
  std::unique_ptr<updater::IEngineTask> bases_task_;
  std::atomic<std::int32_t> stage_counter_{0};
  std::atomic<std::uint32_t> stage_value_{0};
  std::atomic<std::uint32_t> progress_value_{0};
  std::atomic<std::uint32_t> downloaded_bytes_{0};
  std::atomic<std::uint32_t> legacy_result_{0};
  std::atomic<std::int32_t> quishell_{0};
  std::atomic<std::int32_t> self_update_quishell_{0};
  std::atomic<std::int32_t> stage_{1};
};

}  // namespace VELTA::BL
