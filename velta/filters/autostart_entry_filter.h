// The autostart-entry filter: decides whether an autostart entry is dropped
// before the managed-detection channel, from the image information of the
// entry's file, the "dll" rule networks and, when asked for, the cloud
// reputation of the file. The twin of the image-load filter, on the module
// facts only. Immutable once built.
#pragma once

#include <memory>
#include <string>

#include "velta/filters/image_load_filter.h"

namespace VELTA::Messages {
class AutoStartEntry;
}

namespace VELTA::BL::Filters {

class AutoStartEntryFilter : public LoadImageDecision {
 public:
  // Reads the two documents at their full paths against `schema_path` and
  // compiles every network before it keeps any; the signer rules "Microsoft*"
  // and "Lumetrica*" join a custom exclude list in use. `reputation` may be
  // empty; a service that asks the agent on each call (QelServiceLazyInit)
  // reaches the cloud service in force at decision time.
  AutoStartEntryFilter(const Settings::LoadImageNotificationSettings& settings,
                       const std::wstring& include_document_path,
                       const std::wstring& exclude_document_path, const std::wstring& schema_path,
                       std::shared_ptr<IQelService> reputation);
  ~AutoStartEntryFilter();
  AutoStartEntryFilter(const AutoStartEntryFilter&) = delete;
  AutoStartEntryFilter& operator=(const AutoStartEntryFilter&) = delete;

  // The settings the cloud-network producer builds it from: the section's
  // defaults with "UseQel" set.
  static Settings::LoadImageNotificationSettings ProducerSettings();

  // True: the entry is dropped. Safe on any number of threads; an exception
  // of the reputation service leaves it.
  bool IsFiltered(const Messages::AutoStartEntry& event, ImageLoadFilterResult& result) const;
  bool IsFiltered(const Messages::AutoStartEntry& event) const;

  // Module facts from the entry's image information (all empty without it);
  // the process facts stay empty.
  void CreateFacts(LoadImageFacts& facts, const Messages::AutoStartEntry& event) const;

  bool UseQel() const { return useQel_; }

 private:
  bool useQel_ = false;
  std::shared_ptr<IQelService> reputation_;
};

}  // namespace VELTA::BL::Filters
