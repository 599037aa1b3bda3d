// The registry rule network: registry filter documents and custom registry
// rules compiled into one rete network, and the match of one registry event's
// facts against it. Used by the registry filter and on its own for the
// managed-protection document "mdr.registry.filters.xml".
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rete/nodes.h"
#include "settings/settings_ser/registry_network_settings.h"

namespace VELTA::BL {

// The facts of one registry event; whoever fills it sets the numbers.
struct WinRegistryFacts {
  std::wstring keyPath;  // upper-cased
  std::wstring valueName;
  std::uint32_t type = 0;
  std::wstring value;  // lower-case hex of at most 512 bytes
  std::int32_t operation = -1;
  std::wstring prevKeyPath;
  std::uint32_t prevType = 0;
  std::wstring prevValue;
  std::wstring path;  // image path of the process
  std::wstring cmdline;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
};

using WinRegistryRules = std::vector<std::shared_ptr<Settings::WinRegistryMatchRule>>;

class WinRegistryFilter {
 public:
  // The data of a registry value enters the facts as at most this many bytes.
  static constexpr std::size_t kValueFactBytes = 512;

  // Reads "//Filters/Registry"; never throws: a failure is logged and the
  // rules read before it are returned.
  static WinRegistryRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // One production per rule with a field that takes part, in rule order.
  WinRegistryFilter(const WinRegistryRules& rules, const std::wstring& name);
  ~WinRegistryFilter();
  WinRegistryFilter(const WinRegistryFilter&) = delete;
  WinRegistryFilter& operator=(const WinRegistryFilter&) = delete;

  static std::list<std::shared_ptr<rete::production_node>> CreateProductions(
      const Settings::WinRegistryMatchRule& rule);
  // Null when no field of the rule takes part.
  static std::shared_ptr<rete::production_node> CreateProductionNode(
      const Settings::WinRegistryMatchRule& rule);
  // "\HKEY_LOCAL_MACHINE\" and "\HKEY_USERS\" in their kernel form (first
  // occurrence each, case-sensitive); nothing else is translated.
  static std::wstring ToKernelPath(const std::wstring& path);
  static bool CreateFacts(const WinRegistryFacts& facts,
                          std::deque<rete::working_memory_element>& out);
  // Lower-case hex of the first kValueFactBytes bytes.
  static std::wstring ValueFactText(const std::vector<std::uint8_t>& data);

  // Matches under the network's lock; the facts leave the network afterwards.
  bool IsMatched(const WinRegistryFacts& facts) const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

std::unique_ptr<WinRegistryFilter> MakeWinRegistryFilter(const WinRegistryRules& rules,
                                                         const std::wstring& name);

}  // namespace VELTA::BL
