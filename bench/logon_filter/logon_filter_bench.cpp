// Match calls per second of the account-logon rule networks (exclude rules from
// the settings) with 0, 100 and 1000 rules on 1 and 8 threads, beside a plain
// loop that tries every rule on every logon with the same matcher. Both must
// decide every prepared logon alike before anything is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "component/predicates/predicate.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/filters/filter_common.h"

namespace {

using VELTA::BL::AccountLogonFacts;
using VELTA::Settings::ArithmeticExpression;
using VELTA::Settings::ConjunctionExpression;

// The number of prepared logons does not depend on the rule count, so the runs with 0, 100 and
// 1000 rules cycle through inputs of equal length.
constexpr int kLogons = 64;

// Rule i: logon type 2 + i % 9 exactly and the user "svc<i>_*"; every fourth
// also a source address pattern.
std::vector<std::shared_ptr<ConjunctionExpression>> MakeLogonRules(int count) {
  std::vector<std::shared_ptr<ConjunctionExpression>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<ConjunctionExpression>();
    rule->Id = L"r" + std::to_wstring(i);
    // PlainLoop reads operand 6 as a wildcard pattern and operand 1 as exact text, and a rule
    // matches only when all its conditions hold. Rule 3, for example, needs type "5", a name like
    // "svc3_*" and an address like "10.0.3.*".
    auto add = [&](const wchar_t* field, std::int32_t operand, std::wstring value) {
      auto condition = std::make_shared<ArithmeticExpression>();
      condition->Field = field;
      condition->Operand = operand;
      condition->Value = std::move(value);
      rule->Conjunctions.push_back(condition);
    };
    add(L"LogonType", 1, std::to_wstring(2 + i % 9));
    add(L"TargetUserName", 6, L"svc" + std::to_wstring(i) + L"_*");
    if (i % 4 == 3) add(L"IpAddress", 6, L"10.0." + std::to_wstring(i % 256) + L".*");
    rules.push_back(rule);
  }
  return rules;
}

std::vector<AccountLogonFacts> MakeLogons(int count) {
  std::vector<AccountLogonFacts> logons;
  for (int k = 0; k < kLogons; ++k) {
    // Spreads the logons over the whole rule list. With 100 rules k = 34 gives 3400 / 64 = 53, and
    // the last k = 63 gives 98 + 1 = 99, still a valid rule number. Without rules k itself is the
    // user number.
    const int user = count ? (k * count) / kLogons + (k % 2) : k;
    AccountLogonFacts facts;
    // Type and address use the same formulas as MakeLogonRules, so a logon that names a rule's
    // user meets the rule's other conditions too; change them together. The names are in upper
    // case and the patterns in lower case, so a rule matches only if the matcher ignores case.
    facts.logonType = std::to_wstring(2 + user % 9);
    // Every third logon is of an account no rule names.
    facts.targetUserName = (k % 3 == 0 ? L"USR" : L"SVC") + std::to_wstring(user) + L"_backup";
    facts.targetUserSid = L"S-1-5-21-1-2-3-" + std::to_wstring(1000 + user);
    facts.ipAddress = L"10.0." + std::to_wstring(user % 256) + L"." + std::to_wstring(k);
    facts.path = L"C:\\WINDOWS\\SYSTEM32\\LSASS.EXE";
    logons.push_back(facts);
  }
  return logons;
}

// Every rule tried on every logon; a logon passes when no rule matches.
class PlainLoop {
 public:
  explicit PlainLoop(const std::vector<std::shared_ptr<ConjunctionExpression>>& rules)
      : rules_(rules) {}
  bool Match(const AccountLogonFacts& facts) const {
    for (const auto& rule : rules_) {
      // A rule counts as matching until one condition fails, and the break skips the rest of it. A
      // rule without conditions would therefore exclude every logon.
      bool all = true;
      for (const auto& condition : rule->Conjunctions) {
        const std::wstring& raw = Field(facts, condition->Field);
        // An empty fact is compared as the filter's placeholder text, so patterns are tested
        // against that text and not against an empty string.
        const std::wstring value =
            raw.empty() ? std::wstring(VELTA::BL::Filter::kUndefinedFactValue) : raw;
        const bool ok = condition->Operand == 6
                            ? VELTA::BL::WildcardMatchText(value, condition->Value, false)
                            : value == condition->Value;
        if (!ok) {
          all = false;
          break;
        }
      }
      if (all) return false;
    }
    return true;
  }

 private:
  // Returns a reference to avoid copying the fact. Names other than the three that MakeLogonRules
  // uses fall through to descr.
  static const std::wstring& Field(const AccountLogonFacts& facts, const std::wstring& name) {
    if (name == L"LogonType") return facts.logonType;
    if (name == L"TargetUserName") return facts.targetUserName;
    if (name == L"IpAddress") return facts.ipAddress;
    return facts.descr;
  }
  // Shares the rule objects with the filter's settings and keeps them alive after the local vector
  // in LogonEnginesFor is gone.
  std::vector<std::shared_ptr<ConjunctionExpression>> rules_;
};

struct LogonEngines {
  std::unique_ptr<VELTA::BL::AccountLogonFilter> filter;
  std::unique_ptr<PlainLoop> plain;
  std::vector<AccountLogonFacts> logons;
};

// The first caller for a rule count builds and checks the entry while holding the mutex, so the
// other threads of an 8-thread run wait until it is complete. Later insertions do not move
// std::map nodes, so the returned reference stays valid after the lock is released.
LogonEngines& LogonEnginesFor(int count) {
  static std::map<int, LogonEngines> cache;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(count);
  LogonEngines& e = it->second;
  if (!inserted) return e;
  const auto rules = MakeLogonRules(count);
  VELTA::Settings::AccountLogonSettings settings;
  for (const auto& rule : rules) settings.ExcludeFilter.Local.push_back(rule);
  e.filter = std::make_unique<VELTA::BL::AccountLogonFilter>(settings);
  e.plain = std::make_unique<PlainLoop>(rules);
  e.logons = MakeLogons(count);
  int passed = 0;
  for (const auto& facts : e.logons) {
    const bool ours = e.filter->Match(facts);
    if (ours != e.plain->Match(facts)) {
      std::fprintf(stderr, "engines disagree on %ls with %d rules\n",
                   facts.targetUserName.c_str(), count);
      std::abort();
    }
    passed += ours;
  }
  // With rules, the 22 logons whose k is divisible by 3 pass and the other 42 are excluded. A
  // count of 0 or 64 would mean that agreement between the engines proves little. Without rules
  // every logon passes, so that case is exempt.
  if (count >= 100 && (passed == 0 || passed == kLogons)) {
    std::fprintf(stderr, "with %d rules every logon decides alike\n", count);
    std::abort();
  }
  return e;
}

template <class Decide>
void RunLogonMatches(benchmark::State& state, const LogonEngines& e, Decide decide) {
  std::size_t passed = 0;
  // Threads start 7 logons apart, thread 3 at logon 21, so that they do not walk the list in step;
  // the modulo below wraps k around.
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) passed += decide(e.logons[k++ % e.logons.size()]);
  state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(passed);
}

// The initializer registers the runs before main starts. The lambdas take the rule count from
// their capture, and Arg only puts it into the benchmark's name. The engines are looked up ahead
// of the timed loop, so building them is not measured.
[[maybe_unused]] const bool kLogonRegistered = [] {
  for (int count : {0, 100, 1000}) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark("filter/Match", [count](benchmark::State& st) {
        const LogonEngines& e = LogonEnginesFor(count);
        RunLogonMatches(st, e, [&](const auto& f) { return e.filter->Match(f); });
      })->Arg(count)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark("plain/Match", [count](benchmark::State& st) {
        const LogonEngines& e = LogonEnginesFor(count);
        RunLogonMatches(st, e, [&](const auto& f) { return e.plain->Match(f); });
      })->Arg(count)->Threads(threads)->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

// "ratio" lines: the plain loop's time over the filter's with as many
// threads, and the filter at 8 threads against its own one-thread run.
int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "the plain loop");
  for (int count : {0, 100, 1000}) {
    // These strings must equal the names the library composes from Arg, UseRealTime and Threads,
    // such as "filter/Match/100/real_time/threads:8".
    const std::string arg = "/" + std::to_string(count) + "/real_time";
    for (const char* threads : {"/threads:1", "/threads:8"}) {
      reporter.Compare("filter/Match" + arg + threads, "plain/Match" + arg + threads);
    }
    reporter.Compare("filter/Match" + arg + "/threads:8", "filter/Match" + arg + "/threads:1",
                     "its one-thread run");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
