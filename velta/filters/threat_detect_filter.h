// The threat-detect rule module and filter: the rules of a detect document or
// of the custom rules of the threat-detect section compiled into one named rete
// network, and the decision whether a detection of the protection product (a
// detect, a silent detect or an AMSI scan) is dropped. Immutable once built:
// producers replace the whole filter when the section or the documents change.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rete/nodes.h"
#include "settings/settings_ser/file_change_settings.h"
#include "velta/filters/filter_networks.h"

namespace VELTA::Messages {
struct ThreatObject;
struct AmsiInfo;
class AmsiScan;
class ThreatDetect;
class SilentDetect;
}  // namespace VELTA::Messages

namespace VELTA::BL::Filter {
class RuleNetwork;
}  // namespace VELTA::BL::Filter

namespace VELTA::BL {

// The facts of one detection; built on the stack for one decision.
struct ThreatDetectFacts {
  std::wstring path;
  std::wstring subject;  // logged only
  std::wstring issuer;   // logged only
  std::wstring md5;
  std::wstring sha256;
  std::wstring cmdline;
  std::int32_t logonType = 0;
  bool isAdministrator = false;
  std::int32_t contentType = 0;
  std::vector<std::uint8_t> content;
};

using ThreatDetectRuleList = std::vector<std::shared_ptr<Settings::ThreatDetectMatchRule>>;

class ThreatDetectRules {
 public:
  // The "//Filters/Detect" rules of the document at `path`, validated against
  // the schema with white space kept; the rules read before a failure when
  // one occurs (a ContentType or MaxContentSize that is not a number is one).
  // Never throws.
  static ThreatDetectRuleList LoadRules(const std::wstring& path, const std::wstring& schema_path);

  // `restricting`: an include network. A network left without productions
  // matches every detection when it restricts and none otherwise.
  ThreatDetectRules(const ThreatDetectRuleList& rules, const std::wstring& name,
                    bool restricting = false);
  ~ThreatDetectRules();
  ThreatDetectRules(const ThreatDetectRules&) = delete;
  ThreatDetectRules& operator=(const ThreatDetectRules&) = delete;

  // None when nothing of the rule takes part.
  static std::shared_ptr<rete::production_node> CreateProductionNode(
      const Settings::ThreatDetectMatchRule& rule);
  // Appends the facts; always true.
  static bool CreateFacts(const ThreatDetectFacts& facts,
                          std::deque<rete::working_memory_element>& out);
  // Type 3: two lower-case hexadecimal digits per byte. Any other type: the
  // bytes as UTF-8 (invalid sequences become U+FFFD) up to the first NUL,
  // each carriage return turned into a line feed.
  static std::wstring ContentText(const std::vector<std::uint8_t>& content,
                                  std::int32_t content_type);
  // A first "#" becomes "?", so that the pattern is not taken for a variable
  // and still asks for one character there.
  static std::wstring EscapeLeadingHash(const std::wstring& text);

  bool IsMatched(const ThreatDetectFacts& facts) const;

  const std::wstring& Name() const;
  std::size_t ProductionCount() const;

 private:
  // The facts of CreateFacts the rules test, in the same order.
  void CreateTestedFacts(const ThreatDetectFacts& facts,
                         std::deque<rete::working_memory_element>& out) const;

  std::unique_ptr<Filter::RuleNetwork> inner_;
  // Bit i: the rules test the i-th attribute of CreateFacts.
  std::uint32_t tested_ = 0;
};

std::unique_ptr<ThreatDetectRules> MakeThreatDetectRules(const ThreatDetectRuleList& rules,
                                                         const std::wstring& name,
                                                         bool restricting = false);

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

class ThreatDetectFilter : public Filter::FilterNetworks<ThreatDetectRules> {
 public:
  // `include_document`, `exclude_document` and `schema`: full paths (the data
  // folder with "detects.include.filters.xml", "detects.exclude.filters.xml"
  // and "filters.xsd"). Every network is compiled before any is kept; an
  // exception of the rule engine leaves the constructor.
  ThreatDetectFilter(const Settings::ThreatDetectNotificationSettings& settings,
                     const std::wstring& include_document, const std::wstring& exclude_document,
                     const std::wstring& schema);
  ~ThreatDetectFilter();
  ThreatDetectFilter(const ThreatDetectFilter&) = delete;
  ThreatDetectFilter& operator=(const ThreatDetectFilter&) = delete;

  // True: the detection is dropped. Safe on any number of threads. A scan
  // is decided as an object with only the scan's process (which may be
  // absent); a detect by its object and its scanned content.
  bool IsFiltered(const Messages::AmsiScan& scan) const;
  bool IsFiltered(const Messages::ThreatDetect& detect) const;
  bool IsFiltered(const Messages::SilentDetect& detect) const;
  bool IsFiltered(const Messages::ThreatObject& object, const Messages::AmsiInfo& content) const;

  // The object's process when it has one, else its name, hashes and command
  // line; the content type 1 when its type text holds "text.", else 3.
  static void MakeFacts(ThreatDetectFacts& facts, const Messages::ThreatObject& object,
                        const Messages::AmsiInfo& content);
};

}  // namespace VELTA::BL::Filters
