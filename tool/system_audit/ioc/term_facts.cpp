#include "tool/system_audit/ioc/term_facts.h"

#include <optional>
#include <stdexcept>

#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc {
namespace {

using fact = rete::working_memory_element;

std::vector<rete::value> fact_values(const term_value& value) {
  switch (value.index()) {
    case uint16_value:
      return {rete::value(std::int64_t{std::get<uint16_value>(value)})};
    case uint32_value:
      return {rete::value(std::int64_t{std::get<uint32_value>(value)})};
    case int64_value:
      return {rete::value(std::get<int64_value>(value))};
    case uint64_value:
      return {rete::unsigned_value(std::get<uint64_value>(value))};
    case text_value:
      return {rete::value(std::get<text_value>(value))};
    default: {
      std::vector<rete::value> out;
      for (const auto& text : std::get<text_list_value>(value)) out.emplace_back(text);
      return out;
    }
  }
}

// `kept` itself when nothing else holds it and no network knows it, else a
// fresh copy that replaces it here.
const fact& handed_out(fact& kept) {
  if (!kept.sole_copy() || !kept.alpha_memories().empty() || !kept.tokens().empty() ||
      !kept.negative_join_results().empty())
    kept = fresh_fact(kept);
  return kept;
}

}  // namespace

// One path as this term answers it: the term's own name (its presence), a
// path it does not answer, or the facts of its value.
struct term_facts::entry {
  std::wstring path;
  bool answered = false;       // a path the term answers (not its name)
  std::vector<fact> facts;     // the presence fact, or one per value
  std::optional<fact> joined;  // made on the first join request
};

term_facts::term_facts(const term& item) : item_(item), name_(item.name()) {}

term_facts::~term_facts() = default;

const std::vector<std::wstring>& term_facts::subterm_paths() {
  if (!subterm_paths_read_) {
    subterm_paths_ = item_.subterm_paths();
    subterm_paths_read_ = true;
  }
  return subterm_paths_;
}

term_facts::entry& term_facts::read(const std::wstring& path) {
  for (auto& e : entries_)
    if (e.path == path) return e;
  entry e;
  e.path = path;
  if (same_path(path, name_)) {
    // A document's presence (see the network builder's anchors).
    e.facts.emplace_back(rete::field(L"*"), rete::field(path), rete::field(path));
  } else if (item_.exists(path)) {
    e.answered = true;
    for (const auto& v : fact_values(item_.attribute(path)))
      e.facts.emplace_back(rete::field(L"*"), rete::field(path), rete::field(v));
  }
  entries_.push_back(std::move(e));
  return entries_.back();
}

void term_facts::append(const std::vector<std::wstring>& paths, bool join, std::deque<fact>& out) {
  for (const auto& path : paths) {
    entry& e = read(path);
    if (!join) {
      for (auto& f : e.facts) out.push_back(handed_out(f));
      continue;
    }
    // The term's presence and a path it does not answer give no join fact.
    if (!e.answered) continue;
    if (!e.joined) {
      if (e.facts.size() != 1) throw std::runtime_error("invalid join data");
      const rete::field& value = e.facts.front().get(2);
      e.joined.emplace(value, e.facts.front().get(1), value);
    }
    out.push_back(handed_out(*e.joined));
  }
}

}  // namespace system_audit::ioc
