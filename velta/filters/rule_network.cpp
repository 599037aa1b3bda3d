#include "velta/filters/rule_network.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "component/predicates/predicates.h"
#include "platform/base/sharded_shared_mutex.h"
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

namespace {

// The facts this thread built last, one per attribute (a literal, known by its
// address) and kind. An event's facts mostly repeat the previous event's
// (fields it lacks, account and logon types): a kept fact that nothing else
// holds any more is handed out again instead of being built, which costs no
// allocation and no hashing; with another value it takes that value in place.
// A fact still held anywhere (by an event's list, a network or a token) is
// never handed out, so the facts of one event never share bookkeeping, and a
// fact, like its copies, stays on one thread.
class FactPool {
 public:
  template <class Value>
  void Add(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
           const Value& value) {
    Add(out, attribute, value, [&]() -> const Value& { return value; });
  }
  // The same for a text that is not needed afterwards.
  void AddMoved(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                std::wstring&& value) {
    Add(out, attribute, std::as_const(value), [&]() -> std::wstring&& { return std::move(value); });
  }

 private:
  // `take` gives the value to keep: `value` to copy, or to move from.
  template <class Value, class Take>
  void Add(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
           const Value& value, Take take) {
    Kept* kept = nullptr;
    // One entry per attribute and kind.
    for (auto& k : kept_) {
      if (k.attribute == attribute && k.text == std::is_same_v<Value, std::wstring>) {
        kept = &k;
        break;
      }
    }
    if (kept && kept->fact.sole_copy()) {
      const auto* held = std::get_if<Value>(&kept->fact.get(2).get_value());
      if (held && *held == value) {
        out.push_back(kept->fact);
        return;
      }
      // Another value: the kept fact takes it in place, which costs neither
      // an allocation nor the other fields' hashes.
      if (kept->fact.reuse_with_value(take())) {
        out.push_back(kept->fact);
        return;
      }
    }
    // A text's hash is made only if a test asks for it.
    if constexpr (std::is_same_v<Value, std::wstring>) {
      out.emplace_back(rete::field(L"*"), rete::field(attribute),
                       rete::field(take(), rete::deferred_hash));
    } else {
      out.emplace_back(rete::field(L"*"), rete::field(attribute), rete::field(take()));
    }
    if (kept) {
      kept->fact = out.back();
    } else if (kept_.size() < kMaxKept) {
      kept_.push_back({attribute, std::is_same_v<Value, std::wstring>, out.back()});
    }
  }

  struct Kept {
    const wchar_t* attribute;
    bool text;
    rete::working_memory_element fact;
  };
  static constexpr std::size_t kMaxKept = 64;
  std::vector<Kept> kept_;
};

FactPool& ThreadFactPool() {
  thread_local FactPool pool;
  return pool;
}

}  // namespace

void AddTextFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                 const std::wstring& value) {
  static const std::wstring undefined(kUndefinedFactValue);
  ThreadFactPool().Add(out, attribute, value.empty() ? undefined : value);
}

void AddIntegerFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                    std::int64_t value) {
  ThreadFactPool().Add(out, attribute, value);
}

void AddTextFactAsIs(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                     std::wstring value) {
  // A long text (a scanned script) is not kept for the thread's next event.
  constexpr std::size_t kLongestKept = 4096;
  if (value.size() > kLongestKept) {
    out.emplace_back(rete::field(L"*"), rete::field(attribute),
                     rete::field(std::move(value), rete::deferred_hash));
    return;
  }
  ThreadFactPool().AddMoved(out, attribute, std::move(value));
}

namespace {

// A production of a copied network: the original's name and conditions, and
// the original, which callers are handed.
class CopiedProduction : public rete::production_node {
 public:
  explicit CopiedProduction(const std::shared_ptr<rete::production_node>& original)
      : rete::production_node(original->name()), original_(original) {
    for (const auto& condition : original->conditions()) add_condition(condition);
  }
  rete::production_node& original() const { return *original_; }

 private:
  std::shared_ptr<rete::production_node> original_;
};

}  // namespace

RuleNetwork::RuleNetwork(std::wstring name, bool restricting,
                         std::shared_ptr<rete::node_factory> factory, Threads threads)
    : name_(std::move(name)),
      restricting_(restricting),
      threads_(threads),
      factory_(std::move(factory)),
      network_(factory_) {}

RuleNetwork::~RuleNetwork() = default;

namespace {

// The spare fact lists of this thread; a match nested in another's accept
// borrows a second one.
std::vector<std::unique_ptr<std::deque<rete::working_memory_element>>>& SpareFactLists() {
  thread_local std::vector<std::unique_ptr<std::deque<rete::working_memory_element>>> spares;
  return spares;
}

}  // namespace

EventFactList::EventFactList() {
  auto& spares = SpareFactLists();
  if (spares.empty()) {
    facts_ = std::make_unique<std::deque<rete::working_memory_element>>();
  } else {
    facts_ = std::move(spares.back());
    spares.pop_back();
  }
}

EventFactList::~EventFactList() {
  facts_->clear();
  auto& spares = SpareFactLists();
  constexpr std::size_t kMaxSpares = 4;
  if (spares.size() < kMaxSpares) spares.push_back(std::move(facts_));
}

namespace {

void CollectTestedAttributes(const std::deque<rete::condition>& conditions,
                             std::vector<std::wstring>& tested, bool& any) {
  for (const auto& condition : conditions) {
    if (condition.type() == rete::condition::negated_conjunction) {
      CollectTestedAttributes(*condition.sub_conditions(), tested, any);
      continue;
    }
    const rete::field& attribute = condition.get(1);
    const auto* text = std::get_if<std::wstring>(&attribute.get_value());
    if (!text || attribute.is_variable() || attribute.predicate() || attribute.always_true()) {
      any = true;
    } else if (std::find(tested.begin(), tested.end(), *text) == tested.end()) {
      tested.push_back(*text);
    }
  }
}

}  // namespace

void RuleNetwork::Add(const std::shared_ptr<rete::production_node>& production) {
  network_.add_production(production);
  CollectTestedAttributes(production->conditions(), tested_, any_attribute_);
}

bool RuleNetwork::Tests(std::wstring_view attribute) const {
  return any_attribute_ || std::find(tested_.begin(), tested_.end(), attribute) != tested_.end();
}

std::size_t RuleNetwork::ThreadSlot() {
  return platform::ShardedSharedMutex::ThreadShard() % kSlots;
}

RuleNetwork::Slot& RuleNetwork::SlotOfThread() const {
  if (threads_ == Threads::kOneAtATime) return slots_[0];
  return slots_[ThreadSlot()];
}

// Under the slot's lock.
rete::network& RuleNetwork::NetworkOf(Slot& slot) const {
  if (slot.network) return *slot.network;
  {
    std::lock_guard lock(taken_mutex_);
    if (!network_taken_) {
      network_taken_ = true;
      slot.network = &network_;
      return network_;
    }
  }
  // The productions never change once matches begin, so they are read
  // without the lock of the slot that has the network.
  auto copy = std::make_unique<rete::network>(factory_);
  for (const auto& production : network_.productions())
    copy->add_production(std::make_shared<CopiedProduction>(production));
  slot.copy = std::move(copy);
  slot.network = slot.copy.get();
  return *slot.network;
}

bool RuleNetwork::Match(const std::deque<rete::working_memory_element>& facts, const char* module,
                        const std::function<std::wstring()>& tail) const {
  return Match(facts, module, tail, nullptr);
}

bool RuleNetwork::Match(const std::deque<rete::working_memory_element>& facts, const char* module,
                        const std::function<std::wstring()>& tail,
                        const std::function<bool(rete::production_node&)>& accept) const {
  if (facts.empty()) return false;
  if (network_.empty()) return restricting_;
  Slot& slot = SlotOfThread();
  std::lock_guard lock(slot.mutex);
  rete::network& network = NetworkOf(slot);
  const ScopedFacts scoped(network, facts);
  const auto activated = network.activated_productions();
  const bool copied = slot.copy != nullptr;
  bool matched = false;
  for (const auto& production : *activated) {
    rete::production_node& original =
        copied ? static_cast<CopiedProduction&>(*production).original() : *production;
    if (accept && !accept(original)) continue;
    matched = true;
    VELTA_FILTER_LOG(400) << module << "(" << name_ << "): matched rule=" << original.name()
                          << tail();
  }
  return matched;
}

std::size_t RuleNetwork::ProductionCount() const {
  return network_.productions().size();
}

}  // namespace VELTA::BL::Filter
