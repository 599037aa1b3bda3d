#include "velta/filters/file_change_filter.h"

#include <mutex>
#include <stdexcept>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"

namespace VELTA::BL {

namespace {

constexpr const char* kFileChangeSource = "velta\\filechangefilter";

// Created with the module: every text condition of a file rule compares
// through the wildcard instance, OpenFlagsMask through the bit-mask one.
const std::shared_ptr<const Filter::WildcardMatch>& FileChangeWildcard() {
  static const std::shared_ptr<const Filter::WildcardMatch> instance =
      Filter::SharedWildcardMatch(false);
  return instance;
}
const std::shared_ptr<const Filter::BitwiseMaskMatch>& FileChangeMask() {
  static const std::shared_ptr<const Filter::BitwiseMaskMatch> instance =
      std::make_shared<const Filter::BitwiseMaskMatch>();
  return instance;
}
[[maybe_unused]] const bool kFileChangePredicatesMade =
    (FileChangeWildcard(), FileChangeMask(), true);

// A decimal number with an optional sign; "-" negates modulo 2^32. Anything
// else, or a magnitude beyond 32 bits, is refused.
std::uint32_t ParseOpenFlagsMask(const std::wstring& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  if (at == text.size()) throw std::invalid_argument("OpenFlagsMask is not a number");
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < L'0' || text[at] > L'9')
      throw std::invalid_argument("OpenFlagsMask is not a number");
    value = value * 10 + static_cast<std::uint64_t>(text[at] - L'0');
    if (value > 0xFFFFFFFFull) throw std::out_of_range("OpenFlagsMask is out of range");
  }
  const auto mask = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - mask) : mask;
}

bool IsTrueText(const std::wstring& text) {
  const std::wstring upper = platform::ToUpper(text);
  return upper == L"TRUE" || upper == L"1";
}

std::shared_ptr<Settings::FileChangeMatchRule> ReadFileRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  auto rule = std::make_shared<Settings::FileChangeMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  rule->FilePath = msxml::get_named_attribute(attributes, L"FilePath");
  rule->FileHeader = msxml::get_named_attribute(attributes, L"Header");
  rule->PrevFilePath = msxml::get_named_attribute(attributes, L"PrevFilePath");
  rule->OperationType = FileOperationCode(msxml::get_named_attribute(attributes, L"Operation"));
  rule->DeleteAfterReboot =
      IsTrueText(msxml::get_named_attribute(attributes, L"DeleteAfterReboot"));
  for (const auto& [name, value] : attributes) {
    if (name == L"OpenFlagsMask") rule->OpenFlagsMask = ParseOpenFlagsMask(value);
  }
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    if (!child.element || platform::ToUpper(child.name) != L"PROCESS") continue;
    Filter::ReadExecImageElement(reader, *child.element, rule->Process);
    rule->Process.UserSid =
        msxml::get_named_attribute(reader.Attributes(*child.element), L"UserSid");
  }
  return rule;
}

void AddFileTextCondition(rete::production_node& node, const wchar_t* attribute,
                          const std::wstring& value) {
  if (value.empty()) return;
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute),
                                     rete::field(FileChangeWildcard(), value)));
}

void AddFileIntegerCondition(rete::production_node& node, const wchar_t* attribute,
                             std::int64_t value,
                             std::shared_ptr<const rete::equality> predicate = nullptr) {
  rete::field value_field =
      predicate ? rete::field(std::move(predicate), rete::value(value)) : rete::field(value);
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute), std::move(value_field)));
}

void AddFileTextFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                     const std::wstring& value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute),
                   rete::field(value.empty() ? std::wstring(Filter::kUndefinedFactValue) : value));
}

void AddFileIntegerFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                        std::int64_t value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute), rete::field(value));
}

}  // namespace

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

struct FileChangeFilter::Inner {
  Inner(std::wstring network_name, bool is_restricting)
      : name(std::move(network_name)),
        restricting(is_restricting),
        network(rete::make_node_factory()) {}
  mutable std::recursive_mutex mutex;
  std::wstring name;
  bool restricting;
  rete::network network;
};

FileChangeRules FileChangeFilter::LoadRules(const std::wstring& path,
                                            const std::wstring& schema_path) {
  FileChangeRules rules;
  Filter::ReadRuleDocument(path, [&] {
    const VELTA::xmldom::RuleDocumentReader reader(kFileChangeSource);
    for (const platform::xml::Element& element :
         reader.SelectRules(path, schema_path, false, L"File")) {
      rules.push_back(ReadFileRule(reader, element));
    }
  });
  return rules;
}

FileChangeFilter::FileChangeFilter(const FileChangeRules& rules, const std::wstring& name,
                                   bool restricting)
    : inner_(std::make_unique<Inner>(name, restricting)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule))
      inner_->network.add_production(production);
  }
  VELTA_FILTER_LOG(400) << "FileChangeFilter(" << name
                        << "): productions = " << inner_->network.productions().size();
}

FileChangeFilter::~FileChangeFilter() = default;

std::shared_ptr<rete::production_node> FileChangeFilter::CreateProductionNode(
    const Settings::FileChangeMatchRule& rule) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  if (!rule.FilePath.empty())
    AddFileTextCondition(*node, L"FilePath", Filter::NormalizePath(rule.FilePath));
  if (!rule.PrevFilePath.empty())
    AddFileTextCondition(*node, L"PrevFilePath", Filter::NormalizePath(rule.PrevFilePath));
  AddFileTextCondition(*node, L"Header", rule.FileHeader);
  if (rule.OperationType != 0) AddFileIntegerCondition(*node, L"Operation", rule.OperationType);
  if (rule.OpenFlagsMask != 0xFFFFFFFFu)
    AddFileIntegerCondition(*node, L"OpenFlagsMask", rule.OpenFlagsMask, FileChangeMask());
  if (rule.DeleteAfterReboot) AddFileIntegerCondition(*node, L"DeleteAfterReboot", 1);
  const Settings::ExecImageInfo& process = rule.Process;
  if (!process.Path.empty())
    AddFileTextCondition(*node, L"ProcessPath", Filter::NormalizePath(process.Path));
  AddFileTextCondition(*node, L"cmdline", process.CmdLine);
  AddFileTextCondition(*node, L"descr", process.FileDescription);
  AddFileTextCondition(*node, L"oname", process.OriginalFileName);
  AddFileTextCondition(*node, L"product", process.ProductName);
  AddFileTextCondition(*node, L"version", process.FileVersion);
  AddFileTextCondition(*node, L"subject", process.Subject);
  AddFileTextCondition(*node, L"issuer", process.Issuer);
  AddFileTextCondition(*node, L"md5", process.MD5);
  AddFileTextCondition(*node, L"sha256", process.SHA256);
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
  AddFileTextFact(out, L"FilePath", facts.filePath);
  AddFileTextFact(out, L"PrevFilePath", facts.prevFilePath);
  AddFileTextFact(out, L"Header", facts.header);
  if (facts.operation != 0) AddFileIntegerFact(out, L"Operation", facts.operation);
  if (facts.openFlags != 0) AddFileIntegerFact(out, L"OpenFlagsMask", facts.openFlags);
  if (facts.deleteAfterReboot) AddFileIntegerFact(out, L"DeleteAfterReboot", 1);
  AddFileTextFact(out, L"ProcessPath", facts.processPath);
  AddFileTextFact(out, L"cmdline", facts.cmdline);
  AddFileTextFact(out, L"descr", facts.descr);
  AddFileTextFact(out, L"oname", facts.oname);
  AddFileTextFact(out, L"product", facts.product);
  AddFileTextFact(out, L"version", facts.version);
  AddFileTextFact(out, L"subject", facts.subject);
  AddFileTextFact(out, L"issuer", facts.issuer);
  AddFileTextFact(out, L"md5", facts.md5);
  AddFileTextFact(out, L"sha256", facts.sha256);
  return !out.empty();
}

bool FileChangeFilter::IsMatched(const FileChangeFacts& facts) const {
  std::deque<rete::working_memory_element> event_facts;
  if (!CreateFacts(facts, event_facts)) return false;
  std::lock_guard lock(inner_->mutex);
  // Without productions an include network restricts nothing and an exclude
  // network drops nothing.
  if (inner_->network.empty()) return inner_->restricting;
  struct Retract {
    rete::network& network;
    const std::deque<rete::working_memory_element>& facts;
    ~Retract() { network.remove_facts(facts); }
  } retract{inner_->network, event_facts};
  inner_->network.add_facts(event_facts);
  const auto matched = inner_->network.activated_productions();
  if (VELTA_FILTER_LOG_ON(400)) {
    for (const auto& production : *matched) {
      VELTA_FILTER_LOG(400) << "FileChangeFilter(" << inner_->name
                            << "): matched rule=" << production->name()
                            << ", filePath=" << facts.filePath;
    }
  }
  return !matched->empty();
}

const std::wstring& FileChangeFilter::Name() const {
  return inner_->name;
}

std::size_t FileChangeFilter::ProductionCount() const {
  return inner_->network.productions().size();
}

std::unique_ptr<FileChangeFilter> MakeFileChangeFilter(const FileChangeRules& rules,
                                                       const std::wstring& name, bool restricting) {
  return std::make_unique<FileChangeFilter>(rules, name, restricting);
}

}  // namespace VELTA::BL
