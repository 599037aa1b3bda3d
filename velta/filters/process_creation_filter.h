// The process-creation filter: decides per process whether its events are
// dropped, from the predefined include and exclude documents of the data
// folder, the custom rules of the process-creation section and, when asked
// for, the cloud reputation of the image. Immutable once built: producers
// replace the whole object when the section or the documents change.
#pragma once

#include <memory>
#include <string>

#include "settings/settings_ser/process_notification_settings.h"
#include "velta/filters/exec_image_filter.h"

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::Messages {
class ProcessCreation;
class ProcessTokenChanged;
}  // namespace VELTA::Messages

namespace VELTA::BL {
class IQelService;
class AdministratorsMembership;
class ImageInfoFinder;
}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

class ProcessCreationFilter {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any; an
  // exception of the rule engine leaves the constructor. `reputation`,
  // `image_cache` and `agent` may be empty.
  ProcessCreationFilter(const Settings::CreateProcessNotificationSettings& settings,
                        const std::wstring& include_document_name,
                        const std::wstring& exclude_document_name,
                        std::shared_ptr<IQelService> reputation,
                        std::shared_ptr<ImageInfoFinder> image_cache,
                        const AdministratorsMembership* agent, const std::wstring& data_folder);
  ~ProcessCreationFilter();
  ProcessCreationFilter(const ProcessCreationFilter&) = delete;
  ProcessCreationFilter& operator=(const ProcessCreationFilter&) = delete;

  // True: the process's events are dropped. Safe on any number of threads; an
  // exception of the reputation service leaves it.
  bool IsFiltered(const system_audit::runtime_process_info& process) const;
  bool IsFiltered(const Messages::ProcessCreation& message) const;
  bool IsFiltered(const Messages::ProcessTokenChanged& message) const;

  void CreateFacts(ExecImageFacts& facts, const system_audit::runtime_process_info& process) const;

  EventTransferMode Mode() const { return mode_; }
  bool CustomIncludeInUse() const { return customIncludeInUse_; }
  bool CustomExcludeInUse() const { return customExcludeInUse_; }
  // The networks, each null when not built.
  const ExecImageFilter* CustomInclude() const { return customInclude_.get(); }
  const ExecImageFilter* CustomExclude() const { return customExclude_.get(); }
  const ExecImageFilter* PredefinedInclude() const { return predefinedInclude_.get(); }
  const ExecImageFilter* PredefinedExclude() const { return predefinedExclude_.get(); }

 private:
  EventTransferMode mode_ = EventTransferMode::All;
  bool useQel_ = false;
  bool customIncludeInUse_ = false;
  bool customExcludeInUse_ = false;
  std::unique_ptr<ExecImageFilter> customInclude_;
  std::unique_ptr<ExecImageFilter> customExclude_;
  std::unique_ptr<ExecImageFilter> predefinedInclude_;
  std::unique_ptr<ExecImageFilter> predefinedExclude_;
  const AdministratorsMembership* agent_ = nullptr;
  std::shared_ptr<ImageInfoFinder> imageCache_;
  std::shared_ptr<IQelService> reputation_;
};

}  // namespace VELTA::BL::Filters
