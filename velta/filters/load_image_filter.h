// The load-image rule module: the rules of a "dll" document, or the custom
// rules of the image-load section, compiled into one named rete network whose
// productions each carry their own exclusions. A rule matches the facts of a
// loaded image when its conditions on the module and the loading process hold
// and none of its exclusions does. Values and facts are both upper-cased and
// compared case-sensitively.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rete/network.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

// The facts of one loaded image; the owner stores every text upper-cased.
struct LoadImageFacts {
  std::wstring path;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring processPath;
  std::wstring processSubject;
  std::wstring processIssuer;
  std::wstring processMd5;
  std::wstring processSha256;
  std::wstring processDescr;
  std::wstring processOname;
  std::wstring processProduct;
  std::wstring processVersion;
  std::wstring cmdline;
  std::int32_t logonType = 0;
  bool isAdministrator = false;
};

// A rule's production: named by the rule's Id, with a network of one
// production per exclusion ("excl0000000001" onwards, per rule) and an include
// network that this module leaves empty. The node's own networks serve the
// first slot of the owning filter's network to check it; every other slot
// checks on copies of its own, made on its first check.
class LoadImageNode : public rete::production_node {
 public:
  LoadImageNode(const Settings::LoadImageMatchRule& rule,
                const std::shared_ptr<rete::node_factory>& factory);
  ~LoadImageNode() override;

  // Adds one exclusion production made of `conditions`; before any check.
  void AddExclusion(const std::deque<rete::condition>& conditions);
  // An exclusion per entry of the rule's Exclusions that has a field taking part.
  void AddExclusions(const Settings::LoadImageMatchRule& rule);
  // Whether the activated production counts for these facts: included by the
  // include network (or it has no productions) and not excluded. Called under
  // the lock of this thread's slot of the owning filter's network.
  bool Check(const LoadImageFacts& facts);

  const rete::network& IncludeNetwork() const { return includeNetwork_; }
  const rete::network& ExcludeNetwork() const { return excludeNetwork_; }
  std::int32_t ExclusionCount() const { return exclusionCount_; }

 private:
  struct Networks {
    rete::network* include;
    rete::network* exclude;
  };
  struct SlotCopy;
  static constexpr std::size_t kNoSlot = Filter::RuleNetwork::kSlots;
  Networks NetworksOf(std::size_t slot);

  std::shared_ptr<rete::node_factory> factory_;
  rete::network includeNetwork_;
  rete::network excludeNetwork_;
  std::int32_t exclusionCount_ = 0;
  // The attributes (bits in CreateFacts' order) the exclusions name.
  std::uint32_t tested_ = 0;
  // The slot the node's own networks serve, kNoSlot until one checks.
  std::atomic<std::size_t> ownerSlot_{kNoSlot};
  std::array<std::unique_ptr<SlotCopy>, Filter::RuleNetwork::kSlots> copies_;
};

using LoadImageRules = std::vector<std::shared_ptr<Settings::LoadImageMatchRule>>;

class LoadImageFilter {
 public:
  // The "//Filters/Image" rules of the document at `path`, validated against
  // the schema; the rules read before a failure when one occurs. Never throws.
  static LoadImageRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // Builds the network `name`; exceptions of the rule engine, and of the
  // WOW64 test, leave the constructor. A network without productions matches
  // nothing.
  LoadImageFilter(const LoadImageRules& rules, const std::wstring& name);
  ~LoadImageFilter();
  LoadImageFilter(const LoadImageFilter&) = delete;
  LoadImageFilter& operator=(const LoadImageFilter&) = delete;

  // None, one, or under WOW64 with a SysWOW64 / 64-bit program files twin of
  // the module path two productions of the same Id.
  static std::list<std::shared_ptr<LoadImageNode>> CreateProductions(
      const Settings::LoadImageMatchRule& rule, const std::shared_ptr<rete::node_factory>& factory);
  // None when no field of the rule's Inclusion takes part.
  static std::shared_ptr<LoadImageNode> CreateProductionNode(
      const Settings::LoadImageMatchRule& rule, const std::shared_ptr<rete::node_factory>& factory);
  // One condition per field that takes part, in the module's then the
  // process's order.
  static std::deque<rete::condition> CreateConditions(const Settings::LoadImageInfo& info);
  // Appends the 21 facts; true when the list is not empty.
  static bool CreateFacts(const LoadImageFacts& facts,
                          std::deque<rete::working_memory_element>& out);
  // Those of the attributes whose bits (in that order) `tested` has; the path
  // alone when it has none.
  static void CreateTestedFacts(const LoadImageFacts& facts, std::uint32_t tested,
                                std::deque<rete::working_memory_element>& out);
  // The first "%WINDIR%", "%OSDRIVE%", "%SYSTEM32%", "%PROGRAMFILES%" (exactly
  // so written) replaced by their variables, environment variables expanded,
  // then upper-cased.
  static std::wstring NormalizePath(const std::wstring& path);

  bool IsMatched(const LoadImageFacts& facts) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  std::unique_ptr<Filter::RuleNetwork> inner_;
  // The attributes (bits in CreateFacts' order) a production names.
  std::uint32_t tested_ = 0;
};

std::unique_ptr<LoadImageFilter> MakeLoadImageFilter(const LoadImageRules& rules,
                                                     const std::wstring& name);

}  // namespace VELTA::BL
