// The registry filter: whether a registry change message is dropped, from
// the predefined registry documents of the data folder and the custom rules
// of section 5 (restricting decision: in Filtered mode with custom include
// rules only the custom networks decide).
#pragma once

#include <memory>
#include <string>

#include "settings/settings_ser/registry_network_settings.h"
#include "velta/filters/filter_networks.h"
#include "velta/filters/win_registry_filter.h"

namespace VELTA::Messages {
class WindowsRegistryOperation;
}

namespace VELTA::BL::Filters {

class WindowsRegistryFilter : public Filter::FilterNetworks<WinRegistryFilter> {
 public:
  // Reads the two documents (data folder + name) against data folder +
  // "filters.xsd" and compiles every network before it keeps any; an
  // exception of the rule engine leaves the constructor.
  WindowsRegistryFilter(const Settings::WindowsRegistryOperationNotificationSettings& settings,
                        const std::wstring& include_document_name,
                        const std::wstring& exclude_document_name, const std::wstring& data_folder);
  ~WindowsRegistryFilter();
  WindowsRegistryFilter(const WindowsRegistryFilter&) = delete;
  WindowsRegistryFilter& operator=(const WindowsRegistryFilter&) = delete;

  // The message must carry its process.
  WinRegistryFacts CreateFacts(const Messages::WindowsRegistryOperation& message) const;
  // True: the event is dropped. Safe on any number of threads.
  bool IsFiltered(const Messages::WindowsRegistryOperation& message) const;
};

}  // namespace VELTA::BL::Filters
