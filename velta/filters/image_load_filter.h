// The image-load filter: decides per loaded image whether a producer drops
// the event, from the predefined "dll" documents, the custom rules of the
// image-load section and, when asked for, the cloud reputation of the module.
// Immutable once built: producers replace the whole object when the section
// or the documents change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "settings/settings_ser/process_notification_settings.h"
#include "velta/filters/filter_networks.h"
#include "velta/filters/load_image_filter.h"

namespace system_audit {
class image_info;
}

namespace VELTA::Messages {
class LoadedImage;
}

namespace VELTA::BL {
class IQelService;
class AdministratorsMembership;
}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

// What one decision found, for the caller.
struct ImageLoadFilterResult {
  std::int32_t reputation = 1;  // the module's reputation when asked: 0, 1, 2 (trusted)
  bool includeMatched = false;  // an include network matched
  bool excludeMatched = false;  // the exclude network was consulted and matched
  bool filtered = false;        // the decision
};

// The networks and the reputation decision shared by the filters that decide
// on load-image facts (loaded images, autostart entries). `prefix` names the
// log lines.
class LoadImageDecision : public Filter::FilterNetworks<LoadImageFilter> {
 protected:
  using FilterNetworks::FilterNetworks;
  ~LoadImageDecision() = default;

  // Filtered mode: a trusted module is dropped unless the custom include
  // network names it; the custom exclude network then decides. Otherwise the
  // trusted flag, cleared by a predefined include match, then the predefined
  // exclude network. `facts` fills the record once the mode is logged.
  bool Decide(const char* prefix, bool use_qel, bool trusted,
              const std::function<void(LoadImageFacts&)>& facts,
              ImageLoadFilterResult& result) const;
};

// The module part of the facts from an image record, upper-cased; the signer
// (flags 0x5) logged at level 500 as "<prefix>: Module subject: ".
void FillModuleFacts(LoadImageFacts& facts, const system_audit::image_info& module,
                     const char* prefix);

class ImageLoadFilter : public LoadImageDecision {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any. When the
  // custom exclude list is in use, the signer rules "Microsoft*" and
  // "Lumetrica*" join it. Exceptions of the rule engine and of the WOW64 test
  // leave the constructor. `reputation` and `agent` may be empty.
  ImageLoadFilter(const Settings::LoadImageNotificationSettings& settings,
                  const std::wstring& include_document_name,
                  const std::wstring& exclude_document_name,
                  std::shared_ptr<IQelService> reputation, const AdministratorsMembership* agent,
                  const std::wstring& data_folder);
  ~ImageLoadFilter();
  ImageLoadFilter(const ImageLoadFilter&) = delete;
  ImageLoadFilter& operator=(const ImageLoadFilter&) = delete;

  // True: the event is dropped. Safe on any number of threads; an exception
  // of the reputation service leaves it.
  bool IsFiltered(const Messages::LoadedImage& message, ImageLoadFilterResult& result) const;
  bool IsFiltered(const Messages::LoadedImage& message) const;

  // Module facts from the message's image record, process facts from its
  // process record and that process's image; every text upper-cased.
  void CreateFacts(LoadImageFacts& facts, const Messages::LoadedImage& message) const;

  bool UseQel() const { return useQel_; }

  // The settings the networks are built from: a copy whose local and enforced
  // exclude lists carry the two signer rules when the custom exclude list is
  // in use.
  static Settings::LoadImageNotificationSettings WithSignerExclusions(
      const Settings::LoadImageNotificationSettings& settings);

 private:
  bool useQel_ = false;
  const AdministratorsMembership* agent_ = nullptr;
  std::shared_ptr<IQelService> reputation_;
};

}  // namespace VELTA::BL::Filters
