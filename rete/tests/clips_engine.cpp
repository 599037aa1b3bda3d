/*
 * Wraps one CLIPS environment that lives exactly as long as the object, and turns refusals by
 * CLIPS into std::runtime_error. Callers build rules, assert facts and then read the agenda for
 * the names of the activated rules. Rules that call wcm can be built only after
 * define_wildcard_function has registered it.
 */
#include "rete/tests/clips_engine.h"

#include <stdexcept>
#include <string>

#include "component/predicates/predicate.h"
#include "platform/base/text.h"

extern "C" {
#include <clips/clips.h>
}

namespace rete_test {

namespace {

// Gives FALSE on a wrong argument count or an argument that yields no text; otherwise both UTF-8
// texts are widened for the matcher.
int wildcard_function(void* env) {
  if (EnvArgCountCheck(env, "wcm", EXACTLY, 2) == -1) return FALSE;
  const char* value = EnvRtnLexeme(env, 1);
  const char* pattern = EnvRtnLexeme(env, 2);
  if (!value || !pattern) return FALSE;
  return VELTA::BL::WildcardMatchText(platform::Utf8ToWide(value), platform::Utf8ToWide(pattern),
                                      false)
             ? TRUE
             : FALSE;
}

}  // namespace

clips_engine::clips_engine() : env_(CreateEnvironment()) {
  if (!env_) throw std::runtime_error("CLIPS environment not created");
  // Keep CLIPS quiet about the constructs it compiles.
  EnvSetWatchItem(env_, "compilations", OFF, nullptr);
}

clips_engine::~clips_engine() {
  DestroyEnvironment(env_);
}

void clips_engine::clear() {
  EnvClear(env_);
}

void clips_engine::build(const std::string& construct) {
  if (!EnvBuild(env_, construct.c_str())) throw std::runtime_error("CLIPS refused: " + construct);
}

void* clips_engine::assert_fact(const std::string& text) {
  void* fact = EnvAssertString(env_, text.c_str());
  if (!fact) throw std::runtime_error("CLIPS refused the fact " + text);
  return fact;
}

void clips_engine::retract(void* fact) {
  EnvRetract(env_, fact);
}

std::set<std::string> clips_engine::activated() const {
  std::set<std::string> names;
  // A null activation starts the walk; the set folds several activations of one rule into one
  // name.
  for (void* a = EnvGetNextActivation(env_, nullptr); a; a = EnvGetNextActivation(env_, a)) {
    names.insert(EnvGetActivationName(env_, a));
  }
  return names;
}

void clips_engine::define_wildcard_function() {
  // 'b' makes CLIPS read the int result as a boolean; "22s" asks for exactly two string arguments.
  EnvDefineFunction2(env_, "wcm", 'b', PTIEF wildcard_function, "wildcard_function", "22s");
}

}  // namespace rete_test
