#include "velta/filters/load_image_filter.h"

#include <cstdio>
#include <iterator>
#include <variant>

#include "component/predicates/predicates.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "tool/system/wow64.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kLoadImageSource = "velta\\loadimagefilter";

// The attributes of CreateFacts, in its order: the texts, then the two integers.
constexpr const wchar_t* kLoadImageAttributes[] = {L"path",
                                                   L"descr",
                                                   L"oname",
                                                   L"product",
                                                   L"version",
                                                   L"subject",
                                                   L"issuer",
                                                   L"md5",
                                                   L"sha256",
                                                   L"ProcessPath",
                                                   L"ProcessDescr",
                                                   L"ProcessOname",
                                                   L"ProcessProduct",
                                                   L"ProcessVersion",
                                                   L"ProcessSubject",
                                                   L"ProcessIssuer",
                                                   L"ProcessMd5",
                                                   L"ProcessSha256",
                                                   L"ProcessCmdline",
                                                   L"ProcessAccountType",
                                                   L"ProcessLogonType"};
constexpr std::size_t kLoadImageTexts = 19;
constexpr std::uint32_t kAllLoadImageAttributes = (1u << std::size(kLoadImageAttributes)) - 1;

// The bits of the attributes `conditions` name; all of them when one names
// another or leaves the attribute open.
std::uint32_t LoadImageTested(const std::deque<rete::condition>& conditions) {
  std::uint32_t tested = 0;
  for (const auto& condition : conditions) {
    if (condition.type() == rete::condition::negated_conjunction) return kAllLoadImageAttributes;
    const rete::field& attribute = condition.get(1);
    const auto* text = std::get_if<std::wstring>(&attribute.get_value());
    if (!text || attribute.is_variable() || attribute.predicate() || attribute.always_true())
      return kAllLoadImageAttributes;
    std::size_t i = 0;
    while (i < std::size(kLoadImageAttributes) && *text != kLoadImageAttributes[i]) ++i;
    if (i == std::size(kLoadImageAttributes)) return kAllLoadImageAttributes;
    tested |= 1u << i;
  }
  return tested;
}

// Created with the module. Case-sensitive: the rule values and the facts are
// both upper-cased by their makers.
const std::shared_ptr<const Filter::WildcardMatch>& LoadImageWildcard() {
  static const std::shared_ptr<const Filter::WildcardMatch> instance =
      Filter::SharedWildcardMatch(true);
  return instance;
}
[[maybe_unused]] const bool kLoadImagePredicateMade = (LoadImageWildcard(), true);

bool LoadImageNameIs(const std::wstring& name, const wchar_t* expected) {
  return platform::ToUpper(name) == platform::ToUpper(expected);
}

void AddLoadImageText(std::deque<rete::condition>& out, const wchar_t* attribute,
                      const std::wstring& value) {
  if (value.empty()) return;
  out.emplace_back(rete::field(std::wstring(L"#") + attribute), rete::field(attribute),
                   rete::field(LoadImageWildcard(), value));
}

void AddLoadImageUpper(std::deque<rete::condition>& out, const wchar_t* attribute,
                       const std::wstring& value) {
  if (!value.empty()) AddLoadImageText(out, attribute, platform::ToUpper(value));
}

void AddLoadImagePath(std::deque<rete::condition>& out, const wchar_t* attribute,
                      const std::wstring& value) {
  if (!value.empty()) AddLoadImageText(out, attribute, LoadImageFilter::NormalizePath(value));
}

void AddLoadImageInteger(std::deque<rete::condition>& out, const wchar_t* attribute,
                         std::int32_t value) {
  if (value == 0) return;
  out.emplace_back(rete::field(std::wstring(L"#") + attribute), rete::field(attribute),
                   rete::field(static_cast<std::int64_t>(value)));
}

// A description element ("VersionInfo", "Signature", "Hash", "Process") into
// `info`, by the element's own name; other names set nothing.
void ReadLoadImageDescription(const VELTA::xmldom::RuleDocumentReader& reader,
                              const platform::xml::Node& child, Settings::LoadImageInfo& info) {
  const platform::xml::AttributeMap attributes = reader.ChildAttributes(child);
  Settings::ExecImageInfo& module = info.Module;
  if (LoadImageNameIs(child.name, L"VersionInfo")) {
    module.FileDescription = msxml::get_named_attribute(attributes, L"FileDescription");
    module.ProductName = msxml::get_named_attribute(attributes, L"ProductName");
    module.OriginalFileName = msxml::get_named_attribute(attributes, L"OriginalName");
    module.FileVersion = msxml::get_named_attribute(attributes, L"FileVersion");
  } else if (LoadImageNameIs(child.name, L"Signature")) {
    module.Subject = msxml::get_named_attribute(attributes, L"Subject");
    module.Issuer = msxml::get_named_attribute(attributes, L"Issuer");
  } else if (LoadImageNameIs(child.name, L"Hash")) {
    module.MD5 = msxml::get_named_attribute(attributes, L"MD5");
    module.SHA256 = msxml::get_named_attribute(attributes, L"SHA256");
  } else if (LoadImageNameIs(child.name, L"Process")) {
    Filter::ReadExecImageElement(reader, *child.element, info.Process);
    info.Process.UserSid =
        msxml::get_named_attribute(reader.Attributes(*child.element), L"UserSid");
  }
}

// Every child of "Exclusions", whatever its name, is one exclusion: its Path
// and CmdLine, then what its name as a description element sets.
void ReadLoadImageExclusions(const VELTA::xmldom::RuleDocumentReader& reader,
                             const platform::xml::Element& exclusions,
                             Settings::LoadImageMatchRule& rule) {
  for (const platform::xml::Node& child : reader.ChildNodes(exclusions)) {
    if (!child.element) reader.Fail(E_FAIL, "Unable to get image node", __LINE__);
    const platform::xml::AttributeMap attributes = reader.Attributes(*child.element);
    auto entry = std::make_shared<Settings::LoadImageInfo>();
    entry->Module.Path = msxml::get_named_attribute(attributes, L"Path");
    entry->Process.CmdLine = msxml::get_named_attribute(attributes, L"CmdLine");
    ReadLoadImageDescription(reader, child, *entry);
    rule.Exclusions.push_back(std::move(entry));
  }
}

std::shared_ptr<Settings::LoadImageMatchRule> ReadLoadImageRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& image) {
  auto rule = std::make_shared<Settings::LoadImageMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(image);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  rule->Inclusion.Module.Path = msxml::get_named_attribute(attributes, L"Path");
  rule->Inclusion.Process.CmdLine = msxml::get_named_attribute(attributes, L"CmdLine");
  for (const platform::xml::Node& child : reader.ChildNodes(image)) {
    if (child.element && LoadImageNameIs(child.name, L"Exclusions")) {
      ReadLoadImageExclusions(reader, *child.element, *rule);
    } else {
      ReadLoadImageDescription(reader, child, rule->Inclusion);
    }
  }
  return rule;
}

void ReplaceFirstExact(std::wstring& text, std::wstring_view token, std::wstring_view replacement) {
  const std::size_t at = text.find(token);
  if (at != std::wstring::npos) text.replace(at, token.size(), replacement);
}

}  // namespace

// ---- LoadImageNode ----------------------------------------------------------------------------

LoadImageNode::LoadImageNode(const Settings::LoadImageMatchRule& rule,
                             const std::shared_ptr<rete::node_factory>& factory)
    : rete::production_node(rule.Id),
      factory_(factory),
      includeNetwork_(factory),
      excludeNetwork_(factory) {}

// A slot's copies of the node's networks: the same productions, names and
// conditions in the same order.
struct LoadImageNode::SlotCopy {
  SlotCopy(const LoadImageNode& node, const std::shared_ptr<rete::node_factory>& factory)
      : include(factory), exclude(factory) {
    Copy(node.includeNetwork_, include);
    Copy(node.excludeNetwork_, exclude);
  }
  // The productions never change once checks begin, so they are read while
  // the slot that owns them checks on them.
  static void Copy(const rete::network& from, rete::network& to) {
    for (const auto& production : from.productions()) {
      auto copy = std::make_shared<rete::production_node>(production->name());
      for (const auto& condition : production->conditions()) copy->add_condition(condition);
      to.add_production(copy);
    }
  }
  rete::network include;
  rete::network exclude;
};

LoadImageNode::~LoadImageNode() = default;

LoadImageNode::Networks LoadImageNode::NetworksOf(std::size_t slot) {
  std::size_t owner = ownerSlot_.load(std::memory_order_acquire);
  if (owner == kNoSlot &&
      ownerSlot_.compare_exchange_strong(owner, slot, std::memory_order_acq_rel)) {
    owner = slot;
  }
  if (owner == slot) return {&includeNetwork_, &excludeNetwork_};
  auto& copy = copies_[slot];
  if (!copy) copy = std::make_unique<SlotCopy>(*this, factory_);
  return {&copy->include, &copy->exclude};
}

void LoadImageNode::AddExclusion(const std::deque<rete::condition>& conditions) {
  ++exclusionCount_;
  wchar_t name[32];
  std::swprintf(name, sizeof(name) / sizeof(name[0]), L"excl%010d", exclusionCount_);
  auto exclusion = std::make_shared<rete::production_node>(name);
  for (const auto& condition : conditions) exclusion->add_condition(condition);
  excludeNetwork_.add_production(exclusion);
  tested_ |= LoadImageTested(conditions);
}

void LoadImageNode::AddExclusions(const Settings::LoadImageMatchRule& rule) {
  for (const auto& entry : rule.Exclusions) {
    if (!entry) continue;
    const auto conditions = LoadImageFilter::CreateConditions(*entry);
    if (!conditions.empty()) AddExclusion(conditions);
  }
}

bool LoadImageNode::Check(const LoadImageFacts& facts) {
  // Facts of attributes no exclusion names reach nothing there.
  Filter::EventFactList node_facts;
  LoadImageFilter::CreateTestedFacts(facts, tested_, *node_facts);
  auto activates = [&node_facts](rete::network& network) {
    const Filter::ScopedFacts scoped(network, *node_facts);
    return !network.activated_productions()->empty();
  };
  // Nothing to match: no network of this slot is needed.
  if (includeNetwork_.empty() && excludeNetwork_.empty()) return true;
  const Networks networks = NetworksOf(Filter::RuleNetwork::ThreadSlot());
  const bool included = networks.include->empty() || activates(*networks.include);
  if (!included || networks.exclude->empty()) return included;
  return !activates(*networks.exclude);
}

// ---- LoadImageFilter --------------------------------------------------------------------------

LoadImageRules LoadImageFilter::LoadRules(const std::wstring& path,
                                          const std::wstring& schema_path) {
  return Filter::LoadRuleElements<LoadImageRules>(path, schema_path, kLoadImageSource, L"Image",
                                                  ReadLoadImageRule);
}

// Each thread matches on a network of its own; a node's check matches on the
// networks its slot has.
LoadImageFilter::LoadImageFilter(const LoadImageRules& rules, const std::wstring& name)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, false)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule, inner_->Factory()))
      inner_->Add(production);
  }
  for (std::size_t i = 0; i < std::size(kLoadImageAttributes); ++i) {
    if (inner_->Tests(kLoadImageAttributes[i])) tested_ |= 1u << i;
  }
}

LoadImageFilter::~LoadImageFilter() = default;

std::list<std::shared_ptr<LoadImageNode>> LoadImageFilter::CreateProductions(
    const Settings::LoadImageMatchRule& rule, const std::shared_ptr<rete::node_factory>& factory) {
  std::list<std::shared_ptr<LoadImageNode>> productions;
  if (auto production = CreateProductionNode(rule, factory))
    productions.push_back(std::move(production));
  if (winapi::is_wow64()) {
    std::wstring twin_path = Filter::Wow64TwinPath(rule.Inclusion.Module.Path);
    if (!twin_path.empty()) {
      Settings::LoadImageMatchRule twin = rule;
      twin.Inclusion.Module.Path = std::move(twin_path);
      if (auto production = CreateProductionNode(twin, factory))
        productions.push_back(std::move(production));
    }
  }
  return productions;
}

std::shared_ptr<LoadImageNode> LoadImageFilter::CreateProductionNode(
    const Settings::LoadImageMatchRule& rule, const std::shared_ptr<rete::node_factory>& factory) {
  const auto conditions = CreateConditions(rule.Inclusion);
  // A rule without conditions would fire on anything; it contributes nothing.
  if (conditions.empty()) return nullptr;
  auto node = std::make_shared<LoadImageNode>(rule, factory);
  for (const auto& condition : conditions) node->add_condition(condition);
  node->AddExclusions(rule);
  return node;
}

std::deque<rete::condition> LoadImageFilter::CreateConditions(const Settings::LoadImageInfo& info) {
  std::deque<rete::condition> out;
  const Settings::ExecImageInfo& module = info.Module;
  AddLoadImagePath(out, L"path", module.Path);
  AddLoadImageUpper(out, L"descr", module.FileDescription);
  AddLoadImageUpper(out, L"oname", module.OriginalFileName);
  AddLoadImageUpper(out, L"product", module.ProductName);
  AddLoadImageUpper(out, L"version", module.FileVersion);
  AddLoadImageUpper(out, L"subject", module.Subject);
  AddLoadImageUpper(out, L"issuer", module.Issuer);
  AddLoadImageUpper(out, L"md5", module.MD5);
  AddLoadImageUpper(out, L"sha256", module.SHA256);
  const Settings::ExecImageInfo& process = info.Process;
  AddLoadImagePath(out, L"ProcessPath", process.Path);
  AddLoadImageUpper(out, L"ProcessDescr", process.FileDescription);
  AddLoadImageUpper(out, L"ProcessOname", process.OriginalFileName);
  AddLoadImageUpper(out, L"ProcessProduct", process.ProductName);
  AddLoadImageUpper(out, L"ProcessVersion", process.FileVersion);
  AddLoadImageUpper(out, L"ProcessSubject", process.Subject);
  AddLoadImageUpper(out, L"ProcessIssuer", process.Issuer);
  AddLoadImageUpper(out, L"ProcessMd5", process.MD5);
  AddLoadImageUpper(out, L"ProcessSha256", process.SHA256);
  AddLoadImageUpper(out, L"ProcessCmdline", process.CmdLine);
  AddLoadImageInteger(out, L"ProcessAccountType", process.AccountType);
  AddLoadImageInteger(out, L"ProcessLogonType", process.LogonType);
  return out;
}

bool LoadImageFilter::CreateFacts(const LoadImageFacts& facts,
                                  std::deque<rete::working_memory_element>& out) {
  Filter::AddTextFact(out, L"path", facts.path);
  Filter::AddImageDescriptionFacts(out, facts);
  Filter::AddTextFact(out, L"ProcessPath", facts.processPath);
  Filter::AddTextFact(out, L"ProcessDescr", facts.processDescr);
  Filter::AddTextFact(out, L"ProcessOname", facts.processOname);
  Filter::AddTextFact(out, L"ProcessProduct", facts.processProduct);
  Filter::AddTextFact(out, L"ProcessVersion", facts.processVersion);
  Filter::AddTextFact(out, L"ProcessSubject", facts.processSubject);
  Filter::AddTextFact(out, L"ProcessIssuer", facts.processIssuer);
  Filter::AddTextFact(out, L"ProcessMd5", facts.processMd5);
  Filter::AddTextFact(out, L"ProcessSha256", facts.processSha256);
  Filter::AddTextFact(out, L"ProcessCmdline", facts.cmdline);
  Filter::AddIntegerFact(out, L"ProcessAccountType", facts.isAdministrator ? 1 : 2);
  Filter::AddIntegerFact(out, L"ProcessLogonType", facts.logonType);
  return !out.empty();
}

void LoadImageFilter::CreateTestedFacts(const LoadImageFacts& facts, std::uint32_t tested,
                                        std::deque<rete::working_memory_element>& out) {
  const std::wstring* texts[kLoadImageTexts] = {
      &facts.path,           &facts.descr,          &facts.oname,          &facts.product,
      &facts.version,        &facts.subject,        &facts.issuer,         &facts.md5,
      &facts.sha256,         &facts.processPath,    &facts.processDescr,   &facts.processOname,
      &facts.processProduct, &facts.processVersion, &facts.processSubject, &facts.processIssuer,
      &facts.processMd5,     &facts.processSha256,  &facts.cmdline};
  for (std::size_t i = 0; i < kLoadImageTexts; ++i) {
    if (tested & (1u << i)) Filter::AddTextFact(out, kLoadImageAttributes[i], *texts[i]);
  }
  if (tested & (1u << kLoadImageTexts)) {
    Filter::AddIntegerFact(out, kLoadImageAttributes[kLoadImageTexts],
                           facts.isAdministrator ? 1 : 2);
  }
  if (tested & (1u << (kLoadImageTexts + 1)))
    Filter::AddIntegerFact(out, kLoadImageAttributes[kLoadImageTexts + 1], facts.logonType);
  // An empty list is no event at all: the path stands in for the rest.
  if (out.empty()) Filter::AddTextFact(out, kLoadImageAttributes[0], facts.path);
}

std::wstring LoadImageFilter::NormalizePath(const std::wstring& path) {
  std::wstring text = path;
  ReplaceFirstExact(text, L"%WINDIR%", L"%SystemRoot%");
  ReplaceFirstExact(text, L"%OSDRIVE%", L"%SystemDrive%");
  ReplaceFirstExact(text, L"%SYSTEM32%", L"%SystemRoot%\\System32");
  ReplaceFirstExact(text, L"%PROGRAMFILES%", L"%ProgramFiles%");
  return platform::ToUpper(platform::ExpandEnvironmentStrings(text));
}

bool LoadImageFilter::IsMatched(const LoadImageFacts& facts) const {
  Filter::EventFactList event_facts;
  CreateTestedFacts(facts, tested_, *event_facts);
  return inner_->Match(
      *event_facts, "LoadImageFilter", [&] { return L", module=" + facts.path; },
      [&facts](rete::production_node& production) {
        auto* node = dynamic_cast<LoadImageNode*>(&production);
        return node != nullptr && node->Check(facts);
      });
}

const std::wstring& LoadImageFilter::Name() const {
  return inner_->Name();
}

std::size_t LoadImageFilter::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<LoadImageFilter> MakeLoadImageFilter(const LoadImageRules& rules,
                                                     const std::wstring& name) {
  return std::make_unique<LoadImageFilter>(rules, name);
}

}  // namespace VELTA::BL
