/*
 * Turns exec-image rules into rete productions and finds which of them the facts of one process
 * activate. LoadRules reads a document into rule objects; the constructor passes each rule through
 * CreateProductions, adds the results to inner_, and then records in tested_ which attributes the
 * finished network looks at. Matching goes through CreateTestedFacts, which uses tested_ to select
 * the facts, and hands them to inner_. Conditions and facts meet by attribute name and tested_
 * works by position, so the names and the order of kFactAttributes must agree throughout.
 */
#include "velta/filters/exec_image_filter.h"

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "tool/system/wow64.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kExecImageSource = "velta\\execimagefilter";

// Made with the module, as the other rule modules make them; text conditions
// compare through the shared case-insensitive wildcard instance.
[[maybe_unused]] const bool kExecImagePredicatesMade =
    (Filter::SharedWildcardMatch(false), Filter::SharedPathWildcardMatch(false), true);

// Both sides are upper-cased, so "versioninfo" and "VersionInfo" select the same branch.
bool ChildNameIs(const std::wstring& name, const wchar_t* expected) {
  return platform::ToUpper(name) == platform::ToUpper(expected);
}

// One rule of the document: the Image element's attributes and children.
std::shared_ptr<Settings::ExecImageMatchRule> ReadImageRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& image) {
  auto rule = std::make_shared<Settings::ExecImageMatchRule>();
  Filter::ReadExecImageElement(reader, image, rule->Inclusion);
  return rule;
}

// The attributes of CreateFacts, in its order.
constexpr const wchar_t* kFactAttributes[] = {
    L"path",       L"cmdline",       L"descr",       L"oname",    L"product",
    L"version",    L"subject",       L"issuer",      L"md5",      L"sha256",
    L"parentPath", L"parentCmdline", L"accountType", L"logonType"};

// Zero means the rule leaves the field out.
void AddNonZeroCondition(ExecImageNode& node, const wchar_t* attribute, std::int32_t value) {
  if (value != 0) Filter::AddIntegerCondition(node, attribute, value);
}

}  // namespace

namespace Filter {

// Writes only the fields named here: AccountType, LogonType, ParentPath, ParentCmdLine and
// TelemetryFilters stay as the caller passed them. The file-change reader also calls this for its
// Process children, so a field added here reaches those rules too.
void ReadExecImageElement(const VELTA::xmldom::RuleDocumentReader& reader,
                          const platform::xml::Element& element, Settings::ExecImageInfo& info) {
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  info.Id = msxml::get_named_attribute(attributes, L"Id");
  info.Path = msxml::get_named_attribute(attributes, L"Path");
  info.CmdLine = msxml::get_named_attribute(attributes, L"CmdLine");
  // Children with other names are skipped. Fields are assigned, not merged, so with two Hash
  // children the last one decides both MD5 and SHA256.
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    const platform::xml::AttributeMap child_attributes = reader.ChildAttributes(child);
    if (ChildNameIs(child.name, L"VersionInfo")) {
      info.FileDescription = msxml::get_named_attribute(child_attributes, L"FileDescription");
      info.ProductName = msxml::get_named_attribute(child_attributes, L"ProductName");
      info.OriginalFileName = msxml::get_named_attribute(child_attributes, L"OriginalName");
      info.FileVersion = msxml::get_named_attribute(child_attributes, L"FileVersion");
    } else if (ChildNameIs(child.name, L"Signature")) {
      info.Subject = msxml::get_named_attribute(child_attributes, L"Subject");
      info.Issuer = msxml::get_named_attribute(child_attributes, L"Issuer");
    } else if (ChildNameIs(child.name, L"Hash")) {
      info.MD5 = msxml::get_named_attribute(child_attributes, L"MD5");
      info.SHA256 = msxml::get_named_attribute(child_attributes, L"SHA256");
    }
  }
}

}  // namespace Filter

ExecImageRules ExecImageFilter::LoadRules(const std::wstring& path,
                                          const std::wstring& schema_path) {
  return Filter::LoadRuleElements<ExecImageRules>(path, schema_path, kExecImageSource, L"Image",
                                                  ReadImageRule);
}

// The false is the network's restricting flag, so a network that ends up without productions
// matches nothing. Null rules are skipped and rules without conditions add nothing, while a WOW64
// twin adds a second production, so ProductionCount need not equal rules.size().
ExecImageFilter::ExecImageFilter(const ExecImageRules& rules, const std::wstring& name)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, false)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule)) inner_->Add(production);
  }
  // Must run after the last Add, since Tests answers for the productions already in the network.
  // Bit i stands for kFactAttributes[i]: rules that test only path and sha256 set bits 0 and 9,
  // which gives tested_ = 1 + 512 = 513.
  for (std::size_t i = 0; i < std::size(kFactAttributes); ++i) {
    if (inner_->Tests(kFactAttributes[i])) tested_ |= 1u << i;
  }
}

// Defined here because the header only declares RuleNetwork, and unique_ptr needs the complete
// type to delete it.
ExecImageFilter::~ExecImageFilter() = default;

std::list<std::shared_ptr<ExecImageNode>> ExecImageFilter::CreateProductions(
    const Settings::ExecImageMatchRule& rule) {
  std::list<std::shared_ptr<ExecImageNode>> productions;
  if (auto production = CreateProductionNode(rule)) productions.push_back(std::move(production));
  if (winapi::is_wow64()) {
    std::wstring twin_path = Filter::Wow64TwinPath(rule.Inclusion.Path);
    // An empty twin path means no second production. Without this check the copy would lose its
    // path condition, and a rule with a path and an MD5 would gain a twin that matches the MD5 at
    // any path.
    if (!twin_path.empty()) {
      // The copy keeps the Id, the TelemetryFilters and the other conditions, so either production
      // reports the same rule.
      Settings::ExecImageMatchRule twin = rule;
      twin.Inclusion.Path = std::move(twin_path);
      if (auto production = CreateProductionNode(twin))
        productions.push_back(std::move(production));
    }
  }
  return productions;
}

// The node is named by info.Id, which GetMatchedRules later returns as the id of the match. The
// conditions of one node must all hold together, so each further field that is filled in narrows
// the rule.
std::shared_ptr<ExecImageNode> ExecImageFilter::CreateProductionNode(
    const Settings::ExecImageMatchRule& rule) {
  const Settings::ExecImageInfo& info = rule.Inclusion;
  auto node = std::make_shared<ExecImageNode>(info.Id, info.TelemetryFilters);
  if (!info.Path.empty())
    Filter::AddWildcardCondition(*node, L"path", Filter::NormalizePath(info.Path));
  Filter::AddImageConditions(*node, info);
  // The matching fact is 1 for an administrator and 2 for anyone else. It is never 0, which leaves
  // 0 free to mean that the rule does not care.
  AddNonZeroCondition(*node, L"accountType", info.AccountType);
  AddNonZeroCondition(*node, L"logonType", info.LogonType);
  Filter::AddWildcardCondition(*node, L"parentPath", info.ParentPath);
  Filter::AddWildcardCondition(*node, L"parentCmdline", info.ParentCmdLine);
  // A rule without conditions would fire on anything; it contributes nothing.
  if (node->conditions().empty()) return nullptr;
  return node;
}

// Builds the facts whatever the rules test, and needs no filter instance. Match does not use it: a
// new fact also needs its place in kFactAttributes and in CreateTestedFacts, or the network will
// not see it.
bool ExecImageFilter::CreateFacts(const ExecImageFacts& facts,
                                  std::deque<rete::working_memory_element>& out) {
  Filter::AddTextFact(out, L"path", facts.path);
  Filter::AddTextFact(out, L"cmdline", facts.cmdline);
  Filter::AddImageDescriptionFacts(out, facts);
  Filter::AddTextFact(out, L"parentPath", facts.parentPath);
  Filter::AddTextFact(out, L"parentCmdline", facts.parentCmdline);
  Filter::AddIntegerFact(out, L"accountType", facts.isAdministrator ? 1 : 2);
  Filter::AddIntegerFact(out, L"logonType", facts.logonType);
  return !out.empty();
}

void ExecImageFilter::CreateTestedFacts(const ExecImageFacts& facts,
                                        std::deque<rete::working_memory_element>& out) const {
  // Entry i must hold the value of kFactAttributes[i]; swapping two entries would compare one
  // field with the patterns of another. The table stops at parentCmdline, index 11, because the
  // last two attributes are integers.
  const std::wstring* texts[] = {&facts.path,    &facts.cmdline,    &facts.descr,
                                 &facts.oname,   &facts.product,    &facts.version,
                                 &facts.subject, &facts.issuer,     &facts.md5,
                                 &facts.sha256,  &facts.parentPath, &facts.parentCmdline};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (tested_ & (1u << i)) Filter::AddTextFact(out, kFactAttributes[i], *texts[i]);
  }
  // Bits 12 and 13 are the positions of accountType and logonType in kFactAttributes, so an
  // attribute inserted before them shifts both numbers.
  if (tested_ & (1u << 12))
    Filter::AddIntegerFact(out, kFactAttributes[12], facts.isAdministrator ? 1 : 2);
  if (tested_ & (1u << 13)) Filter::AddIntegerFact(out, kFactAttributes[13], facts.logonType);
  // Facts of attributes no rule names reach nothing, but an empty list is no
  // event at all: one of them stands in for the rest.
  if (out.empty()) Filter::AddTextFact(out, kFactAttributes[0], facts.path);
}

std::wstring ExecImageFilter::LogTail(const ExecImageFacts& facts) const {
  return L", path=" + (facts.path.empty() ? std::wstring(Filter::kUndefinedFactValue) : facts.path);
}

// Asks the network rather than tested_, so names outside kFactAttributes can be passed as well.
bool ExecImageFilter::Tests(const wchar_t* attribute) const {
  return inner_->Tests(attribute);
}

// The returned pointer is never null; when no production fires, the list it points to is empty.
std::shared_ptr<MatchedProductions> ExecImageFilter::Match(const ExecImageFacts& facts) const {
  Filter::EventFactList event_facts;
  CreateTestedFacts(facts, *event_facts);
  auto matched = std::make_shared<MatchedProductions>();
  inner_->Match(
      *event_facts, "ExecImageFilter", [&] { return LogTail(facts); },
      [&](rete::production_node& production) {
        // shared_from_this makes the list a co-owner of the production, so the result stays valid
        // after the network's lock is released and even after the filter is destroyed.
        matched->push_back(
            std::static_pointer_cast<rete::production_node>(production.shared_from_this()));
        return true;
      });
  return matched;
}

// Uses the same facts and network as Match but collects no productions, for callers that need only
// a yes or no.
bool ExecImageFilter::IsMatched(const ExecImageFacts& facts) const {
  Filter::EventFactList event_facts;
  CreateTestedFacts(facts, *event_facts);
  return inner_->Match(*event_facts, "ExecImageFilter", [&] { return LogTail(facts); });
}

bool ExecImageFilter::GetMatchedRules(const ExecImageFacts& facts,
                                      std::vector<ExecImageMatch>& out) const {
  const auto matched = Match(facts);
  if (!matched) return false;
  // Speaks for this call alone, because out is appended to and may already hold earlier matches.
  bool any = false;
  for (const auto& production : *matched) {
    // The list holds base nodes, and the cast gives access to TelemetryFilters; a production of
    // another type is passed over. Nothing is merged, so two twins that both fire give two entries
    // with the same id.
    if (const auto* node = dynamic_cast<const ExecImageNode*>(production.get())) {
      out.push_back(ExecImageMatch{node->name(), node->TelemetryFilters()});
      any = true;
    }
  }
  return any;
}

const std::wstring& ExecImageFilter::Name() const {
  return inner_->Name();
}

std::size_t ExecImageFilter::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<ExecImageFilter> MakeExecImageFilter(const ExecImageRules& rules,
                                                     const std::wstring& name) {
  return std::make_unique<ExecImageFilter>(rules, name);
}

}  // namespace VELTA::BL
