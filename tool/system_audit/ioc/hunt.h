// The IOC engine's compiled indicators: the abstract `search` that matches one
// scanned item at a time, carrying its progress between items in a context,
// the match record the stream hunting engine fills from it, and the `hunt`
// that implements it over a rule network.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rete {
class network;
}

namespace system_audit::ioc {

// One scanned item (a kill-chain event, an event-log record, a file, a
// process, a registry key) as the IOC engine presents it.
class scan_item {
 public:
  virtual ~scan_item() = default;
};

// An object of the IOC engine that a match refers to (a matched term).
class match_object {
 public:
  virtual ~match_object() = default;
};

// A hunt's progress between items (ioc_context.h).
class ioc_context;
class term;
class term_facts;
struct search_result;
struct document_paths_group;

enum hunt_state : std::int32_t {
  pre_matched = -1,
  not_matched = 0,
  not_complete = 1,
  partial_matched = 2,
  matched = 3,
};

// The IOC engine's name of a state ("matched", ...); "unknown" otherwise.
const char* hunt_state_name(std::int32_t state);

struct hunt_match {
  std::int32_t state = not_matched;
  std::vector<std::shared_ptr<match_object>> list;
  std::set<std::wstring> set;
  std::shared_ptr<ioc_context> context;

  // Takes a newer match in: its state and context replace ours, its list is
  // appended and its set united with ours.
  void merge(const hunt_match& source);
};

// A compiled indicator document: it matches one term at a time, carrying its
// progress between terms in a context.
class search {
 public:
  virtual ~search() = default;
  virtual const std::wstring& uuid() const = 0;
  virtual const std::wstring& name() const = 0;
  virtual const std::wstring& last_modified() const = 0;
  // The verdict for `item`, continuing from `context` (may be empty). An item
  // of a kind the indicator does not test gives not_matched with the context
  // passed through; a context of another indicator throws std::runtime_error.
  virtual search_result match(const std::shared_ptr<term>& item,
                              const std::shared_ptr<ioc_context>& context) = 0;
  // The same verdict, with the facts of `item` (not empty) taken from
  // `facts`, which the searches of one pass over the item share
  // (term_facts.h). A search that makes no facts ignores them.
  virtual search_result match_with_facts(const std::shared_ptr<term>& item,
                                         const std::shared_ptr<ioc_context>& context,
                                         term_facts& facts);
  // The item kinds whose paths the indicator tests.
  virtual std::set<std::wstring> document_kinds() const = 0;

  // The stream hunting engine's form: the verdict as state, the terms as
  // list, the indicator ids as set. A scan item that is no term is of no kind
  // the indicator tests.
  void match(hunt_match& result, const std::shared_ptr<scan_item>& item,
             const std::shared_ptr<ioc_context>& context);
  // The same for an item the engine has already cast: `item` is its term (or
  // empty when it is none) and `facts` the term's facts of this pass.
  void match(hunt_match& result, const std::shared_ptr<term>& item, term_facts* facts,
             const std::shared_ptr<ioc_context>& context);
};

// The compiled form of one indicator document: a rule network with one
// production per conjunction of its items, the paths its conditions test and,
// for hunt documents, a script with the last word on every full match.
class hunt final : public search {
 public:
  // Takes the network; logs "HUNT name=... was created:" at 500.
  hunt(std::wstring uuid, std::wstring name, std::wstring last_modified,
       std::unique_ptr<rete::network> network, const document_paths_group& maps);
  ~hunt() override;
  hunt(const hunt&) = delete;
  hunt& operator=(const hunt&) = delete;

  const std::wstring& uuid() const override;
  const std::wstring& name() const override;
  const std::wstring& last_modified() const override;
  search_result match(const std::shared_ptr<term>& item,
                      const std::shared_ptr<ioc_context>& context) override;
  search_result match_with_facts(const std::shared_ptr<term>& item,
                                 const std::shared_ptr<ioc_context>& context,
                                 term_facts& facts) override;
  std::set<std::wstring> document_kinds() const override;
  using search::match;

  // Lua code for the precise match (failures are contained and logged).
  int add_script(const std::string& text);
  int add_script_file(const std::string& path);

  // The facts in the network and the facts kept for a partial match; both 0
  // between calls.
  std::int32_t fact_count() const;
  std::size_t stored_fact_count() const;

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace system_audit::ioc
