// Match cycles per second of the rule network (add an event's 16 facts, read
// the activated productions, remove the facts) against a naive matcher that
// tries every rule on every event and against CLIPS, for rule sets of exact
// constants and of wildcard patterns; and the memory a production costs.
//
// `--iterations=N` runs each benchmark exactly N times: under
// `valgrind --tool=callgrind`, two runs with different N give the
// instructions of one decision as the difference of their totals over the
// difference of N, a figure the machine's load does not change.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "rete/tests/clips_engine.h"

namespace {

// Serves both as the number of facts in an event and as the modulus that maps a number to an
// attribute. Rules and events line up because they share it: val<i> sits on attr<i mod 16> in
// both.
constexpr int kFactsPerEvent = 16;
// The events together carry val0 to val511. Rule 508 is the last that one of them activates, since
// rule 509 would need val512.
constexpr int kEvents = 32;

enum class shape { exact, wildcard };

struct rule {
  // Also the result of a match: each engine's cycle() returns rule names, which are compared
  // across the engines.
  std::string name;
  // (attribute, value or pattern) pairs on one event identifier.
  std::vector<std::pair<std::string, std::string>> tests;
};

// Wraps at 16, so attribute(13 + 3) is attr0. The two tests of a rule are 3 apart and so fall on
// different attributes.
std::string attribute(int i) {
  return "attr" + std::to_string(i % kFactsPerEvent);
}

// Rule i needs two values of the same event. Rule 5 wants val5 on attr5 and val8 on attr8, both in
// event 0. Rule 13 wants val13 on attr13 and val16 on attr0; event 0 has only the first and event
// 1 only the second, so no event activates it.
std::vector<rule> make_rules(shape s, int count) {
  std::vector<rule> rules;
  for (int i = 0; i < count; ++i) {
    rule r{"r" + std::to_string(i), {}};
    if (s == shape::exact) {
      r.tests = {{attribute(i), "val" + std::to_string(i)},
                 {attribute(i + 3), "val" + std::to_string(i + 3)}};
    } else {
      // Rule 5 becomes *AL5 and val8*. The upper-case AL finds val5 only where case is ignored.
      // val8* would also fit val80, but *AL5 fits val5 alone, so the rule belongs to the same
      // event as its exact form.
      r.tests = {{attribute(i), "*AL" + std::to_string(i)},
                 {attribute(i + 3), "val" + std::to_string(i + 3) + "*"}};
    }
    rules.push_back(r);
  }
  return rules;
}

// Event k carries attr j = "val<16k + j>": it activates the rules 16k to 16k + 12.
std::vector<std::pair<std::string, std::string>> make_event(int k) {
  std::vector<std::pair<std::string, std::string>> facts;
  for (int j = 0; j < kFactsPerEvent; ++j) {
    facts.emplace_back(attribute(j), "val" + std::to_string(kFactsPerEvent * k + j));
  }
  return facts;
}

// ---------------------------------------------------------------- the three engines

struct rete_engine {
  // The network is built once, and cycle() then only adds and removes facts. One matcher object
  // serves the wildcard fields of all productions, and both conditions of a production name the
  // same #e.
  explicit rete_engine(const std::vector<rule>& rules, shape s) : n(rete::make_node_factory()) {
    const auto wcm = VELTA::BL::Filter::SharedWildcardMatch(false);
    for (const auto& r : rules) {
      auto p = std::make_shared<rete::production_node>(platform::Utf8ToWide(r.name));
      for (const auto& [a, v] : r.tests) {
        const std::wstring value = platform::Utf8ToWide(v);
        p->add_condition(
            rete::condition(L"#e", platform::Utf8ToWide(a),
                            s == shape::exact ? rete::field(value) : rete::field(wcm, value)));
      }
      n.add_production(p);
    }
  }
  // The activated productions are read while the facts are in, and the same facts are taken out
  // before returning, so that the next cycle starts without them. The set makes the result
  // independent of the order in which the network lists productions.
  std::set<std::string> cycle(const std::deque<rete::working_memory_element>& facts) {
    n.add_facts(facts);
    std::set<std::string> names;
    const auto list = n.activated_productions();
    for (const auto& p : *list) names.insert(platform::WideToUtf8(p->name()));
    n.remove_facts(facts);
    return names;
  }
  rete::network n;
};

// The identifier is * in every event, as in clips_facts. naive_facts leaves it out, because there
// one vector is one event.
std::deque<rete::working_memory_element> rete_facts(int k) {
  std::deque<rete::working_memory_element> facts;
  for (const auto& [a, v] : make_event(k)) {
    facts.emplace_back(L"*", platform::Utf8ToWide(a), platform::Utf8ToWide(v));
  }
  return facts;
}

// Every rule against every fact: what a filter without a network would do.
struct naive_engine {
  // Rules are converted to wide strings here, so that cycle() compares them with the facts without
  // converting anything.
  naive_engine(const std::vector<rule>& rules, shape s) : kind(s) {
    for (const auto& r : rules) {
      compiled c{r.name, {}};
      for (const auto& [a, v] : r.tests) {
        c.tests.emplace_back(platform::Utf8ToWide(a), platform::Utf8ToWide(v));
      }
      all.push_back(std::move(c));
    }
  }
  // The work grows with rules times facts. Event 1 has val21 on attr5, so rule 5 fails its first
  // test after looking at all 16 facts, and its second test is not tried.
  std::set<std::string> cycle(const std::vector<std::pair<std::wstring, std::wstring>>& facts) {
    std::set<std::string> names;
    const auto& wcm = *VELTA::BL::Filter::SharedWildcardMatch(false);
    for (const auto& r : all) {
      bool all_found = true;
      for (const auto& [a, v] : r.tests) {
        bool found = false;
        for (const auto& [fa, fv] : facts) {
          // The attribute is compared first. An event has each attribute once, so a test costs at
          // most one value comparison or wildcard match.
          if (fa == a && (kind == shape::exact ? fv == v : wcm.match(fv, v))) {
            found = true;
            break;
          }
        }
        if (!found) {
          all_found = false;
          break;
        }
      }
      if (all_found) names.insert(r.name);
    }
    return names;
  }
  struct compiled {
    std::string name;
    std::vector<std::pair<std::wstring, std::wstring>> tests;
  };
  shape kind;
  std::vector<compiled> all;
};

std::vector<std::pair<std::wstring, std::wstring>> naive_facts(int k) {
  std::vector<std::pair<std::wstring, std::wstring>> facts;
  for (const auto& [a, v] : make_event(k)) {
    facts.emplace_back(platform::Utf8ToWide(a), platform::Utf8ToWide(v));
  }
  return facts;
}

struct clips_rules {
  clips_rules(const std::vector<rule>& rules, shape s) {
    // Must come before the rules are built: CLIPS resolves the call to wcm while it parses a rule
    // that contains it.
    clips.define_wildcard_function();
    for (const auto& r : rules) {
      // Exact rule 5 reads (defrule r5 (fact ?e "attr5" "val5") (fact ?e "attr8" "val8") =>). The
      // shared ?e ties both facts to one identifier. The right side is empty because only the
      // activation is read.
      std::string text = "(defrule " + r.name;
      int n = 0;
      for (const auto& [a, v] : r.tests) {
        if (s == shape::exact) {
          text += " (fact ?e \"" + a + "\" \"" + v + "\")";
        } else {
          // Each test gets a variable of its own, ?v0 and then ?v1. One shared name would make
          // CLIPS demand equal values in both facts.
          const std::string var = "?v" + std::to_string(n++);
          text += " (fact ?e \"" + a + "\" " + var + "&:(wcm " + var + " \"" + v + "\"))";
        }
      }
      clips.build(text + " =>)");
    }
  }
  // Activations are read before the facts are retracted, since retracting a fact withdraws the
  // activations that rest on it. The handles are kept for exactly that clean-up.
  std::set<std::string> cycle(const std::vector<std::string>& facts) {
    std::vector<void*> handles;
    handles.reserve(facts.size());
    for (const auto& f : facts) handles.push_back(clips.assert_fact(f));
    auto names = clips.activated();
    for (void* h : handles) clips.retract(h);
    return names;
  }
  rete_test::clips_engine clips;
};

std::vector<std::string> clips_facts(int k) {
  std::vector<std::string> facts;
  for (const auto& [a, v] : make_event(k))
    facts.push_back("(fact \"*\" \"" + a + "\" \"" + v + "\")");
  return facts;
}

// ---------------------------------------------------------------- fixtures

struct engines {
  std::unique_ptr<rete_engine> ours;
  std::unique_ptr<naive_engine> naive;
  std::unique_ptr<clips_rules> clips;
  double bytes_per_production = 0;
};

// Builds the engines for a shape and count on first use and keeps them, because the library may
// call a benchmark function several times while it settles the iteration count. References into a
// std::map stay valid when later entries are added.
engines& engines_for(shape s, int count) {
  static std::map<std::pair<int, int>, engines> cache;
  auto [it, inserted] = cache.try_emplace({static_cast<int>(s), count});
  engines& e = it->second;
  if (!inserted) return e;
  const auto rules = make_rules(s, count);
  // The heap in use is read just before and after the network is built. The rules already exist
  // and the other two engines come later, so neither counts. Fixed parts of the network do count,
  // and weigh more per production when there are few rules.
  const auto before = mallinfo2().uordblks;
  e.ours = std::make_unique<rete_engine>(rules, s);
  const auto after = mallinfo2().uordblks;
  e.bytes_per_production =
      count ? static_cast<double>(after - before) / static_cast<double>(count) : 0.0;
  e.naive = std::make_unique<naive_engine>(rules, s);
  e.clips = std::make_unique<clips_rules>(rules, s);
  // The figures mean something only when all three engines agree on every event.
  for (int k = 0; k < kEvents; ++k) {
    const auto a = e.ours->cycle(rete_facts(k));
    const auto b = e.naive->cycle(naive_facts(k));
    const auto c = e.clips->cycle(clips_facts(k));
    // Compares the names themselves, so engines that activate equally many but different rules
    // also stop the program.
    if (a != b || a != c) {
      std::fprintf(stderr, "engines disagree on event %d with %d rules (%zu, %zu, %zu)\n", k, count,
                   a.size(), b.size(), c.size());
      std::abort();
    }
  }
  return e;
}

// One engine's match cycles over the prepared events, round robin.
template <class Engine, class Event>
void run_cycles(benchmark::State& state, Engine& engine, const std::vector<Event>& events) {
  // Summed and handed to DoNotOptimize below, so that the compiler cannot drop the matching as
  // unused.
  std::size_t activated = 0;
  std::size_t k = 0;
  // k wraps over the prepared events, which must not be empty. Building the facts happens before
  // the loop and is not timed.
  for (auto _ : state) activated += engine.cycle(events[k++ % events.size()]).size();
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(activated);
}

template <class Make>
auto prepared_events(Make make) {
  // decltype takes the event type from the maker without calling it, so one helper serves all
  // three fact formats.
  std::vector<decltype(make(0))> events;
  for (int k = 0; k < kEvents; ++k) events.push_back(make(k));
  return events;
}

void run_ours(benchmark::State& state, shape s) {
  // Whichever of the three run functions comes first for a shape and count builds and checks all
  // engines, outside the timed loop.
  auto& e = engines_for(s, static_cast<int>(state.range(0)));
  run_cycles(state, *e.ours, prepared_events(rete_facts));
  state.counters["bytes/production"] = e.bytes_per_production;
}

void run_naive(benchmark::State& state, shape s) {
  run_cycles(state, *engines_for(s, static_cast<int>(state.range(0))).naive,
             prepared_events(naive_facts));
}

void run_clips(benchmark::State& state, shape s) {
  run_cycles(state, *engines_for(s, static_cast<int>(state.range(0))).clips,
             prepared_events(clips_facts));
}

// With 0 rules only the handling of facts is left. With 10, event 0 alone activates anything; from
// 1000 on, each event activates 13 rules and the rest are ballast.
constexpr int kRuleCounts[] = {0, 10, 100, 1000, 10000};
// Must match the labels in register_benchmarks, because main builds the names to compare from
// these.
constexpr const char* kShapes[] = {"exact", "wcm"};

// Registered by shape and rule count, the three engines next to each other;
// each runs exactly `iterations` times when that is not 0.
void register_benchmarks(benchmark::IterationCount iterations) {
  for (const auto& [s, label] : {std::pair{shape::exact, "exact"}, {shape::wildcard, "wcm"}}) {
    for (int count : kRuleCounts) {
      const std::string suffix = label;
      const auto add = [&](const std::string& name, void (*run)(benchmark::State&, shape)) {
        // The callback outlives this loop, so it holds copies of run and s instead of references.
        auto* b = benchmark::RegisterBenchmark(
            (name + "/" + suffix).c_str(), [run, s = s](benchmark::State& st) { run(st, s); });
        // The library appends the argument to the name, which gives rete/exact/10.
        b->Arg(count);
        if (iterations > 0) b->Iterations(iterations);
      };
      add("rete", run_ours);
      add("naive", run_naive);
      add("clips", run_clips);
    }
  }
}


// The ratio lines against the naive matcher, then against CLIPS.
class RatioReporter : public velta_bench::PeerRatioReporter {
 public:
  RatioReporter() : PeerRatioReporter(true, "naive"), clips_(true, "CLIPS") {}
  // Each pair is entered twice: in this reporter against the naive matcher and in clips_ against
  // CLIPS.
  void Compare(const std::string& ours, const std::string& naive, const std::string& clips) {
    PeerRatioReporter::Compare(ours, naive);
    clips_.Compare(ours, clips);
  }
  // The library knows only this reporter, so the runs have to be passed on to clips_ here.
  void ReportRuns(const std::vector<Run>& runs) override {
    PeerRatioReporter::ReportRuns(runs);
    clips_.Remember(runs);
  }
  void Finalize() override {
    PeerRatioReporter::Finalize();
    clips_.Finalize();
  }

 private:
  // Records silently: the runs are printed once, by the outer reporter.
  class Silent : public velta_bench::PeerRatioReporter {
   public:
    using PeerRatioReporter::PeerRatioReporter;
    // Both streams are pointed at sink_ before the base class sees the runs, so its table does not
    // appear a second time.
    void Remember(const std::vector<Run>& runs) {
      SetOutputStream(&sink_);
      SetErrorStream(&sink_);
      PeerRatioReporter::ReportRuns(runs);
    }
    void Finalize() override {
      SetOutputStream(&sink_);
      PeerRatioReporter::Finalize();
    }

   private:
    std::ostringstream sink_;
  };
  Silent clips_;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before Initialize and before registration, which needs the count.
  register_benchmarks(velta_bench::TakeIterations(&argc, argv));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  for (const char* label : kShapes) {
    for (int count : kRuleCounts) {
      // The tail has to repeat the registered name to the letter, for example /wcm/100.
      const std::string tail = std::string("/") + label + "/" + std::to_string(count);
      reporter.Compare("rete" + tail, "naive" + tail, "clips" + tail);
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
