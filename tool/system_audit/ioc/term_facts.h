// The facts of one term as hunts put them into their rule networks. The
// stream hunting engine makes one per item and hands it to every hunt of the
// pass: however many hunts test a path, the term's value there is read and
// turned into facts once, as a plain loop reads a file's attributes once.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "rete/model.h"

namespace system_audit::ioc {

class term;

// A copy of `f` with bookkeeping of its own: it goes into a network without
// touching `f` or the memories and tokens that hold `f`.
inline rete::working_memory_element fresh_fact(const rete::working_memory_element& f) {
  return rete::working_memory_element(f.get(0), f.get(1), f.get(2));
}

class term_facts {
 public:
  // `item` outlives this object; all of it is used on one thread.
  explicit term_facts(const term& item);
  ~term_facts();
  term_facts(const term_facts&) = delete;
  term_facts& operator=(const term_facts&) = delete;

  const term& item() const { return item_; }
  // The term's `name()`, asked once.
  const std::wstring& name() const { return name_; }
  // The term's `subterm_paths()`, asked once.
  const std::vector<std::wstring>& subterm_paths();

  // Appends the facts of `paths` (one hunt's paths of this term's kind, in the
  // hunt's order) to `out`. Without `join`: for the path naming the term
  // itself its presence ("*", path, path), for a path the term answers one
  // fact ("*", path, value) per value. With `join`: one fact (value, path,
  // value) per answered path; a path of other than one value raises
  // std::runtime_error "invalid join data". A failure of the term reaches the
  // caller and nothing of that path is kept, so the next hunt asks again.
  //
  // A fact is handed out again only when nothing but this object holds it
  // (the hunt it went to took it out of its network again); otherwise the
  // caller gets a fresh copy. So no two holders ever share one fact's
  // memories and tokens.
  void append(const std::vector<std::wstring>& paths, bool join,
              std::deque<rete::working_memory_element>& out);

 private:
  struct entry;
  entry& read(const std::wstring& path);

  const term& item_;
  std::wstring name_;
  bool subterm_paths_read_ = false;
  std::vector<std::wstring> subterm_paths_;
  std::vector<entry> entries_;
};

}  // namespace system_audit::ioc
