/*
 * Turns the prevention rules into productions of a rete network and asks that network about one
 * object at a time. Build makes a production for each usable rule; MatchProcess and MatchFile turn
 * an object into facts, and Match adds the facts, reads which productions fired and takes the
 * facts out again. The network is therefore changed even by a const check, which is why it is
 * mutable and guarded by the mutex. Rules are added only while the filter is being built, before
 * it is shared.
 */
#include "velta/prevention/prevention_filter.h"

#include <string>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "tool/system_audit/convertor.h"
#include "velta/prevention_rpc/verdict_records.h"

namespace VELTA::BL {

namespace {

// A rule's production: every production is "Prevention", told apart by
// identity; it carries the rule's NotifyUser.
class PreventionProductionNode : public rete::production_node {
 public:
  explicit PreventionProductionNode(bool notify_user)
      : rete::production_node(L"Prevention"), notify_user_(notify_user) {}
  bool NotifyUser() const { return notify_user_; }

 private:
  bool notify_user_;
};

// Made with the module: the predicates every filter shares.
[[maybe_unused]] const bool kPreventionPredicatesMade =
    (Filter::SharedWildcardMatch(true), Filter::SharedPathWildcardMatch(true),
     Filter::SharedPathWildcardMatch(false), true);

// Digest facts are upper case, and AddRule raises the rule's digest the same way, so a rule
// written as "ab12" meets the bytes AB 12 although the predicate is made with true.
std::wstring UpperHex(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::wstring();
  return platform::ToUpper(system_audit::convertor::to_hex_wstring(bytes));
}

// Every fact is about the one object under check.
void AddFact(std::deque<rete::working_memory_element>& facts, const wchar_t* attribute,
             rete::field value) {
  facts.emplace_back(rete::field(L"*"), rete::field(attribute), std::move(value));
}

std::deque<rete::working_memory_element> ObjectFacts(const std::vector<std::uint8_t>& md5,
                                                     const std::vector<std::uint8_t>& sha256,
                                                     const std::wstring& path,
                                                     Settings::PreventionTarget target) {
  std::deque<rete::working_memory_element> facts;
  AddFact(facts, L"Md5", rete::field(UpperHex(md5)));
  AddFact(facts, L"Sha256", rete::field(UpperHex(sha256)));
  // Without a path there is no Pattern fact, so a rule with a path pattern cannot match such an
  // object.
  if (!path.empty()) AddFact(facts, L"Pattern", rete::field(path));
  AddFact(facts, L"Target", rete::field(static_cast<std::int64_t>(target)));
  return facts;
}

}  // namespace

PreventionFilter::PreventionFilter() : network_(rete::make_node_factory()) {}

std::shared_ptr<PreventionFilter> PreventionFilter::Build(
    const Settings::PreventionRuleList& rules) {
  if (rules.empty()) return nullptr;
  auto filter = std::make_shared<PreventionFilter>();
  for (const auto& rule : rules) {
    // Null entries are passed over. A list of nothing but such entries still gives a filter, whose
    // empty network matches nothing.
    if (rule) filter->AddRule(*rule);
  }
  return filter;
}

void PreventionFilter::AddRule(const Settings::PreventionRule& rule) {
  auto production = std::make_shared<PreventionProductionNode>(rule.NotifyUser);
  // Each condition has its own variable: nothing joins them, so a rule
  // matches when every one of its conditions holds for the object.
  if (rule.UseMd5) {
    production->add_condition(rete::condition(
        rete::field(L"#Md5"), rete::field(L"Md5"),
        rete::field(Filter::SharedWildcardMatch(true), platform::ToUpper(rule.Md5))));
  }
  if (rule.UseSha256) {
    production->add_condition(rete::condition(
        rete::field(L"#Sha256"), rete::field(L"Sha256"),
        rete::field(Filter::SharedWildcardMatch(true), platform::ToUpper(rule.Sha256))));
  }
  if (rule.UsePathPattern) {
    production->add_condition(rete::condition(
        rete::field(L"#Pattern"), rete::field(L"Pattern"),
        rete::field(Filter::SharedPathWildcardMatch(rule.CaseSensitive), rule.PathPattern)));
  }
  // An Unknown target adds no condition, so the rule's other conditions apply to processes,
  // scripts and documents alike.
  if (rule.Target != Settings::PreventionTarget::Unknown) {
    production->add_condition(rete::condition(rete::field(L"#Target"), rete::field(L"Target"),
                                              rete::field(static_cast<std::int64_t>(rule.Target))));
  }
  if (production->conditions().empty()) return;
  network_.add_production(production);
}

PreventionMatch PreventionFilter::MatchProcess(const ProcessData& process) const {
  return Match(ObjectFacts(process.MD5, process.SHA256, process.ProcessImagePath,
                           Settings::PreventionTarget::Process));
}

PreventionMatch PreventionFilter::MatchFile(const FileData& file) const {
  // Kind carries the interpreter's category: 2 makes the file a Document, any other value a
  // Script.
  return Match(ObjectFacts(
      file.FileMD5, file.FileSHA256, file.FileDosPath,
      file.Kind == 2 ? Settings::PreventionTarget::Document : Settings::PreventionTarget::Script));
}

PreventionMatch PreventionFilter::Match(
    const std::deque<rete::working_memory_element>& facts) const {
  PreventionMatch result;
  if (facts.empty()) return result;
  std::lock_guard lock(mutex_);
  if (network_.empty()) return result;
  network_.add_facts(facts);
  // A copy: the list the network answers with changes with the facts.
  std::list<std::shared_ptr<rete::production_node>> activated;
  try {
    activated = *network_.activated_productions();
  } catch (...) {
    // The facts must go on this path too, or they would stay in the network and take part in the
    // next object's check.
    network_.remove_facts(facts);
    throw;
  }
  network_.remove_facts(facts);
  result.matched = !activated.empty();
  // One matching rule with NotifyUser is enough: if two rules match and only the second asks for
  // it, notify is still true. The loop stops there because matched is already settled.
  for (const auto& production : activated) {
    const auto* node = dynamic_cast<const PreventionProductionNode*>(production.get());
    if (node != nullptr && node->NotifyUser()) {
      result.notify = true;
      break;
    }
  }
  return result;
}

// Takes the lock although it only reads, because a check on another thread may be changing the
// network.
std::size_t PreventionFilter::ProductionCount() const {
  std::lock_guard lock(mutex_);
  return network_.productions().size();
}

std::int32_t PreventionFilter::FactCount() const {
  std::lock_guard lock(mutex_);
  return network_.facts();
}

}  // namespace VELTA::BL
