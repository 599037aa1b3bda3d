#include <algorithm>
#include <deque>
#include <locale>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "rete/network.h"
#include "rete/nodes.h"
#include "tool/bl_util/winapi_util.h"
#include "tool/system/codepage.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/range.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {
namespace {

using ast::expression;

// A condition and the item kind whose paths it tests.
struct pending_condition {
  rete::condition condition;
  std::wstring document;
};

std::size_t depth(const rete::condition& c) {
  const auto* text = std::get_if<std::wstring>(&c.triple().attribute().get_value());
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), L'/')) : 0;
}

// Shallow paths first; a negated conjunction never before anything. Stable,
// so equal depths keep the document's order.
bool orders_before(const pending_condition& a, const pending_condition& b) {
  if (a.condition.type() == rete::condition::negated_conjunction) return false;
  if (b.condition.type() == rete::condition::negated_conjunction) return true;
  return depth(a.condition) < depth(b.condition);
}

void order(std::vector<pending_condition>& conditions) {
  std::stable_sort(conditions.begin(), conditions.end(), orders_before);
  std::stable_partition(conditions.begin(), conditions.end(), [](const pending_condition& c) {
    return c.condition.type() == rete::condition::positive;
  });
}

// A predicate whose failure on one value (a text-only test of an integer, a
// regular expression that does not compile or runs out of its limits) fails
// that one test instead of the whole match of the item: the other
// conditions, and the other productions, still see the fact.
template <class P>
class tolerant final : public P {
 public:
  using P::P;
  bool compare(const rete::item& fact, const std::wstring& condition) const override {
    return guarded([&] { return P::compare(fact, condition); });
  }
  bool compare(const std::wstring& fact, const std::wstring& condition) const override {
    return guarded([&] { return P::compare(fact, condition); });
  }
  bool compare(std::int64_t fact, std::int64_t condition) const override {
    return guarded([&] { return P::compare(fact, condition); });
  }
  bool compare_unsigned(std::uint64_t fact, std::int64_t condition) const override {
    return guarded([&] { return P::compare_unsigned(fact, condition); });
  }

 private:
  template <class F>
  bool guarded(F&& test) const {
    try {
      return test();
    } catch (const std::exception& e) {
      if (log_enabled(200))
        logger().stream(200) << "hunt condition failed: search=" << this->text()
                             << ", exception: " << e.what();
      return false;
    }
  }
};

template <class P>
std::shared_ptr<rete::equality> make(const std::wstring& key, bool case_sensitive) {
  return std::make_shared<tolerant<P>>(key, case_sensitive);
}

using predicate_maker = std::shared_ptr<rete::equality> (*)(const std::wstring&, bool);

struct condition_kind {
  const wchar_t* name;
  predicate_maker maker;
  const std::type_info* type;
  bool lower_case;
};

const condition_kind kConditions[] = {
    {L"is", make<builtin::equal>, &typeid(tolerant<builtin::equal>), true},
    {L"isnot", make<builtin::equal>, &typeid(tolerant<builtin::equal>), true},
    {L"contains", make<builtin::contains>, &typeid(tolerant<builtin::contains>), true},
    {L"containsnot", make<builtin::contains>, &typeid(tolerant<builtin::contains>), true},
    {L"matches", make<builtin::regexp>, &typeid(tolerant<builtin::regexp>), false},
    {L"regex", make<builtin::regexp>, &typeid(tolerant<builtin::regexp>), false},
    {L"greater-than", make<builtin::greater_than>, &typeid(tolerant<builtin::greater_than>), false},
    {L"less-than", make<builtin::less_than>, &typeid(tolerant<builtin::less_than>), false},
    {L"starts-with", make<builtin::starts_with>, &typeid(tolerant<builtin::starts_with>), false},
    {L"ends-with", make<builtin::ends_with>, &typeid(tolerant<builtin::ends_with>), false},
};

class builder {
 public:
  builder(predicate_store& store, document_paths_group& maps) : store_(store), maps_(maps) {}

  std::unique_ptr<rete::network> build(const expression& e) {
    std::vector<std::shared_ptr<rete::production_node>> productions;
    for (const expression* disjunct : flatten(e, /*conjunction=*/false)) {
      std::vector<pending_condition> conditions;
      if (!conjunction(*disjunct, conditions)) continue;  // a false disjunct
      if (conditions.empty()) continue;                   // nothing to test
      anchor(conditions);
      order(conditions);
      auto production = std::make_shared<rete::production_node>(winapi::new_uuid_string());
      for (const auto& c : conditions) production->add_condition(c.condition);
      productions.push_back(std::move(production));
    }
    if (productions.empty()) throw std::runtime_error("unable to create network of productions");
    auto network = std::make_unique<rete::network>(rete::make_node_factory());
    for (const auto& production : productions) network->add_production(production);
    return network;
  }

 private:
  // The operands of nested ORs (or ANDs) in order, with an explicit stack.
  static std::vector<const expression*> flatten(const expression& e, bool conjunction) {
    std::vector<const expression*> out;
    std::vector<const expression*> stack{&e};
    while (!stack.empty()) {
      const expression* x = stack.back();
      stack.pop_back();
      const bool split = conjunction ? std::holds_alternative<ast::binop<ast::_and_>>(*x)
                                     : std::holds_alternative<ast::binop<ast::_or_>>(*x);
      if (!split) {
        out.push_back(x);
        continue;
      }
      if (conjunction) {
        const auto& b = std::get<ast::binop<ast::_and_>>(*x);
        stack.push_back(&b.right.get());
        stack.push_back(&b.left.get());
      } else {
        const auto& b = std::get<ast::binop<ast::_or_>>(*x);
        stack.push_back(&b.right.get());
        stack.push_back(&b.left.get());
      }
    }
    return out;
  }

  // The conditions of one disjunct; false when a constant false makes the
  // whole conjunction false.
  bool conjunction(const expression& e, std::vector<pending_condition>& out) {
    for (const expression* literal : flatten(e, /*conjunction=*/true)) {
      if (const bool* c = std::get_if<bool>(literal)) {
        if (!*c) return false;
        continue;
      }
      if (const auto* t = std::get_if<ast::term>(literal)) {
        for (auto& c : conditions_of(*t)) out.push_back({std::move(c), document_of(*t)});
        continue;
      }
      if (const auto* n = std::get_if<ast::uniop<ast::_not_>>(literal)) {
        if (!negation(n->operand.get(), out)) return false;
        continue;
      }
      throw std::logic_error("indicator expression is not a disjunction of conjunctions");
    }
    return true;
  }

  // NOT of an item or of a conjunction of items; false when it is NOT true.
  bool negation(const expression& e, std::vector<pending_condition>& out) {
    if (const bool* c = std::get_if<bool>(&e)) return !*c;
    if (const auto* t = std::get_if<ast::term>(&e)) {
      auto conditions = conditions_of(*t);
      if (conditions.size() == 1) {
        const auto& c = conditions.front().triple();
        out.push_back({rete::condition(c.identifier(), c.attribute(), c.value(),
                                       rete::condition::negated),
                       document_of(*t)});
      } else {
        out.push_back({rete::condition(std::deque<rete::condition>(conditions.begin(),
                                                                   conditions.end())),
                       document_of(*t)});
      }
      return true;
    }
    std::vector<pending_condition> inner;
    if (!conjunction(e, inner)) return true;  // NOT false adds nothing
    if (inner.empty()) return false;          // NOT true: the disjunct is false
    for (const auto& c : inner)
      if (c.condition.type() != rete::condition::positive)
        throw std::logic_error("negated conjunction of negations");
    order(inner);
    std::deque<rete::condition> sub;
    for (auto& c : inner) sub.push_back(c.condition);
    out.push_back({rete::condition(sub), inner.front().document});
    return true;
  }

  // A production of negations alone has no fact that opens its matches, and a
  // document tested only by negations would leave no trace of the item that
  // satisfied them: each such document gets a positive condition on the
  // item's presence (its kind as path and value), which every item of the
  // kind and every stand-in for it meets.
  void anchor(std::vector<pending_condition>& conditions) {
    std::set<std::wstring> positive;
    std::vector<std::wstring> negated;
    for (const auto& c : conditions) {
      if (c.condition.type() == rete::condition::positive)
        positive.insert(c.document);
      else if (std::find(negated.begin(), negated.end(), c.document) == negated.end())
        negated.push_back(c.document);
    }
    for (const auto& document : negated) {
      if (positive.count(document)) continue;
      const std::wstring& path = record_path(document, document);
      conditions.push_back({rete::condition(rete::field(std::wstring(kAnchorIdentifier)),
                                            rete::field(path), rete::field(path)),
                            document});
    }
  }

  // The item kind as the paths map spells it (the first spelling met).
  std::wstring document_of(const ast::term& t) {
    for (const auto& entry : maps_.paths)
      if (same_path(entry.first, t.document)) return entry.first;
    return t.document;
  }

  // Records `search` for `document` unless a path equal ignoring case is
  // there; returns the recorded spelling, which the conditions then test.
  const std::wstring& record_path(const std::wstring& document, const std::wstring& search) {
    auto& list = maps_.paths[document];
    for (const auto& path : list)
      if (same_path(path, search)) return path;
    list.push_back(search);
    return list.back();
  }

  std::shared_ptr<rete::equality> predicate(const condition_kind& kind, const std::wstring& key,
                                            bool case_sensitive) {
    for (const auto& p : store_) {
      const rete::equality& stored = *p;
      if (typeid(stored) == *kind.type && p->text() == key && p->flag() == case_sensitive) return p;
    }
    auto p = kind.maker(key, case_sensitive);
    store_.push_back(p);
    return p;
  }

  static rete::value convert(const std::wstring& type, const std::wstring& content) {
    if (same_path(type, L"int")) return rete::value(detail::parse_int_content(content));
    if (same_path(type, L"date")) return rete::value(detail::parse_date_content(content));
    if (same_path(type, L"duration"))
      return rete::value(detail::duration_seconds(detail::parse_duration(content)));
    return rete::value(content);
  }

  std::vector<rete::condition> conditions_of(const ast::term& t) {
    std::wstring content = t.content;
    const condition_kind* kind = nullptr;
    for (const auto& k : kConditions)
      if (same_path(t.condition, k.name)) kind = &k;
    // A duration's letters are upper case by its grammar: lower-casing the
    // content of an "is" item would refuse every duration of a document that
    // does not preserve case, so durations are read as written.
    if (kind && kind->lower_case && !t.preserve_case && !same_path(t.content_type, L"duration")) {
      const std::locale locale;
      for (auto& c : content) c = std::tolower(c, locale);
    }
    const std::wstring document = document_of(t);
    if (!kind) {
      record_path(document, t.search);
      throw std::runtime_error("unknow type of condition: " + conv_to_char(t.condition));
    }
    const std::wstring search = record_path(document, t.search);
    auto main = predicate(*kind, search, t.preserve_case);
    const rete::field identifier(L"#" + t.id);
    std::pair<std::wstring, std::wstring> range;
    if (parse_range(content, range)) {
      auto above = predicate(kConditions[6], search, t.preserve_case);
      auto below = predicate(kConditions[7], search, t.preserve_case);
      return {rete::condition(identifier, rete::field(search),
                              rete::field(above, convert(t.content_type, range.first))),
              rete::condition(identifier, rete::field(search),
                              rete::field(below, convert(t.content_type, range.second)))};
    }
    return {rete::condition(identifier, rete::field(search),
                            rete::field(main, convert(t.content_type, content)))};
  }

  predicate_store& store_;
  document_paths_group& maps_;
};

}  // namespace

network_builder::network_builder(predicate_store& store, document_paths_group& maps)
    : store_(store), maps_(maps) {}

std::unique_ptr<rete::network> network_builder::build(const ast::expression& e) {
  return builder(store_, maps_).build(e);
}

}  // namespace system_audit::ioc
