// The exec-image rule module: the rules of an exec-image document or of the
// custom rules of a settings section compiled into one named rete network, and
// the facts of one process matched against it. The process-creation filter
// and the user-mode API monitor's injection decision run on it.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rete/nodes.h"
#include "settings/settings_ser/process_notification_settings.h"

namespace rete {
class network;
}
namespace platform::xml {
class Element;
}
namespace VELTA::xmldom {
class RuleDocumentReader;
}

namespace VELTA::BL::Filter {

class RuleNetwork;

// Fills Id, Path and CmdLine from the element's attributes and the version,
// signature and hash fields from its "VersionInfo", "Signature" and "Hash"
// children, as the exec-image document writes an Image element; the reader's
// failures pass through.
void ReadExecImageElement(const VELTA::xmldom::RuleDocumentReader& reader,
                          const platform::xml::Element& element, Settings::ExecImageInfo& info);

}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

// The facts of one event; owned by the caller for one match.
struct ExecImageFacts {
  std::wstring path;
  std::wstring cmdline;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
  std::int32_t logonType = 0;
  bool isAdministrator = false;
  std::wstring parentPath;
  std::wstring parentCmdline;
  std::wstring grandParentPath;
  std::wstring grandParentCmdline;
};

// A rule's production: named by the rule's Id, carrying its TelemetryFilters.
class ExecImageNode : public rete::production_node {
 public:
  ExecImageNode(std::wstring id, std::uint64_t telemetry_filters)
      : rete::production_node(std::move(id)), telemetry_filters_(telemetry_filters) {}
  std::uint64_t TelemetryFilters() const { return telemetry_filters_; }

 private:
  std::uint64_t telemetry_filters_;
};

// One matched rule.
struct ExecImageMatch {
  std::wstring id;
  std::uint64_t telemetryFilters = 0;
  bool operator==(const ExecImageMatch&) const = default;
};

using ExecImageRules = std::vector<std::shared_ptr<Settings::ExecImageMatchRule>>;
using MatchedProductions = std::list<std::shared_ptr<rete::production_node>>;

class ExecImageFilter {
 public:
  // The rules of the exec-image document at `path`, validated against the
  // schema; the rules read before a failure when one occurs. Never throws.
  static ExecImageRules LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // Builds the network `name` from the rules ("Inclusion" of each); rete
  // exceptions leave the constructor.
  ExecImageFilter(const ExecImageRules& rules, const std::wstring& name);
  ~ExecImageFilter();
  ExecImageFilter(const ExecImageFilter&) = delete;
  ExecImageFilter& operator=(const ExecImageFilter&) = delete;

  // None, one, or with a WOW64 twin of the path two productions of the same Id.
  static std::list<std::shared_ptr<ExecImageNode>> CreateProductions(
      const Settings::ExecImageMatchRule& rule);
  // None when no field of the rule takes part.
  static std::shared_ptr<ExecImageNode> CreateProductionNode(
      const Settings::ExecImageMatchRule& rule);
  // Appends the fourteen facts; true when the list is not empty.
  static bool CreateFacts(const ExecImageFacts& facts,
                          std::deque<rete::working_memory_element>& out);
  // Whether a rule of the network tests the fact `attribute` ("path",
  // "sha256", "accountType"...): what no rule tests need not be worked out.
  bool Tests(const wchar_t* attribute) const;

  // The productions the facts activate (in the network's order); none when no
  // facts were built. The network's lock is held for the whole cycle of
  // adding, reading and removing the facts.
  std::shared_ptr<MatchedProductions> Match(const ExecImageFacts& facts) const;
  bool IsMatched(const ExecImageFacts& facts) const;
  // Appends Id and TelemetryFilters of every match; true when any.
  bool GetMatchedRules(const ExecImageFacts& facts, std::vector<ExecImageMatch>& out) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  // The facts of CreateFacts the rules test, in the same order.
  void CreateTestedFacts(const ExecImageFacts& facts,
                         std::deque<rete::working_memory_element>& out) const;
  std::wstring LogTail(const ExecImageFacts& facts) const;

  std::unique_ptr<Filter::RuleNetwork> inner_;
  // Bit i: the rules test the i-th fact of CreateFacts.
  std::uint32_t tested_ = 0;
};

std::unique_ptr<ExecImageFilter> MakeExecImageFilter(const ExecImageRules& rules,
                                                     const std::wstring& name);

}  // namespace VELTA::BL
