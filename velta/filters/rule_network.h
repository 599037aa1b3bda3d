// What the rule modules of the file-change and console-input filters share:
// one named rete network with its locks (and its copies for other threads), the conditions and
// facts of the form
// ("#attribute" / "*", attribute, value), and the match cycle.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rete/network.h"
#include "settings/settings_ser/exec_image_info.h"

namespace VELTA::BL::Filter {

// A condition on `attribute` compared through the shared case-insensitive
// wildcard predicate; nothing when `value` is empty.
void AddWildcardCondition(rete::production_node& node, const wchar_t* attribute,
                          const std::wstring& value);
// A condition on an integer through `predicate`, plain equality without one.
void AddIntegerCondition(rete::production_node& node, const wchar_t* attribute, std::int64_t value,
                         std::shared_ptr<const rete::equality> predicate = nullptr);
// "cmdline", "descr", "oname", "product", "version", "subject", "issuer",
// "md5" and "sha256" from a rule's process record, each when not empty.
void AddImageConditions(rete::production_node& node, const Settings::ExecImageInfo& process);
// A text fact; an empty value becomes the undefined marker.
void AddTextFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                 const std::wstring& value);
void AddIntegerFact(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                    std::int64_t value);
// A text fact with `value` as it is, the empty text too.
void AddTextFactAsIs(std::deque<rete::working_memory_element>& out, const wchar_t* attribute,
                     std::wstring value);
// "descr", "oname", "product", "version", "subject", "issuer", "md5" and
// "sha256": the text facts of an image's description, in that order.
template <class Facts>
void AddImageDescriptionFacts(std::deque<rete::working_memory_element>& out, const Facts& facts) {
  AddTextFact(out, L"descr", facts.descr);
  AddTextFact(out, L"oname", facts.oname);
  AddTextFact(out, L"product", facts.product);
  AddTextFact(out, L"version", facts.version);
  AddTextFact(out, L"subject", facts.subject);
  AddTextFact(out, L"issuer", facts.issuer);
  AddTextFact(out, L"md5", facts.md5);
  AddTextFact(out, L"sha256", facts.sha256);
}

// Holds a match's facts in a network for its lifetime: they leave the network
// whatever happens, so the next match starts from productions only.
class ScopedFacts {
 public:
  ScopedFacts(rete::network& network, const std::deque<rete::working_memory_element>& facts)
      : network_(network), facts_(facts) {
    try {
      network_.add_facts(facts_);
    } catch (...) {
      network_.remove_facts(facts_);
      throw;
    }
  }
  ~ScopedFacts() { network_.remove_facts(facts_); }
  ScopedFacts(const ScopedFacts&) = delete;
  ScopedFacts& operator=(const ScopedFacts&) = delete;

 private:
  rete::network& network_;
  const std::deque<rete::working_memory_element>& facts_;
};

// A fact list for one event, lent by this thread and given back cleared: a
// list of its own would cost an allocation of its map and first block on
// every event.
class EventFactList {
 public:
  EventFactList();
  ~EventFactList();
  EventFactList(const EventFactList&) = delete;
  EventFactList& operator=(const EventFactList&) = delete;

  std::deque<rete::working_memory_element>& operator*() { return *facts_; }
  std::deque<rete::working_memory_element>* operator->() { return facts_.get(); }

 private:
  std::unique_ptr<std::deque<rete::working_memory_element>> facts_;
};

class RuleNetwork {
 public:
  // How matches on several threads share the network.
  enum class Threads {
    // Each thread (up to kSlots of them) matches on a network of its own:
    // the first one on this network, the others on copies made on their
    // first match, with the same productions in the same order (plain
    // productions carrying the same names and conditions). `accept` and the
    // caller are handed this network's productions, so an `accept` may read
    // only what a production never changes (its name, conditions, the data
    // of its own class).
    kNetworkPerThread,
    // One network, one match at a time: for productions whose own state an
    // `accept` uses (nested networks).
    kOneAtATime,
  };
  static constexpr std::size_t kSlots = 16;
  // The slot whose network this thread matches on under kNetworkPerThread.
  // An `accept` runs under that slot's lock, so what a production keeps per
  // slot is used by one thread at a time.
  static std::size_t ThreadSlot();

  // `restricting`: an include network. Without productions it matches every
  // event when it restricts and none otherwise: an exclude rule with nothing
  // to test must not drop a whole kind of telemetry.
  RuleNetwork(std::wstring name, bool restricting,
              std::shared_ptr<rete::node_factory> factory = rete::make_node_factory(),
              Threads threads = Threads::kNetworkPerThread);
  ~RuleNetwork();
  RuleNetwork(const RuleNetwork&) = delete;
  RuleNetwork& operator=(const RuleNetwork&) = delete;

  // Before the first match.
  void Add(const std::shared_ptr<rete::production_node>& production);
  // Adds the facts, logs each activated production at level 400 as
  // `module` "(" name "): matched rule=" Id followed by `tail()`, removes the
  // facts; the lock of the network matched is held throughout. False for an
  // empty fact list.
  bool Match(const std::deque<rete::working_memory_element>& facts, const char* module,
             const std::function<std::wstring()>& tail) const;
  // The same, counting (and logging) an activated production only when
  // `accept` holds for it; `accept` runs under the lock of the network
  // matched.
  bool Match(const std::deque<rete::working_memory_element>& facts, const char* module,
             const std::function<std::wstring()>& tail,
             const std::function<bool(rete::production_node&)>& accept) const;

  const std::wstring& Name() const { return name_; }
  std::size_t ProductionCount() const;
  // Whether a condition of a production (a nested one too) names `attribute`
  // or leaves the attribute open. A fact whose attribute no condition names
  // reaches no memory and activates nothing, so a module may leave it out.
  bool Tests(std::wstring_view attribute) const;
  const rete::network& Network() const { return network_; }
  // The factory the network was built with, for networks nested in its nodes.
  const std::shared_ptr<rete::node_factory>& Factory() const { return factory_; }

 private:
  struct alignas(64) Slot {
    std::mutex mutex;
    rete::network* network = nullptr;
    std::unique_ptr<rete::network> copy;
  };
  Slot& SlotOfThread() const;
  rete::network& NetworkOf(Slot& slot) const;

  std::wstring name_;
  bool restricting_;
  // The attributes the conditions name, and whether one leaves it open.
  std::vector<std::wstring> tested_;
  bool any_attribute_ = false;
  Threads threads_;
  std::shared_ptr<rete::node_factory> factory_;
  mutable rete::network network_;
  mutable std::array<Slot, kSlots> slots_;
  // Whether a slot matches on `network_` itself.
  mutable bool network_taken_ = false;
  mutable std::mutex taken_mutex_;
};

}  // namespace VELTA::BL::Filter
