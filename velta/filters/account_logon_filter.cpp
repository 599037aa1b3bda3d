#include "velta/filters/account_logon_filter.h"

#include <deque>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

namespace {

constexpr const char* kAccountLogonSource = "accountlogonfilter";

void AddLogonCondition(Settings::ConjunctionExpression& rule, const wchar_t* field,
                       std::int32_t operand, const std::wstring& value) {
  if (value.empty()) return;
  auto condition = std::make_shared<Settings::ArithmeticExpression>();
  condition->Field = field;
  condition->Operand = operand;
  condition->Value = value;
  rule.Conjunctions.push_back(std::move(condition));
}

// The conditions of one Process element, in the order the networks expect.
void AddProcessConditions(Settings::ConjunctionExpression& rule,
                          const Settings::ExecImageInfo& process) {
  constexpr std::int32_t kEqual = 1;
  constexpr std::int32_t kWildcard = AccountLogonFilter::kWildcardOperand;
  if (!process.Path.empty()) {
    AddLogonCondition(rule, L"path", kWildcard, Filter::NormalizePath(process.Path));
  }
  AddLogonCondition(rule, L"cmdline", kWildcard, process.CmdLine);
  AddLogonCondition(rule, L"descr", kWildcard, process.FileDescription);
  AddLogonCondition(rule, L"oname", kWildcard, process.OriginalFileName);
  AddLogonCondition(rule, L"product", kWildcard, process.ProductName);
  AddLogonCondition(rule, L"version", kWildcard, process.FileVersion);
  AddLogonCondition(rule, L"subject", kWildcard, process.Subject);
  AddLogonCondition(rule, L"issuer", kWildcard, process.Issuer);
  AddLogonCondition(rule, L"md5", kEqual, process.MD5);
  AddLogonCondition(rule, L"sha256", kEqual, process.SHA256);
}

std::shared_ptr<Settings::ConjunctionExpression> ReadLogonRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  constexpr std::int32_t kEqual = 1;
  constexpr std::int32_t kWildcard = AccountLogonFilter::kWildcardOperand;
  auto rule = std::make_shared<Settings::ConjunctionExpression>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  AddLogonCondition(*rule, L"LogonType", kEqual,
                    msxml::get_named_attribute(attributes, L"LogonType"));
  AddLogonCondition(*rule, L"TargetUserSid", kEqual,
                    msxml::get_named_attribute(attributes, L"TargetUserSid"));
  AddLogonCondition(*rule, L"TargetUserName", kWildcard,
                    msxml::get_named_attribute(attributes, L"TargetUserName"));
  AddLogonCondition(*rule, L"IpAddress", kWildcard,
                    msxml::get_named_attribute(attributes, L"IpAddress"));
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    if (!child.element || platform::ToUpper(child.name) != L"PROCESS") continue;
    Settings::ExecImageInfo process;
    Filter::ReadExecImageElement(reader, *child.element, process);
    AddProcessConditions(*rule, process);
  }
  if (rule->Conjunctions.empty()) return nullptr;
  return rule;
}

std::shared_ptr<rete::production_node> MakeLogonProduction(
    const Settings::ConjunctionExpression& rule) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  for (const auto& condition : rule.Conjunctions) {
    if (!condition) continue;
    const std::wstring& field = condition->Field;
    if (condition->Operand == AccountLogonFilter::kWildcardOperand) {
      node->add_condition(
          rete::condition(rete::field(L"#" + field), rete::field(field),
                          rete::field(Filter::SharedWildcardMatch(false), condition->Value)));
    } else {
      node->add_condition(rete::condition(rete::field(L"#" + field), rete::field(field),
                                          rete::field(condition->Value)));
    }
  }
  return node;
}

void AddLogonFacts(const AccountLogonFacts& facts, std::deque<rete::working_memory_element>& out) {
  Filter::AddTextFact(out, L"LogonType", facts.logonType);
  Filter::AddTextFact(out, L"TargetUserName", facts.targetUserName);
  Filter::AddTextFact(out, L"TargetUserSid", facts.targetUserSid);
  Filter::AddTextFact(out, L"IpAddress", facts.ipAddress);
  Filter::AddTextFact(out, L"path", facts.path);
  Filter::AddTextFact(out, L"cmdline", facts.cmdline);
  Filter::AddImageDescriptionFacts(out, facts);
}

}  // namespace

struct AccountLogonFilter::Inner {
  Filter::RuleNetwork include{L"AccountLogonInclude", true};
  Filter::RuleNetwork exclude{L"AccountLogonExclude", false};
};

AccountLogonFilter::AccountLogonFilter(const Settings::AccountLogonSettings& settings)
    : inner_(std::make_unique<Inner>()) {
  for (const auto& rule : settings.IncludeFilter.Get()) {
    if (rule) inner_->include.Add(MakeLogonProduction(*rule));
  }
  for (const auto& rule : settings.ExcludeFilter.Get()) {
    if (rule) inner_->exclude.Add(MakeLogonProduction(*rule));
  }
}

AccountLogonFilter::~AccountLogonFilter() = default;

void AccountLogonFilter::LoadRules(const std::wstring& path, const std::wstring& schema_path,
                                   LogonRules& rules) {
  const VELTA::xmldom::RuleDocumentReader reader(kAccountLogonSource);
  for (const platform::xml::Element& element :
       reader.SelectRules(path, schema_path, false, L"LogonSession")) {
    if (auto rule = ReadLogonRule(reader, element)) rules.push_back(std::move(rule));
  }
}

std::shared_ptr<AccountLogonFilter> AccountLogonFilter::FromFiles(
    const std::wstring& include_path, const std::wstring& exclude_path,
    const std::wstring& schema_path) {
  Settings::AccountLogonSettings settings;
  auto read = [&](const std::wstring& path, LogonRules& rules) {
    bool read_whole = false;
    Filter::ReadRuleDocument(path, [&] {
      LoadRules(path, schema_path, rules);
      read_whole = true;
    });
    return read_whole;
  };
  if (!read(include_path, settings.IncludeFilter.Local)) return nullptr;
  if (!read(exclude_path, settings.ExcludeFilter.Local)) return nullptr;
  return std::make_shared<AccountLogonFilter>(settings);
}

bool AccountLogonFilter::Match(const AccountLogonFacts& facts) const {
  // The networks never change after construction: without rules every event
  // passes, and no fact need be built.
  if (inner_->include.ProductionCount() == 0 && inner_->exclude.ProductionCount() == 0) {
    return true;
  }
  std::deque<rete::working_memory_element> event_facts;
  AddLogonFacts(facts, event_facts);
  auto tail = [&] { return L", user=" + facts.targetUserName; };
  const bool included = inner_->include.Match(event_facts, "AccountLogonFilter", tail);
  return included && !inner_->exclude.Match(event_facts, "AccountLogonFilter", tail);
}

std::size_t AccountLogonFilter::IncludeCount() const {
  return inner_->include.ProductionCount();
}

std::size_t AccountLogonFilter::ExcludeCount() const {
  return inner_->exclude.ProductionCount();
}

}  // namespace VELTA::BL
