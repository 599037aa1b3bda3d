#include "velta/filters/console_input_filter.h"

#include "platform/base/text.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kConsoleInputSource = "velta\\consoleinputfilter";

std::shared_ptr<Settings::InteractiveInputMatchRule> ReadConsoleInputRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  auto rule = std::make_shared<Settings::InteractiveInputMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  rule->Source = ConsoleInputTypeCode(msxml::get_named_attribute(attributes, L"Type"));
  rule->Text = msxml::get_named_attribute(attributes, L"Text");
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    const platform::xml::AttributeMap child_attributes = reader.ChildAttributes(child);
    if (!child.element || platform::ToUpper(child.name) != L"PROCESS") continue;
    Settings::ExecImageInfo& process = rule->Process;
    Filter::ReadExecImageElement(reader, *child.element, process);
    process.UserSid = msxml::get_named_attribute(child_attributes, L"UserSid");
    process.ParentPath = msxml::get_named_attribute(child_attributes, L"ParentPath");
    process.ParentCmdLine = msxml::get_named_attribute(child_attributes, L"ParentCmdLine");
    process.GrandParentPath = msxml::get_named_attribute(child_attributes, L"GrandParentPath");
    process.GrandParentCmdLine =
        msxml::get_named_attribute(child_attributes, L"GrandParentCmdLine");
  }
  return rule;
}

void AddNormalizedCondition(rete::production_node& node, const wchar_t* attribute,
                            const std::wstring& value) {
  if (!value.empty()) Filter::AddWildcardCondition(node, attribute, Filter::NormalizePath(value));
}

}  // namespace

std::int32_t ConsoleInputTypeCode(const std::wstring& name) {
  const std::wstring upper = platform::ToUpper(name);
  if (upper == L"INTERACTIVE") return 1;
  if (upper == L"PIPE") return 2;
  if (upper == L"AMSI") return 3;
  return 0;
}

ConsoleInputRules ConsoleInputFilter::LoadRules(const std::wstring& path,
                                                const std::wstring& schema_path) {
  return Filter::LoadRuleElements<ConsoleInputRules>(path, schema_path, kConsoleInputSource,
                                                     L"ConsoleInput", ReadConsoleInputRule);
}

ConsoleInputFilter::ConsoleInputFilter(const ConsoleInputRules& rules, const std::wstring& name,
                                       bool restricting)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, restricting)) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule)) inner_->Add(production);
  }
  VELTA_FILTER_LOG(400) << "ConsoleInputFilter(" << name
                        << "): productions = " << inner_->ProductionCount();
  if (VELTA_FILTER_LOG_ON(400)) {
    VELTA_FILTER_LOG(400) << "ConsoleInputFilter:\r\n"
                          << rete::network::dump(name, inner_->Network());
  }
}

ConsoleInputFilter::~ConsoleInputFilter() = default;

std::shared_ptr<rete::production_node> ConsoleInputFilter::CreateProductionNode(
    const Settings::InteractiveInputMatchRule& rule) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  if (rule.Source != 0) Filter::AddIntegerCondition(*node, L"Type", rule.Source);
  Filter::AddWildcardCondition(*node, L"Text", rule.Text);
  const Settings::ExecImageInfo& process = rule.Process;
  AddNormalizedCondition(*node, L"ProcessPath", process.Path);
  Filter::AddWildcardCondition(*node, L"ProcessCmdline", process.CmdLine);
  Filter::AddWildcardCondition(*node, L"ProcessDescr", process.FileDescription);
  Filter::AddWildcardCondition(*node, L"ProcessOname", process.OriginalFileName);
  Filter::AddWildcardCondition(*node, L"ProcessProduct", process.ProductName);
  Filter::AddWildcardCondition(*node, L"ProcessVersion", process.FileVersion);
  Filter::AddWildcardCondition(*node, L"ProcessSubject", process.Subject);
  Filter::AddWildcardCondition(*node, L"ProcessIssuer", process.Issuer);
  Filter::AddWildcardCondition(*node, L"ProcessMd5", process.MD5);
  Filter::AddWildcardCondition(*node, L"ProcessSha256", process.SHA256);
  AddNormalizedCondition(*node, L"ParentProcessPath", process.ParentPath);
  AddNormalizedCondition(*node, L"ParentProcessCmdline", process.ParentCmdLine);
  AddNormalizedCondition(*node, L"GrandParentProcessPath", process.GrandParentPath);
  AddNormalizedCondition(*node, L"GrandParentProcessCmdline", process.GrandParentCmdLine);
  if (node->conditions().empty()) return nullptr;
  return node;
}

std::list<std::shared_ptr<rete::production_node>> ConsoleInputFilter::CreateProductions(
    const Settings::InteractiveInputMatchRule& rule) {
  std::list<std::shared_ptr<rete::production_node>> productions;
  if (auto production = CreateProductionNode(rule)) productions.push_back(std::move(production));
  return productions;
}

bool ConsoleInputFilter::CreateFacts(const ConsoleInputFacts& facts,
                                     std::deque<rete::working_memory_element>& out) {
  if (facts.type != 0) Filter::AddIntegerFact(out, L"Type", facts.type);
  if (!facts.text.empty()) Filter::AddTextFact(out, L"Text", facts.text);
  const ExecImageFacts& process = facts.process;
  Filter::AddTextFact(out, L"ProcessPath", process.path);
  Filter::AddTextFact(out, L"ProcessCmdline", process.cmdline);
  Filter::AddTextFact(out, L"ProcessDescr", process.descr);
  Filter::AddTextFact(out, L"ProcessOname", process.oname);
  Filter::AddTextFact(out, L"ProcessProduct", process.product);
  Filter::AddTextFact(out, L"ProcessVersion", process.version);
  Filter::AddTextFact(out, L"ProcessSubject", process.subject);
  Filter::AddTextFact(out, L"ProcessIssuer", process.issuer);
  Filter::AddTextFact(out, L"ProcessMd5", process.md5);
  Filter::AddTextFact(out, L"ProcessSha256", process.sha256);
  Filter::AddTextFact(out, L"ParentProcessPath", process.parentPath);
  Filter::AddTextFact(out, L"ParentProcessCmdline", process.parentCmdline);
  Filter::AddTextFact(out, L"GrandParentProcessPath", process.grandParentPath);
  Filter::AddTextFact(out, L"GrandParentProcessCmdline", process.grandParentCmdline);
  return !out.empty();
}

bool ConsoleInputFilter::IsMatched(const ConsoleInputFacts& facts) const {
  std::deque<rete::working_memory_element> event_facts;
  CreateFacts(facts, event_facts);
  return inner_->Match(event_facts, "ConsoleInputFilter",
                       [&] { return L", filePath=" + facts.process.path; });
}

const std::wstring& ConsoleInputFilter::Name() const {
  return inner_->Name();
}

std::size_t ConsoleInputFilter::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<ConsoleInputFilter> MakeConsoleInputFilter(const ConsoleInputRules& rules,
                                                           const std::wstring& name,
                                                           bool restricting) {
  return std::make_unique<ConsoleInputFilter>(rules, name, restricting);
}

}  // namespace VELTA::BL
