// The process-wide map between ETW provider names and GUIDs: the providers
// the system knows, plus those of the instrumentation manifests the service
// loads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/guid.h"
#include "tool/etw/tdhxp.h"

namespace etw {

class provider_list {
 public:
  static provider_list& instance();
  // Tests that switch the OS identity rebuild the list.
  static void reset_instance();

  // Filled from the facade: TDH's providers, or on the legacy platform the
  // registered trace GUIDs and three fixed entries.
  explicit provider_list(TdhXP::loader& facade);

  // Error 1168 "uuid of provider was not found: name='...'" for an unknown name.
  GUID find_provider_uuid(const std::wstring& name) const;
  void add_provider(const std::wstring& name, const GUID& guid);
  // Loads the manifest (TDH, or the binary form) and adds its providers.
  void load_from_manifest(const std::wstring& path);

 private:
  TdhXP::loader& facade_;
  mutable std::mutex mutex_;
  std::unordered_map<std::wstring, GUID> by_name_;
  std::map<GUID, std::wstring> by_guid_;
};

// The providers ("//ns:provider", attributes name and guid) of an XML
// instrumentation manifest; empty when it cannot be read. Never throws.
std::vector<std::pair<std::wstring, GUID>> read_manifest_providers(const std::wstring& path);

}  // namespace etw
