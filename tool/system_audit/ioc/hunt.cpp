#include "tool/system_audit/ioc/hunt.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "rete/network.h"
#include "rete/nodes.h"
#include "tool/system/codepage.h"
#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/hunt_script.h"
#include "tool/system_audit/ioc/ioc_context.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/term_facts.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {
namespace {

using fact = rete::working_memory_element;
// The rule network takes and releases facts in batches of this kind.
using fact_list = std::deque<fact>;
using subterm_map = std::vector<std::pair<std::wstring, std::vector<std::wstring>>>;

// The value of a stand-in fact: a variable, which meets every test.
constexpr wchar_t kPlaceholder[] = L"{09F7763C-EF2B-4613-9994-D84C3E53DEA6}";

bool debug() { return log_enabled(500); }

// The three plain types are tried first; whatever is left is read as rete::item, and std::get
// would throw for any other alternative.
std::wstring field_text(const rete::field& f) {
  const auto& v = f.get_value();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_wstring(*i);
  if (const auto* s = std::get_if<std::wstring>(&v)) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_wstring(*u);
  return std::get<rete::item>(v).name();
}

// Builds the whole text at once, so callers keep it behind a log level test.
template <class Facts>
std::wstring dump(const Facts& facts) {
  std::wstring text = L"(\r\n";
  for (const auto& f : facts)
    text += L"\t('" + field_text(f.get(0)) + L"' '" + field_text(f.get(1)) + L"' '" +
            field_text(f.get(2)) + L"')\r\n";
  return text + L")";
}

// The part before the first slash: "RegistryItem/Text" gives "RegistryItem". Without a slash find
// returns npos and the whole path is the kind.
std::wstring kind_of(const rete::field& attribute) {
  const std::wstring path = field_text(attribute);
  return path.substr(0, path.find(L'/'));
}

bool is_placeholder(const fact& f) { return f.get(2).always_true(); }

bool prefix_no_case(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && same_path(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

// A context handed to another indicator than the one that made it.
void check_context(const std::shared_ptr<ioc_context>& context, const std::wstring& uuid) {
  // A null context passes: it means a first call. A context of another indicator is refused
  // because its progress is keyed by that indicator's production names.
  if (context && context->uuid() != uuid)
    throw std::runtime_error(conv_to_char(L"invalid ioc context: context.uuid=" + context->uuid() +
                                          L", ioc.uuid=" + uuid));
}

}  // namespace

ioc_context::ioc_context(std::wstring uuid) : uuid_(std::move(uuid)) {
  matched_documents.max_load_factor(1.0f);
  matched_documents.rehash(8);
  pending_documents.max_load_factor(1.0f);
  pending_documents.rehash(8);
}

// The base form ignores the prepared facts and matches from the item alone; hunt has its own form
// that uses them.
search_result search::match_with_facts(const std::shared_ptr<term>& item,
                                       const std::shared_ptr<ioc_context>& context, term_facts&) {
  return match(item, context);
}

void search::match(hunt_match& result, const std::shared_ptr<scan_item>& item,
                   const std::shared_ptr<ioc_context>& context) {
  // The cast gives null both for a null item and for an item that is not a term. term_facts needs
  // a term to refer to, so that case leaves before one is made.
  const auto t = std::dynamic_pointer_cast<term>(item);
  if (!t) {
    match(result, t, nullptr, context);
    return;
  }
  term_facts facts(*t);
  match(result, t, &facts, context);
}

void search::match(hunt_match& result, const std::shared_ptr<term>& item, term_facts* facts,
                   const std::shared_ptr<ioc_context>& context) {
  // With an item the called match does its own context check. Without one nothing else would look
  // at the context, so it is checked here before it is passed back as not_matched.
  if (!item) check_context(context, uuid());
  search_result r = !item   ? search_result{not_matched, {}, {}, context}
                    : facts ? match_with_facts(item, context, *facts)
                            : match(item, context);
  result.state = r.verdict;
  result.list.assign(r.terms.begin(), r.terms.end());
  result.set = std::move(r.indicator_ids);
  result.context = std::move(r.context);
}

// Everything a call changes. A fact in stored or context_facts is also in live while it sits in
// the network, so taking one out goes through remove, or else live has to be cleared along with
// it.
struct hunt::state {
  state(std::wstring u, std::wstring n, std::wstring l, std::unique_ptr<rete::network> net,
        const document_paths_group& m)
      : uuid(std::move(u)), name(std::move(n)), last_modified(std::move(l)),
        network(std::move(net)), script(lock), maps(m) {
    // The map is unordered, so its keys are copied and sorted once to get an order that does not
    // depend on hashing.
    for (const auto& entry : maps.paths) kinds.push_back(entry.first);
    std::sort(kinds.begin(), kinds.end());
  }

  // Declared before script, whose constructor receives it, so that it exists first and is
  // destroyed last. Being recursive, it can be locked again by the thread that holds it for the
  // length of a match.
  std::recursive_mutex lock;
  std::wstring uuid;
  std::wstring name;
  std::wstring last_modified;
  std::unique_ptr<rete::network> network;
  hunt_script script;
  // The item's facts that took part in an unfinished conjunction. They stay in the network between
  // fact_match calls of one item, so that facts of its subterms can complete it.
  fact_list stored;
  // The kind of the item being matched; himself and save_matches use it to tell this item's
  // document from remembered ones.
  std::wstring current_document;
  std::shared_ptr<term> current_term;
  document_paths_group maps;
  // The item kinds in a fixed order, so that every call adds its facts alike.
  std::vector<std::wstring> kinds;
  std::shared_ptr<ioc_context> input;
  std::shared_ptr<ioc_context> output;
  // The context of the last call made without one. Its caller mostly drops
  // it at once (the item did not match): the next such call takes it again
  // instead of making one with an entry per production.
  std::shared_ptr<ioc_context> blank;
  // This call's input is a blank context.
  bool input_blank = false;
  // Every fact this hunt put into the network and has not taken out again,
  // and the remembered facts of the contexts added in this call.
  std::vector<fact> live;
  std::vector<fact> context_facts;
  // The item's facts of this call, in a list kept between calls for its
  // room; emptied when the call ends, so that the item's facts, which the
  // hunts of a pass share, are held by no hunt that is done with them.
  fact_list call_facts;

  // Returns a pointer into the map, or null when the kind is unknown. The exact lookup avoids the
  // scan, which is needed only when the spelling differs.
  static const std::vector<std::wstring>* find(const document_paths& map, const std::wstring& kind) {
    // A document names its kind as the items do, nearly always.
    if (const auto exact = map.find(kind); exact != map.end()) return &exact->second;
    for (const auto& entry : map)
      if (same_path(entry.first, kind)) return &entry.second;
    return nullptr;
  }

  // A fact enters live only after the network has accepted it. If add_fact throws, the fact undoes
  // its own traces, since neither remove nor sweep would find it.
  void add(const fact& f) {
    try {
      network->add_fact(f);
    } catch (...) {
      f.remove();  // what the fact reached before the failure
      throw;
    }
    live.push_back(f);
  }

  // Searches from the newest fact, as the facts to remove are usually the last ones added. A fact
  // that is not in live is passed over, so removing the same list twice does no harm.
  void remove(const fact& f) {
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (it->same_as(f)) {
        // The copy keeps the fact alive past the erase. A reverse iterator points one past its
        // element, so std::next(it).base() is the forward iterator to the element itself.
        fact taken = *it;
        live.erase(std::next(it).base());
        network->remove_fact(taken);
        return;
      }
    }
  }

  void remove_all(const fact_list& facts) {
    for (const auto& f : facts) remove(f);
  }

  // Takes every fact of this hunt out of the network and forgets the partial
  // match, so that the next call starts clean whatever went wrong.
  void sweep() {
    // Goes to the network directly instead of through remove, which would erase from live during
    // this loop.
    for (auto& f : live) network->remove_fact(f);
    live.clear();
    stored.clear();
    context_facts.clear();
  }

  void reset_call() {
    input.reset();
    output.reset();
    current_term.reset();
    call_facts.clear();
  }

  std::wstring network_dump() const { return rete::network::dump(uuid, *network); }

  void prepare(const std::shared_ptr<ioc_context>& given, const std::wstring& kind) {
    // Dropping the references of the last call comes first: blank_context reuses its kept context
    // only when the use count is 1.
    input.reset();
    output.reset();
    context_facts.clear();
    input_blank = !given;
    input = given ? given : blank_context();
    for (const auto& k : kinds) {
      if (k == kind || same_path(k, kind)) continue;
      bool seen = false;
      for (const auto& entry : input->matched_documents)
        for (const auto& doc : entry.second) seen = seen || same_path(doc.name, k);
      if (seen || input->pending_documents.count(k)) continue;
      document_facts placeholder;
      placeholder.verdict = pre_matched;
      placeholder.name = k;
      for (const auto& path : maps.paths.at(k))
        placeholder.facts.emplace_back(rete::field(L"*"), rete::field(path),
                                       rete::field(std::wstring(kPlaceholder), true));
      // This writes into the context the caller gave; take_context empties the pending documents
      // again before the context is handed back.
      input->pending_documents.emplace(k, std::move(placeholder));
    }
  }

  // The hunt's paths under each of the term's subterm paths.
  static subterm_map subterms_of(term_facts& t, const std::vector<std::wstring>& paths) {
    // Subterm paths under which the hunt tests nothing are left out, so term_match never descends
    // into them.
    subterm_map out;
    for (const auto& p : t.subterm_paths()) {
      std::vector<std::wstring> under;
      for (const auto& path : paths)
        if (prefix_no_case(path, p)) under.push_back(path);
      if (!under.empty()) out.emplace_back(p, std::move(under));
    }
    return out;
  }

  void add_document(const document_facts& doc) {
    if (debug())
      logger().stream(500) << "ADD FACTS: document='" << doc.name << "':\r\n" << dump(doc.facts);
    for (const auto& f : doc.facts) {
      // The network receives a fact made for this call, not the one kept in the context. It is
      // listed in context_facts so that take_context can remove exactly these.
      fact copy = fresh_fact(f);
      add(copy);
      context_facts.push_back(copy);
    }
  }

  // A new context: no document matched any production yet. The kept one
  // again when nothing else holds it and no call left stand-ins in it (one
  // that failed half-way): a call never changes the documents of the
  // context it was given, it makes a new one for what matched.
  std::shared_ptr<ioc_context> blank_context() {
    if (blank && blank.use_count() == 1 && blank->pending_documents.empty() &&
        blank->matched_documents.size() == network->productions().size())
      return blank;
    blank = std::make_shared<ioc_context>(uuid);
    // The subscript creates an empty entry for each production, which the size comparison above
    // counts on.
    for (const auto& p : network->productions()) blank->matched_documents[p->name()];
    return blank;
  }

  static bool any_matched(const ioc_context& c) {
    for (const auto& entry : c.matched_documents)
      if (!entry.second.empty()) return true;
    return false;
  }

  bool himself(const document_facts& doc) const {
    return !current_document.empty() && same_path(current_document, doc.name);
  }

  void add_context_facts() {
    if (!input->pending_documents.empty()) {
      for (const auto& k : kinds) {
        auto it = input->pending_documents.find(k);
        if (it != input->pending_documents.end()) add_document(it->second);
      }
    }
    // A blank context has nothing remembered, and neither has one whose entries are all empty;
    // both skip the walk over the productions.
    if (input_blank || !any_matched(*input)) return;
    for (const auto& p : network->productions()) {
      auto it = input->matched_documents.find(p->name());
      if (it == input->matched_documents.end()) continue;
      for (const auto& doc : it->second) {
        // The item being matched takes the place of an earlier one of its kind. With both in the
        // network, facts of two different items could together satisfy one conjunction.
        if (himself(doc)) {
          if (debug())
            logger().stream(500) << "SKIPPED ADD FACTS for himself document: document='" << doc.name
                                 << "'";
          continue;
        }
        add_document(doc);
      }
    }
  }

  std::shared_ptr<ioc_context> take_context() {
    if (input) {
      if (debug()) {
        for (const auto& k : kinds)
          if (auto it = input->pending_documents.find(k); it != input->pending_documents.end())
            logger().stream(500) << "REMOVE FACTS: document='" << k << "':\r\n" << dump(it->second.facts);
        for (const auto& entry : input->matched_documents)
          for (const auto& doc : entry.second)
            if (himself(doc))
              logger().stream(500) << "SKIPPED REMOVE FACTS for himself document: document='"
                                   << doc.name << "'";
      }
      for (const auto& f : context_facts) remove(f);
      context_facts.clear();
      if (!input->pending_documents.empty()) {
        input->pending_documents.clear();
        input->pending_documents.rehash(8);
      }
    }
    // A call that saved matches returns the new context; otherwise the input comes back with its
    // earlier progress unchanged.
    auto taken = output ? std::move(output) : std::move(input);
    input.reset();
    output.reset();
    return taken;
  }

  struct fired_production {
    const rete::production_node* production;
    bool partial;
  };

  // The documents of each fired production; what fired on stand-ins alone is
  // partial. The output context keeps the earlier progress of every other
  // production.
  std::vector<fired_production> save_matches(
      const std::list<std::shared_ptr<rete::production_node>>& fired) {
    // Starts as a copy of the input's progress, so the caller's context stays as it was and
    // productions that did not fire keep their documents.
    if (!output) {
      output = std::make_shared<ioc_context>(uuid);
      if (input) output->matched_documents = input->matched_documents;
    }
    std::vector<fired_production> out;
    for (const auto& p : fired) {
      std::vector<document_facts> docs;
      bool partial = false;
      for (const auto& token : p->tokens()) {
        // A token lists its facts from the last condition up; documents are
        // collected in the order of the production's conditions.
        const auto token_facts = token->facts();
        for (auto it = token_facts.rbegin(); it != token_facts.rend(); ++it) {
          const fact& f = *it;
          if (f.is_dummy()) continue;
          if (is_placeholder(f)) {
            partial = true;
            continue;
          }
          const std::wstring kind = kind_of(f.get(1));
          auto doc = std::find_if(docs.begin(), docs.end(),
                                  [&](const document_facts& d) { return same_path(d.name, kind); });
          if (doc == docs.end()) {
            docs.emplace_back();
            docs.back().name = kind;
            doc = std::prev(docs.end());
          }
          // Several tokens of one production can share a fact; it is remembered once per document.
          if (std::find(doc->facts.begin(), doc->facts.end(), f) == doc->facts.end())
            doc->facts.push_back(fresh_fact(f));
        }
      }
      if (docs.empty()) continue;
      // Without an input there is no map to take an end iterator from; has_earlier then stays
      // false and the empty iterator is never read.
      const auto earlier = input ? input->matched_documents.find(p->name())
                                 : decltype(input->matched_documents.end()){};
      const bool has_earlier = input && earlier != input->matched_documents.end();
      for (auto& doc : docs) {
        doc.verdict = partial ? partial_matched : matched;
        // The current item is credited to the document of its own kind. Documents remembered from
        // earlier calls get their terms from the previous context below, so a full match lists the
        // items of all its kinds.
        if (same_path(doc.name, current_document)) doc.terms.push_back(current_term);
        if (!has_earlier) continue;
        for (const auto& old : earlier->second)
          if (same_path(old.name, doc.name))
            doc.terms.insert(doc.terms.end(), old.terms.begin(), old.terms.end());
      }
      // Replaces the production's entry as a whole, so it describes the match that fired just now.
      // The subscript in fact_match later reads this entry by the same name.
      output->matched_documents[p->name()] = std::move(docs);
      out.push_back({p.get(), partial});
    }
    return out;
  }

  // Adds the facts and decides by what fired. Something fired: matched or partial_matched, and the
  // item's facts leave. Nothing fired, but some facts hold tokens: those stay in stored and the
  // verdict is not_complete. Otherwise not_matched.
  search_result fact_match(const fact_list& facts) {
    search_result result;
    try {
      for (const auto& f : facts) add(f);
      const auto fired = network->activated_productions();
      if (!fired->empty()) {
        const auto saved = save_matches(*fired);
        bool full = false;
        for (const auto& s : saved) full = full || !s.partial;
        if (saved.empty()) {
          // Without this, take_context would return a new context although nothing was saved.
          output.reset();
          result.verdict = not_matched;
        } else {
          result.verdict = full ? matched : partial_matched;
        }
        if (result.verdict == matched) {
          for (const auto& s : saved) {
            if (s.partial) continue;
            for (const auto& doc : output->matched_documents[s.production->name()])
              for (const auto& t : doc.terms)
                if (t && std::find(result.terms.begin(), result.terms.end(), t) == result.terms.end())
                  result.terms.push_back(t);
            for (const auto& c : s.production->conditions()) {
              if (c.type() == rete::condition::negated_conjunction) continue;
              // The identifier carries one leading character that is cut off: "#a1" gives "a1".
              // The anchor "#" has length 1 and adds no indicator id.
              const std::wstring id = field_text(c.get(0));
              if (id.size() > 1) result.indicator_ids.insert(id.substr(1));
            }
          }
        }
        if (debug()) {
          std::wstring productions;
          for (const auto& p : *fired) productions += rete::network::dump(*p);
          logger().stream(500) << verdict_name(result.verdict) << " name=" << name << ", uuid=" << uuid
                               << ":\r\n" << dump(facts) << "\r\n" << dump(stored) << "\r\n"
                               << productions;
        }
        // The item's facts leave before the script runs. A fact that is both in this list and in
        // stored is found in live only once, so the second removal passes over it.
        remove_all(facts);
        remove_all(stored);
        stored.clear();
        // What the script returns is the final result of this step, for partial and rejected
        // matches too, and term_match acts on that verdict.
        return script.precise_match(std::move(result));
      }
      // Facts that took part in no match leave the network. When no fact
      // took part and these are all it holds, they leave together.
      if (context_facts.empty() && stored.empty() && live.size() == facts.size() &&
          std::all_of(facts.begin(), facts.end(),
                      [](const fact& f) { return f.tokens().empty(); })) {
        // Taking the facts out in one batch bypasses remove, so live is cleared by hand. The size
        // test above ensures that it lists nothing else.
        network->remove_facts(facts);
        live.clear();
        result.verdict = not_matched;
        return result;
      }
      fact_list taking_part;
      for (const auto& f : facts) {
        // A fact without tokens met no condition, so it cannot help a later subterm and need not
        // stay in the network.
        if (f.tokens().empty())
          remove(f);
        else
          taking_part.push_back(f);
      }
      if (!taking_part.empty()) {
        stored.insert(stored.end(), taking_part.begin(), taking_part.end());
        result.verdict = not_complete;
        if (debug())
          logger().stream(500) << "not_complete name=" << name << ", uuid=" << uuid << ":\r\n"
                               << dump(stored);
        return result;
      }
      result.verdict = not_matched;
      return result;
    } catch (const std::exception& e) {
      if (log_enabled(200))
        logger().stream(200) << "hunt matching failed: name=" << name << ", uuid=" << uuid
                             << ", exception: " << e.what();
      // A failure in matching is logged and ends this step with a default result instead of
      // reaching the caller. Facts not yet added when it happened are not in live and are passed
      // over.
      remove_all(facts);
      return search_result{};
    }
  }

  // Matches a term and then, by recursion, its subterms, and stops at the first full or partial
  // match. `previous` is the enclosing term's result so far; it decides which verdict survives
  // when this term neither completes nor refutes the conjunction.
  search_result term_match(const term& t, const fact_list& facts, const subterm_map& subterms,
                           const search_result& previous) {
    search_result result;
    std::optional<search_result> saved;
    if (!facts.empty()) {
      if (debug())
        logger().stream(500) << "ADD FACTS: uuid=" << uuid << ", document='" << current_document
                             << "':\r\ninput:\r\n" << dump(facts) << "facts:\r\n" << dump(stored);
      result = fact_match(facts);
      if (result.verdict == matched || result.verdict == partial_matched) return result;
      // not_complete outlives not_matched in both directions: if either the enclosing term or this
      // one left facts in stored, that verdict is kept and put back at the end, unless a subterm
      // matches first.
      if (result.verdict == not_complete && previous.verdict == not_matched) {
        saved = result;
      } else if (result.verdict == not_matched && previous.verdict == not_complete) {
        saved = previous;
      }
      if (debug())
        logger().stream(500) << "ACTUAL uuid=" << uuid << ", document='" << current_document
                             << "':\r\nverdict=" << verdict_name(result.verdict)
                             << ", prev_verdict=" << verdict_name(previous.verdict)
                             << ", saved=" << (saved ? "true" : "false") << "\r\nfacts:\r\n"
                             << dump(stored);
    }
    for (const auto& [kind, paths] : subterms) {
      std::optional<search_result> kind_result;
      fact_list aside;
      for (const auto& sub : t.subterms(kind)) {
        if (!sub) continue;
        // A subterm that does not match must not erase what its siblings or the term itself
        // achieved, so the result before it is kept.
        const search_result kept = result;
        term_facts made(*sub);
        fact_list sub_facts;
        // Only the hunt's paths under this subterm path are turned into facts, and the recursion
        // searches deeper within the same set.
        made.append(paths, false, sub_facts);
        const subterm_map sub_map = subterms_of(made, paths);
        search_result r = term_match(*sub, sub_facts, sub_map, result);
        if (r.verdict == matched || r.verdict == partial_matched) return r;
        if (r.verdict == not_matched) {
          result = kept;
          continue;
        }
        result = r;
        if (r.verdict != not_complete) continue;
        // The subterm's partial facts are set aside so that they cannot combine with a sibling's.
        // If a conjunction wants name x and size 5, one subterm with name x and another with size
        // 5 must not satisfy it together. Once one fact was found in stored, the remaining facts
        // with tokens move as well.
        bool moved = false;
        for (const auto& f : sub_facts) {
          if (f.tokens().empty()) continue;
          auto it = std::find(stored.begin(), stored.end(), f);
          if (it != stored.end()) {
            stored.erase(it);
            moved = true;
          }
          if (moved) {
            remove(f);
            aside.push_back(f);
          }
        }
        if (moved) kind_result = r;
      }
      // Once all siblings under this path were tried, the facts go back into the network and into
      // stored, so that subterms under the next path can complete the conjunction with them.
      if (!aside.empty()) {
        for (const auto& f : aside) add(f);
        stored.insert(stored.end(), aside.begin(), aside.end());
        if (kind_result) result = *kind_result;
      }
    }
    if (saved) {
      result = std::move(*saved);
      if (debug())
        logger().stream(500) << "RESTORE uuid=" << uuid << ", document='" << current_document
                             << "':\r\nverdict=" << verdict_name(result.verdict)
                             << ", prev_verdict=" << verdict_name(previous.verdict)
                             << "\r\nfacts:\r\n" << dump(stored);
    }
    return result;
  }
};

hunt::hunt(std::wstring uuid, std::wstring name, std::wstring last_modified,
           std::unique_ptr<rete::network> network, const document_paths_group& maps)
    : state_(std::make_unique<state>(std::move(uuid), std::move(name), std::move(last_modified),
                                     std::move(network), maps)) {
  if (debug())
    logger().stream(500) << "HUNT name=" << state_->name << " was created:\r\n"
                         << state_->network_dump();
}

hunt::~hunt() = default;

const std::wstring& hunt::uuid() const { return state_->uuid; }
const std::wstring& hunt::name() const { return state_->name; }
const std::wstring& hunt::last_modified() const { return state_->last_modified; }

// The kinds as the indicator spells them, taken from the paths map; the state builds them once and
// does not change them, so no lock is needed.
std::set<std::wstring> hunt::document_kinds() const {
  return std::set<std::wstring>(state_->kinds.begin(), state_->kinds.end());
}

int hunt::add_script(const std::string& text) { return state_->script.add_script(text); }
int hunt::add_script_file(const std::string& path) { return state_->script.add_script_file(path); }

// Waits for a running match on another thread. A match that returns normally leaves the count at
// zero.
std::int32_t hunt::fact_count() const {
  std::lock_guard lock(state_->lock);
  return state_->network->facts();
}

std::size_t hunt::stored_fact_count() const {
  std::lock_guard lock(state_->lock);
  return state_->stored.size();
}

// Prepares the facts for this one call; a caller with several hunts can prepare them once and use
// match_with_facts. Without an item the context is only checked and handed back.
search_result hunt::match(const std::shared_ptr<term>& item,
                          const std::shared_ptr<ioc_context>& context) {
  if (item) {
    term_facts facts(*item);
    return match_with_facts(item, context, facts);
  }
  check_context(context, state_->uuid);
  search_result result;
  result.context = context;
  return result;
}

search_result hunt::match_with_facts(const std::shared_ptr<term>& item,
                                     const std::shared_ptr<ioc_context>& context,
                                     term_facts& facts) {
  state& s = *state_;
  check_context(context, s.uuid);
  search_result result;
  result.context = context;
  if (!item) return result;
  const std::wstring& kind = facts.name();
  // An item of a kind the indicator does not test returns at once, with the caller's context and
  // without taking the lock.
  const auto* paths = state::find(s.maps.paths, kind);
  if (!paths) return result;

  std::lock_guard lock(s.lock);
  try {
    s.prepare(context, kind);
    fact_list& input = s.call_facts;
    input.clear();
    facts.append(*paths, false, input);
    if (state::find(s.maps.joins, kind)) facts.append(*paths, true, input);
    const subterm_map subterms = state::subterms_of(facts, *paths);
    if (debug())
      logger().stream(500) << "Begin matching: hunt uuid=" << s.uuid << ":\r\n" << s.network_dump();
    // Leftover facts would mix an earlier item into this match. The throw lands in the handler
    // below, which sweeps the network, so the next call can start clean.
    if (const auto count = s.network->facts(); count != 0) {
      if (log_enabled(200))
        logger().stream(200) << "matching failed: name=" << s.name << ", uuid=" << s.uuid
                             << ": fact count should be zero count=" << count;
      throw std::runtime_error("fact count should be zero");
    }
    s.current_term = item;
    s.current_document = kind;
    s.add_context_facts();
    result = s.term_match(*item, input, subterms, search_result{});
    if (result.verdict == not_complete) {
      if (log_enabled(300))
        logger().stream(300) << "NOT COMPLETE MATCHING name=" << s.name << ", uuid=" << s.uuid
                             << ":\r\nMatched facts:\r\n" << dump(s.stored) << "\r\nInput facts:\r\n"
                             << dump(input);
      // The item's subterms are used up, so an unfinished conjunction cannot be completed any
      // more. Its facts are taken out and the caller gets a default result, never not_complete.
      s.remove_all(s.stored);
      s.stored.clear();
      result = search_result{};
    }
    // Must follow term_match and the removal of stored facts: it takes out the context's facts,
    // after which the network should be empty.
    result.context = s.take_context();
    s.current_term.reset();
    input.clear();
  } catch (...) {
    // Whatever failed, the network is left without facts for the next item.
    s.sweep();
    s.reset_call();
    throw;
  }
  // Checked after the handler's scope, so the sweep is done here before the throw; the result with
  // its context is then lost to the caller.
  if (const auto count = s.network->facts(); count != 0) {
    if (log_enabled(200))
      logger().stream(200) << "matching failed: name=" << s.name << ", uuid=" << s.uuid
                           << ": fact count is not zero count=" << count;
    s.sweep();
    throw std::runtime_error("fact count is not zero");
  }
  if (debug())
    logger().stream(500) << "End matching: hunt uuid=" << s.uuid << ": facts=" << s.network->facts()
                         << ", result=" << verdict_name(result.verdict);
  return result;
}

}  // namespace system_audit::ioc
