// Decisions per second of the process-creation filter (custom exclude rules in
// Filtered mode; the image-load filter's rows are in image_load_bench.cpp) for
// 0 to 10000 rules on 1 and 8 threads, beside a naive
// matcher that tries every rule on every process and, single-threaded, CLIPS
// with the same rules as defrules over the same facts. All engines must decide
// every prepared process alike before anything is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/filters/image_load_bench.h"
#include "bench/peer_ratio.h"
#include "component/predicates/predicate.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/process_creation_filter.h"
#ifdef VELTA_BENCH_CLIPS
#include "rete/tests/clips_engine.h"
#endif

namespace {

using VELTA::Settings::ExecImageInfo;
using VELTA::Settings::ExecImageMatchRule;

// Registers its rows during static initialization, and main then names the pairs of rows to
// compare and runs them. A row gets its engines from EnginesFor, which builds them on the first
// request for a rule count, checks them against each other on the 64 prepared processes and keeps
// them for later rows and threads. The timed loop then only walks the prepared processes and asks
// one engine for decisions. The filter and the naive matcher are shared between threads, while the
// CLIPS matcher changes its fact base on each decision and so runs on one thread.
constexpr int kProcesses = 64;

// The low four bytes hold i, least significant first, and the rest stay zero, so distinct numbers
// give distinct hashes: 258 starts 02 01 00 00.
std::vector<std::uint8_t> Md5Of(int i) {
  std::vector<std::uint8_t> md5(16, 0);
  for (int b = 0; b < 4; ++b) md5[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return md5;
}

// Rule i names the folder of application i; every third also a command-line
// switch, every fifth a hash instead of a path.
std::vector<ExecImageInfo> MakeRules(int count) {
  std::vector<ExecImageInfo> rules;
  for (int i = 0; i < count; ++i) {
    ExecImageInfo info;
    info.Id = L"r" + std::to_wstring(i);
    // Rules 4, 9, 14 and so on have a hash and no path. Rule 9 is also a multiple of three, so it
    // needs both its hash and "*-mode2*" (9 % 7 = 2).
    if (i % 5 == 4) {
      info.MD5 = system_audit::convertor::to_hex_wstring(Md5Of(i));
    } else {
      info.Path = L"%PROGRAMFILES%\\App" + std::to_wstring(i) + L"\\*.exe";
    }
    if (i % 3 == 0) info.CmdLine = L"*-mode" + std::to_wstring(i % 7) + L"*";
    rules.push_back(info);
  }
  return rules;
}

// Process k runs application k * count / kProcesses (or one no rule names).
std::vector<std::shared_ptr<system_audit::runtime_process_info>> MakeProcesses(int count) {
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  for (int k = 0; k < kProcesses; ++k) {
    // Spreads the processes over the rules: with 10 rules, k = 13 gives 130 / 64 + 1 = 3. The
    // added k % 2 can step past the last rule, as k = 63 gives 9 + 1 = 10, a number no rule has.
    const int app = count ? (k * count) / kProcesses + (k % 2) : k;
    // Every fourth process sits under C:\Tools, which no rule's path covers, so only a hash rule
    // can drop it.
    const std::wstring path = (k % 4 == 3 ? L"C:\\Tools\\App" : L"C:\\Program Files\\App") +
                              std::to_wstring(app) + L"\\run.exe";
    // The switch is upper case here and lower case in the rules, so a command-line match depends
    // on case being ignored.
    const std::wstring cmd = L"\"" + path + L"\" -MODE" + std::to_wstring(app % 7);
    // Only every third process carries its own application's hash; the others carry the next
    // one's. With 10 rules, k = 30 is application 4 with hash 4, which rule 4 drops by hash alone.
    processes.push_back(std::make_shared<system_audit::runtime_process_info>(
        1, 1, path, L"S-1-5-18", Md5Of(k % 3 == 0 ? app : app + 1), std::vector<std::uint8_t>{},
        cmd, 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 0, 0, L"", L"",
        std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\"));
  }
  return processes;
}

// The facts as the filter builds them for a process without image record data.
struct Facts {
  std::wstring path, cmdline, md5;
};
// The hash goes through the same to_hex_wstring as in MakeRules, so hashes can be matched as text
// like the other fields. The initializer order must follow the order of the members.
Facts FactsOf(const system_audit::runtime_process_info& p) {
  return {platform::ToUpper(p.image_path()), VELTA::util::RemoveQuotes(p.command_line()),
          system_audit::convertor::to_hex_wstring(p.image_hash_md5())};
}

// Every rule tried on every process.
class NaiveMatcher {
 public:
  explicit NaiveMatcher(const std::vector<ExecImageInfo>& rules) {
    for (const auto& info : rules) {
      Rule rule;
      // The number is the field's index in the values array of Decide: 0 path, 1 command line, 2
      // hash.
      if (!info.Path.empty()) rule.tests.push_back({0, VELTA::BL::Filter::NormalizePath(info.Path)});
      if (!info.CmdLine.empty()) rule.tests.push_back({1, info.CmdLine});
      if (!info.MD5.empty()) rule.tests.push_back({2, info.MD5});
      // A rule without tests is left out, because Decide would find nothing to fail and drop every
      // process.
      if (!rule.tests.empty()) rules_.push_back(std::move(rule));
    }
  }
  bool Decide(const system_audit::runtime_process_info& process) const {
    const Facts facts = FactsOf(process);
    const std::wstring* values[] = {&facts.path, &facts.cmdline, &facts.md5};
    for (const auto& rule : rules_) {
      bool all = true;
      for (const auto& [field, pattern] : rule.tests) {
        // An empty field is matched as the filter's placeholder for an undefined fact;
        // ClipsMatcher asserts the same placeholder.
        const std::wstring& value =
            values[field]->empty() ? std::wstring(VELTA::BL::Filter::kUndefinedFactValue)
                                   : *values[field];
        if (!VELTA::BL::WildcardMatchText(value, pattern, false)) {
          all = false;
          break;
        }
      }
      // The first rule that holds decides, so a process that no rule matches is the slowest case:
      // it visits them all.
      if (all) return true;
    }
    return false;
  }

 private:
  struct Rule {
    std::vector<std::pair<int, std::wstring>> tests;
  };
  std::vector<Rule> rules_;
};

#ifdef VELTA_BENCH_CLIPS
// Quotes and backslashes get a backslash in front, so paths survive inside a CLIPS string. Working
// on UTF-8 bytes is sound, as the bytes of a multi-byte character never equal either of them.
std::string ClipsText(const std::wstring& text) {
  std::string out = "\"";
  for (char c : platform::WideToUtf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ClipsMatcher {
 public:
  explicit ClipsMatcher(const std::vector<ExecImageInfo>& rules) {
    // Must come before the rules are built, since their conditions call wcm.
    clips_.define_wildcard_function();
    for (const auto& info : rules) {
      std::string text = "(defrule r" + platform::WideToUtf8(info.Id);
      int n = 0;
      // Each condition gets variables of its own, so conditions are not tied together by a shared
      // value. Rule r3 becomes rr3 with (fact ?e1 "path" ?v0&:(wcm ?v0 ...)) and (fact ?e2
      // "cmdline" ?v1&:(wcm ?v1 "*-mode3*")).
      auto add = [&](const char* attribute, const std::wstring& pattern) {
        const std::string var = "?v" + std::to_string(n++);
        text += std::string(" (fact ?e") + std::to_string(n) + " \"" + attribute + "\" " + var +
                "&:(wcm " + var + " " + ClipsText(pattern) + "))";
      };
      if (!info.Path.empty()) add("path", VELTA::BL::Filter::NormalizePath(info.Path));
      if (!info.CmdLine.empty()) add("cmdline", info.CmdLine);
      if (!info.MD5.empty()) add("md5", info.MD5);
      if (n) clips_.build(text + " =>)");
    }
  }
  bool Decide(const system_audit::runtime_process_info& process) {
    const Facts facts = FactsOf(process);
    std::vector<void*> handles;
    for (const auto& [attribute, value] :
         {std::pair{"path", &facts.path}, {"cmdline", &facts.cmdline}, {"md5", &facts.md5}}) {
      const std::wstring text =
          value->empty() ? std::wstring(VELTA::BL::Filter::kUndefinedFactValue) : *value;
      handles.push_back(clips_.assert_fact(std::string("(fact \"*\" \"") + attribute + "\" " +
                                           ClipsText(text) + ")"));
    }
    // The rules have no actions and are not run; an activation is already the decision.
    const bool matched = !clips_.activated().empty();
    // Without this the facts would stay and take part in the decision on the next process.
    for (void* handle : handles) clips_.retract(handle);
    return matched;
  }

 private:
  rete_test::clips_engine clips_;
};
#endif

struct Engines {
  std::unique_ptr<VELTA::BL::Filters::ProcessCreationFilter> filter;
  std::unique_ptr<NaiveMatcher> naive;
#ifdef VELTA_BENCH_CLIPS
  std::unique_ptr<ClipsMatcher> clips;
#endif
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
};

Engines& EnginesFor(int count) {
  // Constructed before the cache and therefore destroyed after it, so the host root outlives the
  // cached filters.
  static platform::testing::ScopedHostRoot root;
  // Map nodes do not move, so references handed out earlier stay valid when another rule count is
  // added.
  static std::map<int, Engines> cache;
  static std::mutex mutex;
  // Held through the whole build, so the other threads of a row wait here and then find the
  // finished entry.
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(count);
  Engines& e = it->second;
  if (!inserted) return e;
  const auto rules = MakeRules(count);
  VELTA::Settings::CreateProcessNotificationSettings settings;
  settings.TransferMode = VELTA::EventTransferMode::Filtered;
  settings.UseExcludeFilter = true;
  VELTA::Settings::RecordList<ExecImageMatchRule> list;
  for (const auto& info : rules) {
    auto rule = std::make_shared<ExecImageMatchRule>();
    rule->Inclusion = info;
    list.push_back(rule);
  }
  settings.ExcludeFilterRules = list;
  e.filter = std::make_unique<VELTA::BL::Filters::ProcessCreationFilter>(
      settings, L"process.include.filters.xml", L"process.exclude.filters.xml", nullptr, nullptr,
      nullptr, L"C:\\NoData\\");
  e.naive = std::make_unique<NaiveMatcher>(rules);
#ifdef VELTA_BENCH_CLIPS
  e.clips = std::make_unique<ClipsMatcher>(rules);
#endif
  e.processes = MakeProcesses(count);
  int dropped = 0;
  for (const auto& p : e.processes) {
    const bool ours = e.filter->IsFiltered(*p);
    bool agree = ours == e.naive->Decide(*p);
#ifdef VELTA_BENCH_CLIPS
    agree = agree && ours == e.clips->Decide(*p);
#endif
    if (!agree) {
      std::fprintf(stderr, "engines disagree on %ls with %d rules\n", p->image_path().c_str(),
                   count);
      std::abort();
    }
    dropped += ours;
  }
  // If all 64 processes decided alike, the row would time just one outcome. Zero rules are exempt,
  // as nothing can be dropped then.
  if (count >= 10 && (dropped == 0 || dropped == kProcesses)) {
    std::fprintf(stderr, "with %d rules every process decides alike (%d dropped)\n", count,
                 dropped);
    std::abort();
  }
  return e;
}

template <class Decide>
void RunDecisions(benchmark::State& state, const Engines& e, Decide decide) {
  std::size_t dropped = 0;
  // Threads start seven processes apart (thread 3 at 21), so they do not step through the list in
  // unison.
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) dropped += decide(*e.processes[k++ % e.processes.size()]);
  state.counters["decisions/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(dropped);
}

// The lambdas take count by value because they run long after this loop has ended. EnginesFor is
// called ahead of the timed loop, so building the engines is not measured.
[[maybe_unused]] const bool kRegistered = [] {
  for (int count : {0, 10, 100, 1000, 10000}) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark("filter/IsFiltered", [count](benchmark::State& st) {
        const Engines& e = EnginesFor(count);
        RunDecisions(st, e, [&](const auto& p) { return e.filter->IsFiltered(p); });
      })->Arg(count)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark("naive/IsFiltered", [count](benchmark::State& st) {
        const Engines& e = EnginesFor(count);
        RunDecisions(st, e, [&](const auto& p) { return e.naive->Decide(p); });
      })->Arg(count)->Threads(threads)->UseRealTime();
    }
#ifdef VELTA_BENCH_CLIPS
    // No Threads call here, so this row's name ends at "/real_time"; the CLIPS comparison in main
    // relies on that.
    benchmark::RegisterBenchmark("clips/IsFiltered", [count](benchmark::State& st) {
      Engines& e = EnginesFor(count);
      RunDecisions(st, e, [&](const auto& p) { return e.clips->Decide(p); });
    })->Arg(count)->UseRealTime();
#endif
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "naive");
  for (int count : {0, 10, 100, 1000, 10000}) {
    for (int threads : {1, 8}) {
      // Must match the name the library composes from Arg, UseRealTime and Threads, for example
      // "filter/IsFiltered/100/real_time/threads:8".
      const std::string name = "/" + std::to_string(count) + "/real_time/threads:" +
                               std::to_string(threads);
      reporter.Compare("filter/IsFiltered" + name, "naive/IsFiltered" + name);
    }
    const std::string arg = "/" + std::to_string(count) + "/real_time";
    reporter.Compare("filter/IsFiltered" + arg + "/threads:8",
                     "filter/IsFiltered" + arg + "/threads:1", "its one-thread run");
#ifdef VELTA_BENCH_CLIPS
    reporter.Compare("filter/IsFiltered" + arg + "/threads:1", "clips/IsFiltered" + arg, "CLIPS");
#endif
  }
  CompareImageLoadRows(reporter);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
