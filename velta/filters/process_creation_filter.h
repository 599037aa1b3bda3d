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
#include "velta/filters/filter_networks.h"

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

class ProcessCreationFilter : public Filter::FilterNetworks<ExecImageFilter> {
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

 private:
  // The facts a rule of some network tests (the path always, for the log);
  // what no rule tests is left empty.
  struct TestedFacts {
    bool cmdline = false;
    bool md5 = false;
    bool sha256 = false;
    bool image = false;  // description, names, signer
    bool administrator = false;
  };
  void CreateFacts(ExecImageFacts& facts, const system_audit::runtime_process_info& process,
                   const TestedFacts& tested) const;

  TestedFacts tested_;
  bool useQel_ = false;
  const AdministratorsMembership* agent_ = nullptr;
  std::shared_ptr<ImageInfoFinder> imageCache_;
  std::shared_ptr<IQelService> reputation_;
};

}  // namespace VELTA::BL::Filters
