// Decisions per second of the threat-detect filter (custom exclude rules in
// Filtered mode) for 0 to 1000 rules on 1 and 8 threads, beside a naive
// matcher that tries every rule on the same facts. Both must decide every
// prepared detection alike before anything is measured.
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
#include "platform/base/testing/host_root_test.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/threat_detect_filter.h"
#include "velta/messages/threat_messages.h"

namespace {

using VELTA::BL::ThreatDetectFacts;
using VELTA::BL::ThreatDetectRules;
using VELTA::BL::Filters::ThreatDetectFilter;
using VELTA::Messages::AmsiScan;
using VELTA::Settings::ThreatDetectMatchRule;

// The filter and a linear search are built from one rule list and timed by the same loop, so their
// rates can be compared row by row. Rules and detections share a numbering, and extra conditions
// such as a size bound make some detections miss the rule that names them. DetectEnginesFor builds
// and cross-checks both matchers when a rule count is first used. Before the run, main pairs the
// rows by names that must equal the registered ones.
constexpr int kDetections = 64;
// Serves both the registration and the names compared in main, so a new count reaches both.
const int kRuleCounts[] = {0, 10, 100, 1000};

// Rule i names a token of the scanned text (even i) or the folder of
// application i with text content (odd i); every fourth bounds the size.
std::vector<std::shared_ptr<ThreatDetectMatchRule>> MakeDetectRules(int count) {
  std::vector<std::shared_ptr<ThreatDetectMatchRule>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<ThreatDetectMatchRule>();
    rule->Id = L"r" + std::to_wstring(i);
    if (i % 2 == 0) {
      // The semicolon closes the number: *token2;* does not match a script naming token20.
      rule->ObjectContent = L"*token" + std::to_wstring(i) + L";*";
    } else {
      rule->Process.Path = L"C:\\Apps\\App" + std::to_wstring(i) + L"\\*";
      rule->ObjectContentType = 1;
    }
    // Multiples of 4 are even, so the bound falls on every other token rule and on no folder rule.
    if (i % 4 == 0) rule->ObjectContentSize = 200;
    rules.push_back(rule);
  }
  return rules;
}

// Detection k: a script of application k * count / kDetections naming the
// token of that number, some of them long.
std::vector<AmsiScan> MakeDetections(int count) {
  std::vector<AmsiScan> detections;
  for (int k = 0; k < kDetections; ++k) {
    // With 100 rules, detection 15 is application 1500 / 64 + 1 = 24. Rule 24 names its token but
    // bounds the size at 200, and as 15 is a multiple of 5 the text is longer than 300 bytes, so
    // no rule takes it. Detection 16 is application 25, in the folder of rule 25.
    const int app = count ? (k * count) / kDetections + (k % 3 == 0) : k;
    const std::wstring path = L"C:\\Apps\\App" + std::to_wstring(app) + L"\\host.exe";
    auto process = std::make_shared<system_audit::runtime_process_info>(
        1, 1, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>{},
        L"host.exe -run", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 0, 0, L"", L"",
        std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
    std::string text = "var a = 1;\r\ncall(token" + std::to_string(app) + ";);\r\n";
    if (k % 5 == 0) text += std::string(300, 'x');
    VELTA::Messages::AmsiInfo scanned;
    scanned.content = std::vector<std::uint8_t>(text.begin(), text.end());
    scanned.contentType = k % 7 == 0 ? L"binary_unknown" : L"text.jscript";
    detections.emplace_back(std::move(process), std::move(scanned), static_cast<std::uint64_t>(k));
  }
  return detections;
}

// Every rule tried on the filter's facts of each detection.
class NaiveDetectMatcher {
 public:
  // paths_[i] belongs to rules_[i]; normalising here keeps that cost out of Decide.
  explicit NaiveDetectMatcher(const std::vector<std::shared_ptr<ThreatDetectMatchRule>>& rules)
      : rules_(rules) {
    for (const auto& rule : rules_)
      paths_.push_back(VELTA::BL::Filter::NormalizePath(rule->Process.Path));
  }
  // The facts come from the filter's own MakeFacts, so a disagreement points to rule matching, and
  // the comparison says nothing about the facts themselves. Conditions a rule leaves empty or zero
  // are passed over, and the first rule whose remaining conditions hold drops the detection. Only
  // fields that MakeDetectRules sets are tested, so a new field there needs a test here.
  bool Decide(const AmsiScan& detection) const {
    VELTA::Messages::ThreatObject object;
    object.process = detection.process();
    ThreatDetectFacts facts;
    ThreatDetectFilter::MakeFacts(facts, object, detection.amsiInfo());
    // Made once per detection, so its cost does not grow with the rules.
    const std::wstring text = ThreatDetectRules::ContentText(facts.content, facts.contentType);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      const ThreatDetectMatchRule& rule = *rules_[i];
      if (!paths_[i].empty() && !VELTA::BL::WildcardMatchText(facts.path, paths_[i], false))
        continue;
      // A bounded rule never takes empty content; 200 bytes still fit a bound of 200, 201 do not.
      if (rule.ObjectContentSize != 0 &&
          (facts.content.empty() || facts.content.size() > rule.ObjectContentSize))
        continue;
      if (rule.ObjectContentType != 0 &&
          static_cast<std::int32_t>(rule.ObjectContentType) != facts.contentType)
        continue;
      if (!rule.ObjectContent.empty() &&
          !VELTA::BL::WildcardMatchText(text, rule.ObjectContent, false))
        continue;
      return true;
    }
    return false;
  }

 private:
  std::vector<std::shared_ptr<ThreatDetectMatchRule>> rules_;
  std::vector<std::wstring> paths_;
};

struct DetectEngines {
  std::unique_ptr<ThreatDetectFilter> filter;
  std::unique_ptr<NaiveDetectMatcher> naive;
  std::vector<AmsiScan> detections;
};

DetectEngines& DetectEnginesFor(int count) {
  // Declared before the cache, so it is destroyed after the filters held there.
  static platform::testing::ScopedHostRoot root;
  static std::map<int, DetectEngines> cache;
  static std::mutex mutex;
  // Threads arriving during the build wait here and then find the entry complete.
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(count);
  DetectEngines& e = it->second;
  if (!inserted) return e;
  const auto rules = MakeDetectRules(count);
  VELTA::Settings::ThreatDetectNotificationSettings settings;
  settings.TransferMode = VELTA::EventTransferMode::Filtered;
  settings.UseExcludeFilter = true;
  VELTA::Settings::RecordList<ThreatDetectMatchRule> list;
  for (const auto& rule : rules) list.push_back(rule);
  settings.ExcludeFilterRules = list;
  e.filter = std::make_unique<ThreatDetectFilter>(settings, L"C:\\NoData\\detects.include.xml",
                                                  L"C:\\NoData\\detects.exclude.xml",
                                                  L"C:\\NoData\\filters.xsd");
  e.naive = std::make_unique<NaiveDetectMatcher>(rules);
  e.detections = MakeDetections(count);
  int dropped = 0;
  for (const auto& detection : e.detections) {
    const bool ours = e.filter->IsFiltered(detection);
    // Also checked for 0 rules, where the naive matcher keeps everything and the filter has to do
    // the same.
    if (ours != e.naive->Decide(detection)) {
      std::fprintf(stderr, "matchers disagree on %ls with %d rules\n",
                   detection.process()->image_path().c_str(), count);
      std::abort();
    }
    dropped += ours;
  }
  // Matchers that drop nothing or everything would agree too, so a mix is required as well.
  if (count >= 10 && (dropped == 0 || dropped == kDetections)) {
    std::fprintf(stderr, "with %d rules every detection decides alike (%d dropped)\n", count,
                 dropped);
    std::abort();
  }
  return e;
}

// Taking the decision as a callable gives both matchers the same loop and thread offsets.
template <class Decide>
void RunDetectDecisions(benchmark::State& state, const DetectEngines& e, Decide decide) {
  std::size_t dropped = 0;
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) dropped += decide(e.detections[k++ % e.detections.size()]);
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(dropped);
}

// The library extends these names with the argument, the time mode and the thread count, as in
// threat/IsFiltered/100/real_time/threads:8. main spells out that form, so a change to Arg,
// Threads or UseRealTime must be repeated there.
[[maybe_unused]] const bool kDetectRegistered = [] {
  for (int count : kRuleCounts) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(
          "threat/IsFiltered",
          [count](benchmark::State& st) {
            const DetectEngines& e = DetectEnginesFor(count);
            RunDetectDecisions(st, e, [&](const auto& d) { return e.filter->IsFiltered(d); });
          })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark("naive/IsFiltered",
                                   [count](benchmark::State& st) {
                                     const DetectEngines& e = DetectEnginesFor(count);
                                     RunDetectDecisions(
                                         st, e, [&](const auto& d) { return e.naive->Decide(d); });
                                   })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, and must precede the run.
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "naive");
  for (int count : kRuleCounts) {
    for (int threads : {1, 8}) {
      const std::string name =
          "/" + std::to_string(count) + "/real_time/threads:" + std::to_string(threads);
      reporter.Compare("threat/IsFiltered" + name, "naive/IsFiltered" + name);
    }
    const std::string arg = "/" + std::to_string(count) + "/real_time";
    // Sets the filter against itself at the same rule count, to show how its rate scales from 1 to
    // 8 threads.
    reporter.Compare("threat/IsFiltered" + arg + "/threads:8",
                     "threat/IsFiltered" + arg + "/threads:1", "its one-thread run");
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
