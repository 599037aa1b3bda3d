// A CLIPS environment driven as a second rule engine: the differential test
// and the benchmark compare our network's activations against it.
#pragma once

#include <set>
#include <string>

namespace rete_test {

class clips_engine {
 public:
  clips_engine();
  ~clips_engine();
  clips_engine(const clips_engine&) = delete;
  clips_engine& operator=(const clips_engine&) = delete;

  // Removes every rule and fact.
  void clear();
  // A defrule construct; throws std::runtime_error when CLIPS refuses it.
  void build(const std::string& construct);
  // A fact such as (fact "p1" "path" "a"); returns its handle.
  void* assert_fact(const std::string& text);
  void retract(void* fact);
  // The names of the rules with at least one activation on the agenda.
  std::set<std::string> activated() const;
  // Makes (wcm ?value "pattern") available: the wildcard predicate of our filters.
  void define_wildcard_function();

 private:
  void* env_;
};

}  // namespace rete_test
