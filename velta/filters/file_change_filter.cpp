/*
 * Compiles file-change rules into a rete network and tells whether the facts of one file event
 * match it. LoadRules turns File elements into rules through ReadFileRule, the constructor feeds
 * them through CreateProductions into inner_, and IsMatched builds the facts and runs them against
 * it. Several rule fields have a neutral value that adds no condition, such as 0 for the
 * operation. Conditions and facts are joined by attribute name, so CreateProductionNode and
 * CreateFacts must spell the names alike. Whether a match keeps or drops the event is left to the
 * caller.
 */
#include "velta/filters/file_change_filter.h"

#include <stdexcept>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kFileChangeSource = "velta\\filechangefilter";

// Created with the module: OpenFlagsMask compares through the bit-mask
// instance, every text condition through the shared wildcard one.
const std::shared_ptr<const Filter::BitwiseMaskMatch>& FileChangeMask() {
  // A function-local static is built on the first call, so the instance is ready even if another
  // static initialiser asks for it early.
  static const std::shared_ptr<const Filter::BitwiseMaskMatch> instance =
      std::make_shared<const Filter::BitwiseMaskMatch>();
  return instance;
}
// The comma expression calls FileChangeMask only for its side effect; the value of the variable
// carries no information.
[[maybe_unused]] const bool kFileChangePredicatesMade = (FileChangeMask(), true);

// A decimal number with an optional sign; "-" negates modulo 2^32. Anything
// else, or a magnitude beyond 32 bits, is refused.
std::uint32_t ParseOpenFlagsMask(const std::wstring& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  // Catches both an empty text and a lone sign.
  if (at == text.size()) throw std::invalid_argument("OpenFlagsMask is not a number");
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < L'0' || text[at] > L'9')
      throw std::invalid_argument("OpenFlagsMask is not a number");
    value = value * 10 + static_cast<std::uint64_t>(text[at] - L'0');
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap. 4294967295 passes, while 4294967296 throws on its last digit.
    if (value > 0xFFFFFFFFull) throw std::out_of_range("OpenFlagsMask is out of range");
  }
  const auto mask = static_cast<std::uint32_t>(value);
  // "-1" gives 0 - 1 = 0xFFFFFFFF, the value that CreateProductionNode takes as no mask condition;
  // "16" and "+16" both give 16.
  return negative ? static_cast<std::uint32_t>(0u - mask) : mask;
}

// Any other text, such as "yes" or an empty one, counts as false.
bool IsTrueText(const std::wstring& text) {
  const std::wstring upper = platform::ToUpper(text);
  return upper == L"TRUE" || upper == L"1";
}

// A malformed mask throws out of this function, so the rule being read is lost and LoadRules
// returns only the rules before it.
std::shared_ptr<Settings::FileChangeMatchRule> ReadFileRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  auto rule = std::make_shared<Settings::FileChangeMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  rule->FilePath = msxml::get_named_attribute(attributes, L"FilePath");
  rule->FileHeader = msxml::get_named_attribute(attributes, L"Header");
  rule->PrevFilePath = msxml::get_named_attribute(attributes, L"PrevFilePath");
  // An empty or unknown name becomes 0, which later adds no Operation condition, so the rule is
  // not limited to one operation.
  rule->OperationType = FileOperationCode(msxml::get_named_attribute(attributes, L"Operation"));
  rule->DeleteAfterReboot =
      IsTrueText(msxml::get_named_attribute(attributes, L"DeleteAfterReboot"));
  // Walking the attributes tells an absent mask from an empty one: when absent, the rule keeps its
  // default, while an empty value reaches the parser and throws.
  for (const auto& [name, value] : attributes) {
    if (name == L"OpenFlagsMask") rule->OpenFlagsMask = ParseOpenFlagsMask(value);
  }
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    // The element pointer is tested first because it is dereferenced below. With several Process
    // children, the last one overwrites the fields of those before it.
    if (!child.element || platform::ToUpper(child.name) != L"PROCESS") continue;
    Filter::ReadExecImageElement(reader, *child.element, rule->Process);
    rule->Process.UserSid =
        msxml::get_named_attribute(reader.Attributes(*child.element), L"UserSid");
  }
  return rule;
}

}  // namespace

// The name is upper-cased before the comparison, so entries of the table must be in upper case:
// "Rename" becomes "RENAME" and yields 3. No name yields 5.
std::uint32_t FileOperationCode(const std::wstring& name) {
  static constexpr std::pair<const wchar_t*, std::uint32_t> kNames[] = {
      {L"CREATE", 1},      {L"MODIFY", 2}, {L"RENAME", 3}, {L"DELETE", 4},
      {L"ATTRSMODIFY", 6}, {L"READ", 7},   {L"COPY", 8}};
  const std::wstring upper = platform::ToUpper(name);
  for (const auto& [text, code] : kNames) {
    if (upper == text) return code;
  }
  return 0;
}

FileChangeRules FileChangeFilter::LoadRules(const std::wstring& path,
                                            const std::wstring& schema_path) {
  return Filter::LoadRuleElements<FileChangeRules>(path, schema_path, kFileChangeSource, L"File",
                                                   ReadFileRule);
}

FileChangeFilter::FileChangeFilter(const FileChangeRules& rules, const std::wstring& name,
                                   bool restricting)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, restricting)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule)) inner_->Add(production);
  }
  // Logged after all rules are added. The count is lower than rules.size() when some rules are
  // null or have no conditions.
  VELTA_FILTER_LOG(400) << "FileChangeFilter(" << name
                        << "): productions = " << inner_->ProductionCount();
}

// Defined where RuleNetwork is a complete type, as the deletion of inner_ requires.
FileChangeFilter::~FileChangeFilter() = default;

// The conditions of one node must all hold, whereas the productions of different rules are
// alternatives.
std::shared_ptr<rete::production_node> FileChangeFilter::CreateProductionNode(
    const Settings::FileChangeMatchRule& rule) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  if (!rule.FilePath.empty())
    Filter::AddWildcardCondition(*node, L"FilePath", Filter::NormalizePath(rule.FilePath));
  if (!rule.PrevFilePath.empty())
    Filter::AddWildcardCondition(*node, L"PrevFilePath", Filter::NormalizePath(rule.PrevFilePath));
  Filter::AddWildcardCondition(*node, L"Header", rule.FileHeader);
  if (rule.OperationType != 0) Filter::AddIntegerCondition(*node, L"Operation", rule.OperationType);
  // All bits set is the neutral value. Any other mask is compared by shared bits: mask 6 is met by
  // flags 2, since 6 & 2 = 2, but not by flags 1, since 6 & 1 = 0.
  if (rule.OpenFlagsMask != 0xFFFFFFFFu)
    Filter::AddIntegerCondition(*node, L"OpenFlagsMask", rule.OpenFlagsMask, FileChangeMask());
  // False adds no condition, so such a rule accepts events with and without the flag; only true
  // narrows it.
  if (rule.DeleteAfterReboot) Filter::AddIntegerCondition(*node, L"DeleteAfterReboot", 1);
  const Settings::ExecImageInfo& process = rule.Process;
  // The attribute is ProcessPath, not the path of the exec-image rules, and CreateFacts uses the
  // same name for the acting process.
  if (!process.Path.empty())
    Filter::AddWildcardCondition(*node, L"ProcessPath", Filter::NormalizePath(process.Path));
  Filter::AddImageConditions(*node, process);
  // A production without conditions would not restrict anything, so null keeps it out of the
  // network.
  if (node->conditions().empty()) return nullptr;
  return node;
}

std::list<std::shared_ptr<rete::production_node>> FileChangeFilter::CreateProductions(
    const Settings::FileChangeMatchRule& rule) {
  std::list<std::shared_ptr<rete::production_node>> productions;
  if (auto production = CreateProductionNode(rule)) productions.push_back(std::move(production));
  return productions;
}

bool FileChangeFilter::CreateFacts(const FileChangeFacts& facts,
                                   std::deque<rete::working_memory_element>& out) {
  Filter::AddTextFact(out, L"FilePath", facts.filePath);
  Filter::AddTextFact(out, L"PrevFilePath", facts.prevFilePath);
  Filter::AddTextFact(out, L"Header", facts.header);
  // Zero and false produce no fact here or in the next two lines, so a condition on one of these
  // attributes finds nothing to compare with.
  if (facts.operation != 0) Filter::AddIntegerFact(out, L"Operation", facts.operation);
  if (facts.openFlags != 0) Filter::AddIntegerFact(out, L"OpenFlagsMask", facts.openFlags);
  if (facts.deleteAfterReboot) Filter::AddIntegerFact(out, L"DeleteAfterReboot", 1);
  Filter::AddTextFact(out, L"ProcessPath", facts.processPath);
  Filter::AddTextFact(out, L"cmdline", facts.cmdline);
  Filter::AddImageDescriptionFacts(out, facts);
  return !out.empty();
}

// The fact list is local to the call, so concurrent calls share only inner_.
bool FileChangeFilter::IsMatched(const FileChangeFacts& facts) const {
  std::deque<rete::working_memory_element> event_facts;
  CreateFacts(facts, event_facts);
  return inner_->Match(event_facts, "FileChangeFilter",
                       [&] { return L", filePath=" + facts.filePath; });
}

const std::wstring& FileChangeFilter::Name() const {
  return inner_->Name();
}

std::size_t FileChangeFilter::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<FileChangeFilter> MakeFileChangeFilter(const FileChangeRules& rules,
                                                       const std::wstring& name, bool restricting) {
  return std::make_unique<FileChangeFilter>(rules, name, restricting);
}

}  // namespace VELTA::BL
