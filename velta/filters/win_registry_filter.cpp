/*
 * Matches registry events against rules compiled into one rete network per filter. LoadRules reads
 * Registry elements into rule objects, and the constructor turns the set fields of each into the
 * conditions of a production. For an event, CreateFacts lists its values under the same attribute
 * names, and IsMatched places them in the network under a lock and looks for activated
 * productions. The sentinels have to agree on both sides: an empty text, type 0 and operation -1
 * mean "not set" in rules and in facts alike.
 */
#include "velta/filters/win_registry_filter.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "tool/system_audit/convertor.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kWinRegistrySource = "velta\\winregistryfilter";

// One matcher serves all text conditions. It is created on first use, and the language makes that
// initialization thread-safe.
const std::shared_ptr<const Filter::WildcardMatch>& RegistryWildcard() {
  static const std::shared_ptr<const Filter::WildcardMatch> instance =
      Filter::SharedWildcardMatch(false);
  return instance;
}

bool RegistryChildIs(const std::wstring& name, const wchar_t* expected) {
  return platform::ToUpper(name) == platform::ToUpper(expected);
}

// Removes a single trailing backslash, so "\A\B\" and "\A\B" give the same pattern. Of two
// trailing backslashes one remains.
std::wstring TrimOneBackslash(std::wstring text) {
  if (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

// The position in the table is the operation number, from 0 for CREATED to 4 for
// SECURITYDESCRIPTORMODIFIED, so entries must not be reordered. Case is ignored. A text that is
// not in the table gives -1, for which no condition is added.
std::int32_t ParseRegistryOperation(const std::wstring& text) {
  static const wchar_t* const kNames[] = {L"CREATED", L"DELETED", L"MODIFIED", L"RENAMED",
                                          L"SECURITYDESCRIPTORMODIFIED"};
  const std::wstring upper = platform::ToUpper(text);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kNames)); ++i)
    if (upper == kNames[i]) return i;
  return -1;
}

void ReadRegistryProcess(const VELTA::xmldom::RuleDocumentReader& reader,
                         const platform::xml::Node& process_node, Settings::ExecImageInfo& info) {
  const platform::xml::AttributeMap attributes = reader.ChildAttributes(process_node);
  info.Id = msxml::get_named_attribute(attributes, L"Id");
  info.Path = msxml::get_named_attribute(attributes, L"Path");
  info.CmdLine = msxml::get_named_attribute(attributes, L"CmdLine");
  // A node that is not an element has no children to read.
  if (!process_node.element) return;
  for (const platform::xml::Node& child : reader.ChildNodes(*process_node.element)) {
    const platform::xml::AttributeMap child_attributes = reader.ChildAttributes(child);
    // Child names are compared without regard to case, and other names are passed over. If a child
    // is repeated, the later one overwrites the earlier one.
    if (RegistryChildIs(child.name, L"VersionInfo")) {
      info.FileDescription = msxml::get_named_attribute(child_attributes, L"FileDescription");
      info.ProductName = msxml::get_named_attribute(child_attributes, L"ProductName");
      info.OriginalFileName = msxml::get_named_attribute(child_attributes, L"OriginalName");
      info.FileVersion = msxml::get_named_attribute(child_attributes, L"FileVersion");
    } else if (RegistryChildIs(child.name, L"Signature")) {
      info.Subject = msxml::get_named_attribute(child_attributes, L"Subject");
      info.Issuer = msxml::get_named_attribute(child_attributes, L"Issuer");
    } else if (RegistryChildIs(child.name, L"Hash")) {
      info.MD5 = msxml::get_named_attribute(child_attributes, L"MD5");
      info.SHA256 = msxml::get_named_attribute(child_attributes, L"SHA256");
    }
  }
}

std::shared_ptr<Settings::WinRegistryMatchRule> ReadRegistryRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  auto rule = std::make_shared<Settings::WinRegistryMatchRule>();
  const platform::xml::AttributeMap a = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(a, L"Id");
  // Trimmed here, before the conversion to the kernel form in CreateProductionNode.
  rule->KeyPath = TrimOneBackslash(msxml::get_named_attribute(a, L"Path"));
  rule->KeyName = msxml::get_named_attribute(a, L"Name");
  rule->KeyValue = msxml::get_named_attribute(a, L"Value");
  rule->KeyType = Filter::ParseRuleNumber(msxml::get_named_attribute(a, L"Type"), "Type");
  rule->KeyPrevPath = TrimOneBackslash(msxml::get_named_attribute(a, L"PrevPath"));
  rule->KeyPrevType =
      Filter::ParseRuleNumber(msxml::get_named_attribute(a, L"PrevType"), "PrevType");
  rule->KeyPrevValue = msxml::get_named_attribute(a, L"PrevValue");
  rule->Operation = ParseRegistryOperation(msxml::get_named_attribute(a, L"Operation"));
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    if (RegistryChildIs(child.name, L"Process")) ReadRegistryProcess(reader, child, rule->Process);
  }
  return rule;
}

void AddRegistryText(rete::production_node& node, const wchar_t* attribute,
                     const std::wstring& value) {
  // A field the rule leaves empty adds no condition, so it accepts any value.
  if (value.empty()) return;
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute),
                                     rete::field(RegistryWildcard(), value)));
}

// The caller names the value that means "not set", because it differs: 0 for the value types but
// -1 for the operation, where 0 is CREATED and has to be testable.
void AddRegistryNumber(rete::production_node& node, const wchar_t* attribute, std::int64_t value,
                       std::int64_t unused) {
  if (value == unused) return;
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute), rete::field(value)));
}

// An empty value is replaced by the undefined marker, so the attribute has a fact in each event
// and its absence is visible to the network.
void AddRegistryTextFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                         const std::wstring& value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute),
                   rete::field(value.empty() ? std::wstring(Filter::kUndefinedFactValue) : value));
}

void AddRegistryNumberFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                           std::int64_t value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute), rete::field(value));
}

// Replaces the first occurrence alone; a text without it stays unchanged.
void ReplaceFirstOf(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  const auto at = text.find(from);
  if (at != std::wstring::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Matching puts an event's facts into the network, so the network is changing state even for a
// const filter. The mutex guards it and lets one event in at a time.
struct WinRegistryFilter::Inner {
  explicit Inner(std::wstring network_name)
      : name(std::move(network_name)), network(rete::make_node_factory()) {}
  mutable std::recursive_mutex mutex;
  std::wstring name;
  rete::network network;
};

WinRegistryRules WinRegistryFilter::LoadRules(const std::wstring& path,
                                              const std::wstring& schema_path) {
  return Filter::LoadRuleElements<WinRegistryRules>(path, schema_path, kWinRegistrySource,
                                                    L"Registry", ReadRegistryRule);
}

WinRegistryFilter::WinRegistryFilter(const WinRegistryRules& rules, const std::wstring& name)
    : inner_(std::make_unique<Inner>(name)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    // A rule without conditions contributes an empty list and so no production.
    for (const auto& production : CreateProductions(*rule))
      inner_->network.add_production(production);
  }
}

// Defined here, where Inner is complete, as the unique_ptr requires.
WinRegistryFilter::~WinRegistryFilter() = default;

std::unique_ptr<WinRegistryFilter> MakeWinRegistryFilter(const WinRegistryRules& rules,
                                                         const std::wstring& name) {
  return std::make_unique<WinRegistryFilter>(rules, name);
}

// Rewrites the user-facing root names: "\HKEY_LOCAL_MACHINE\SOFTWARE\A" becomes
// "\REGISTRY\MACHINE\SOFTWARE\A". The search is case-sensitive and needs the backslash on both
// sides of the root. Other paths are returned as they are.
std::wstring WinRegistryFilter::ToKernelPath(const std::wstring& path) {
  std::wstring text = path;
  ReplaceFirstOf(text, L"\\HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\");
  ReplaceFirstOf(text, L"\\HKEY_USERS\\", L"\\REGISTRY\\USER\\");
  return text;
}

// Converts at most kValueFactBytes bytes, which bounds the text for large values: the bytes 01 00
// give "0100", and anything past the limit is not seen by a rule.
std::wstring WinRegistryFilter::ValueFactText(const std::vector<std::uint8_t>& data) {
  return system_audit::convertor::to_hex_wstring(data.data(),
                                                 std::min(data.size(), kValueFactBytes));
}

std::list<std::shared_ptr<rete::production_node>> WinRegistryFilter::CreateProductions(
    const Settings::WinRegistryMatchRule& rule) {
  std::list<std::shared_ptr<rete::production_node>> productions;
  // The list holds one production, or none when the rule sets nothing.
  if (auto production = CreateProductionNode(rule)) productions.push_back(std::move(production));
  return productions;
}

// Conditions are added for set fields only. Key paths are first brought to the kernel form and
// then upper-cased, in that order, because ToKernelPath searches with fixed case and its result is
// upper-cased with the rest. Key and value names are upper-cased too, while values and process
// texts other than the path keep their case.
std::shared_ptr<rete::production_node> WinRegistryFilter::CreateProductionNode(
    const Settings::WinRegistryMatchRule& rule) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  if (!rule.KeyPath.empty())
    AddRegistryText(*node, L"path", platform::ToUpper(ToKernelPath(rule.KeyPath)));
  AddRegistryText(*node, L"name", platform::ToUpper(rule.KeyName));
  AddRegistryText(*node, L"value", rule.KeyValue);
  if (!rule.KeyPrevPath.empty())
    AddRegistryText(*node, L"ppath", platform::ToUpper(ToKernelPath(rule.KeyPrevPath)));
  AddRegistryText(*node, L"pvalue", rule.KeyPrevValue);
  AddRegistryNumber(*node, L"type", rule.KeyType, 0);
  AddRegistryNumber(*node, L"ptype", rule.KeyPrevType, 0);
  AddRegistryNumber(*node, L"operation", rule.Operation, -1);
  const Settings::ExecImageInfo& process = rule.Process;
  if (!process.Path.empty()) AddRegistryText(*node, L"path", Filter::NormalizePath(process.Path));
  AddRegistryText(*node, L"cmdline", process.CmdLine);
  AddRegistryText(*node, L"descr", process.FileDescription);
  AddRegistryText(*node, L"oname", process.OriginalFileName);
  AddRegistryText(*node, L"product", process.ProductName);
  AddRegistryText(*node, L"version", process.FileVersion);
  AddRegistryText(*node, L"subject", process.Subject);
  AddRegistryText(*node, L"issuer", process.Issuer);
  AddRegistryText(*node, L"md5", process.MD5);
  AddRegistryText(*node, L"sha256", process.SHA256);
  // Null keeps a rule with no set field out of the network.
  if (node->conditions().empty()) return nullptr;
  return node;
}

bool WinRegistryFilter::CreateFacts(const WinRegistryFacts& facts,
                                    std::deque<rete::working_memory_element>& out) {
  AddRegistryTextFact(out, L"path", facts.keyPath);
  AddRegistryTextFact(out, L"ppath", facts.prevKeyPath);
  AddRegistryTextFact(out, L"name", facts.valueName);
  AddRegistryTextFact(out, L"value", facts.value);
  AddRegistryTextFact(out, L"pvalue", facts.prevValue);
  // Unset numbers give no fact, unlike empty texts. A rule that tests the previous type therefore
  // has nothing to match in an event without one.
  if (facts.prevType != 0) AddRegistryNumberFact(out, L"ptype", facts.prevType);
  if (facts.type != 0) AddRegistryNumberFact(out, L"type", facts.type);
  if (facts.operation != -1) AddRegistryNumberFact(out, L"operation", facts.operation);
  AddRegistryTextFact(out, L"path", facts.path);
  AddRegistryTextFact(out, L"cmdline", facts.cmdline);
  AddRegistryTextFact(out, L"descr", facts.descr);
  AddRegistryTextFact(out, L"oname", facts.oname);
  AddRegistryTextFact(out, L"product", facts.product);
  AddRegistryTextFact(out, L"version", facts.version);
  AddRegistryTextFact(out, L"subject", facts.subject);
  AddRegistryTextFact(out, L"issuer", facts.issuer);
  AddRegistryTextFact(out, L"md5", facts.md5);
  AddRegistryTextFact(out, L"sha256", facts.sha256);
  // The text facts are added even when empty, so the list has entries for any event.
  return !out.empty();
}

bool WinRegistryFilter::IsMatched(const WinRegistryFacts& facts) const {
  // Built before the lock is taken, which keeps the time spent under the mutex short.
  std::deque<rete::working_memory_element> event_facts;
  if (!CreateFacts(facts, event_facts)) return false;
  std::lock_guard lock(inner_->mutex);
  // Declared after the lock and after event_facts, so it is destroyed before either: its clean-up
  // runs with the mutex still held and the facts still alive.
  const Filter::ScopedFacts scoped(inner_->network, event_facts);
  const auto matched = inner_->network.activated_productions();
  if (VELTA_FILTER_LOG_ON(400)) {
    for (const auto& production : *matched) {
      VELTA_FILTER_LOG(400) << "WinRegistryFilter(" << inner_->name
                            << "): matched rule=" << production->name()
                            << ", keyPath=" << facts.keyPath;
    }
  }
  return matched && !matched->empty();
}

}  // namespace VELTA::BL
