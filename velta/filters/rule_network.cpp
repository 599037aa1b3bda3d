#include "velta/filters/rule_network.h"

#include "component/predicates/predicates.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"

namespace VELTA::BL::Filter {

namespace {

const std::shared_ptr<const WildcardMatch>& RuleNetworkWildcard() {
  static const std::shared_ptr<const WildcardMatch> instance = SharedWildcardMatch(false);
  return instance;
}

}  // namespace

void AddWildcardCondition(rete::production_node& node, const wchar_t* attribute,
                          const std::wstring& value) {
  if (value.empty()) return;
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute),
                                     rete::field(RuleNetworkWildcard(), value)));
}

void AddIntegerCondition(rete::production_node& node, const wchar_t* attribute, std::int64_t value,
                         std::shared_ptr<const rete::equality> predicate) {
  rete::field value_field =
      predicate ? rete::field(std::move(predicate), rete::value(value)) : rete::field(value);
  node.add_condition(rete::condition(rete::field(std::wstring(L"#") + attribute),
                                     rete::field(attribute), std::move(value_field)));
}

void AddImageConditions(rete::production_node& node, const Settings::ExecImageInfo& process) {
  AddWildcardCondition(node, L"cmdline", process.CmdLine);
  AddWildcardCondition(node, L"descr", process.FileDescription);
  AddWildcardCondition(node, L"oname", process.OriginalFileName);
  AddWildcardCondition(node, L"product", process.ProductName);
  AddWildcardCondition(node, L"version", process.FileVersion);
  AddWildcardCondition(node, L"subject", process.Subject);
  AddWildcardCondition(node, L"issuer", process.Issuer);
  AddWildcardCondition(node, L"md5", process.MD5);
  AddWildcardCondition(node, L"sha256", process.SHA256);
}

void AddTextFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                 const std::wstring& value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute),
                   rete::field(value.empty() ? std::wstring(kUndefinedFactValue) : value));
}

void AddIntegerFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                    std::int64_t value) {
  out.emplace_back(rete::field(L"*"), rete::field(attribute), rete::field(value));
}

RuleNetwork::RuleNetwork(std::wstring name, bool restricting,
                         std::shared_ptr<rete::node_factory> factory)
    : name_(std::move(name)),
      restricting_(restricting),
      factory_(std::move(factory)),
      network_(factory_) {}

void RuleNetwork::Add(const std::shared_ptr<rete::production_node>& production) {
  network_.add_production(production);
}

bool RuleNetwork::Match(const std::deque<rete::working_memory_element>& facts, const char* module,
                        const std::function<std::wstring()>& tail) const {
  return Match(facts, module, tail, nullptr);
}

bool RuleNetwork::Match(const std::deque<rete::working_memory_element>& facts, const char* module,
                        const std::function<std::wstring()>& tail,
                        const std::function<bool(rete::production_node&)>& accept) const {
  if (facts.empty()) return false;
  std::lock_guard lock(mutex_);
  if (network_.empty()) return restricting_;
  const ScopedFacts scoped(network_, facts);
  const auto activated = network_.activated_productions();
  bool matched = false;
  for (const auto& production : *activated) {
    if (accept && !accept(*production)) continue;
    matched = true;
    VELTA_FILTER_LOG(400) << module << "(" << name_ << "): matched rule=" << production->name()
                          << tail();
  }
  return matched;
}

std::size_t RuleNetwork::ProductionCount() const {
  return network_.productions().size();
}

}  // namespace VELTA::BL::Filter
