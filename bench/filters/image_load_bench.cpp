// Decisions per second of the image-load filter (custom exclude rules in
// Filtered mode, with the two signer rules that join them) for 0 to 10000
// rules of one to three exclusions each, on 1 and 8 threads, beside a naive
// matcher that tries every rule and its exclusions on every load. Every
// prepared load activates rules, so each decision runs the exclusion
// sub-networks: the costliest path of the filters. Both engines must decide
// every load alike before anything is measured.
#include "bench/filters/image_load_bench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/predicates/predicate.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/image_load_filter.h"
#include "velta/messages/file_messages.h"

namespace {

using VELTA::Settings::LoadImageInfo;
using VELTA::Settings::LoadImageMatchRule;

// Prepares 64 image loads and a rule list for each rule count, and times the filter and the naive
// matcher on them. ImageEnginesFor builds both engines from the same rule objects under a lock,
// compares their decisions on every load and caches the result for later rows. The rows register
// themselves during static initialization; CompareImageLoadRows, which must compose the same row
// names, pairs them up for the program's reporter. Rules and loads take their numbers from
// different remainders, so that some loads hit an exclusion and others do not.
constexpr int kLoads = 64;

// Used for both the rules' patterns and the loads' paths, which keeps the two in step.
std::wstring AppFolder(int app) {
  return L"C:\\Program Files\\App" + std::to_wstring(app);
}

// Rule i names every DLL of application i's folder; its exclusions, one to
// three, name a signer, a loading process and a version.
std::vector<std::shared_ptr<LoadImageMatchRule>> MakeImageRules(int count) {
  std::vector<std::shared_ptr<LoadImageMatchRule>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<LoadImageMatchRule>();
    rule->Id = L"dll" + std::to_wstring(i);
    rule->Inclusion.Module.Path = AppFolder(i) + L"\\*.dll";
    // Each exclusion is an entry of its own with a single field, so one that holds is enough to
    // keep the load. Rule 5 gets all three: Signer0*, host1.exe and version 1.1.*.
    auto signer = std::make_shared<LoadImageInfo>();
    signer->Module.Subject = L"Signer" + std::to_wstring(i % 5) + L"*";
    rule->Exclusions.push_back(signer);
    if (i % 3 >= 1) {
      auto process = std::make_shared<LoadImageInfo>();
      process->Process.Path = L"C:\\Tools\\host" + std::to_wstring(i % 4) + L".exe";
      rule->Exclusions.push_back(process);
    }
    if (i % 3 == 2) {
      auto version = std::make_shared<LoadImageInfo>();
      version->Module.FileVersion = L"1." + std::to_wstring(i % 2) + L".*";
      rule->Exclusions.push_back(version);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Load k: a DLL of application k * count / kLoads (or one no rule names),
// signed by one of seven signers, loaded by one of six processes.
std::vector<std::shared_ptr<VELTA::Messages::LoadedImage>> MakeLoads(int count) {
  std::vector<std::shared_ptr<VELTA::Messages::LoadedImage>> loads;
  for (int k = 0; k < kLoads; ++k) {
    // With at least one rule the number stays below count, so a rule names the folder of every
    // load: for 10 rules, k = 63 gives 630 / 64 = 9.
    const int app = count ? (k * count) / kLoads : k;
    system_audit::image_info module;
    module.set_file_path(AppFolder(app) + L"\\part" + std::to_wstring(k) + L".dll");
    // Rules exclude versions 1.0 and 1.1 only, so a load with k % 3 = 2 is never kept for its
    // version.
    module.set_file_version_string(L"1." + std::to_wstring(k % 3) + L".7");
    module.set_sigflags(0x1);
    // The subject starts with Signer0 to Signer6, while exclusions stop at Signer4, so signers 5
    // and 6 match none of them. The processes below work alike: host4 and host5 appear in no rule.
    module.set_certificate_chains(
        L"{\"certificateChains\":[{\"certificateChain\":[{\"subjectName\":\"Signer" +
        std::to_wstring(k % 7) + L" Ltd\",\"issuerName\":\"Root\"}]}]}");
    VELTA::Messages::LoadedImage::ProcessPtr process =
        std::make_shared<system_audit::runtime_process_info>(
            1, 1, L"C:\\Tools\\host" + std::to_wstring(k % 6) + L".exe", L"S-1-5-18",
            std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>{}, L"host -run", 0, 0,
            std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 0, 0, L"", L"", std::vector<std::uint8_t>{},
            0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
    loads.push_back(VELTA::Messages::MakeLoadedImage(1, process, std::move(module)));
  }
  return loads;
}

// Every rule, then its exclusions, tried on the upper-cased path, signer,
// version and process path of every load.
class NaiveImageMatcher {
 public:
  explicit NaiveImageMatcher(const std::vector<std::shared_ptr<LoadImageMatchRule>>& rules) {
    // Adds a rule that tests the signer alone and has no exclusions, so nothing can lift it.
    auto add = [this](const std::wstring& subject) {
      rules_.push_back({{{1, platform::ToUpper(subject)}}, {}});
    };
    for (const auto& rule : rules) {
      Rule naive;
      // The numbers index the values array in Decide: 0 module path, 1 signer, 2 version, 3
      // process path. Patterns are brought to the same form as those values here, once, rather
      // than on each decision.
      naive.tests.push_back(
          {0, VELTA::BL::LoadImageFilter::NormalizePath(rule->Inclusion.Module.Path)});
      for (const auto& entry : rule->Exclusions) {
        // Takes the first field that is set and ignores the rest, which fits MakeImageRules as it
        // fills one field per exclusion. An entry with two fields would be reduced to one.
        if (!entry->Module.Subject.empty())
          naive.exclusions.push_back({{1, platform::ToUpper(entry->Module.Subject)}});
        else if (!entry->Process.Path.empty())
          naive.exclusions.push_back(
              {{3, VELTA::BL::LoadImageFilter::NormalizePath(entry->Process.Path)}});
        else
          naive.exclusions.push_back({{2, platform::ToUpper(entry->Module.FileVersion)}});
      }
      rules_.push_back(std::move(naive));
    }
    // The two signer rules join only when there are custom rules. With an empty list there is
    // nothing to match and Decide returns false for every load.
    if (!rules.empty()) {
      add(L"Microsoft*");
      add(L"Lumetrica*");
    }
  }

  // A load is dropped when some rule matches and none of that rule's exclusions holds. With 10
  // rules, loads 13 and 16 both fall to rule 2: load 13 (Signer6, host1, version 1.1.7) meets no
  // exclusion and is dropped, while load 16 is signed by Signer2 and is kept.
  bool Decide(const VELTA::Messages::LoadedImage& load) const {
    const system_audit::image_info& module = load.image();
    const auto process = load.process();
    const auto signer = VELTA::util::ParseCertificateChains(module.certificate_chains());
    const std::wstring values[] = {
        platform::ToUpper(module.file_path()), platform::ToUpper(signer.first),
        platform::ToUpper(module.file_version_string()), platform::ToUpper(process->image_path())};
    // True when all tests of a list hold; shared by a rule's own tests and by each exclusion.
    auto holds = [&](const Tests& tests) {
      for (const auto& [field, pattern] : tests) {
        if (!VELTA::BL::WildcardMatchText(values[field], pattern, true)) return false;
      }
      return true;
    };
    for (const auto& rule : rules_) {
      if (!holds(rule.tests)) continue;
      bool excluded = false;
      // Once one exclusion holds, the short circuit skips the matching for the rest.
      for (const auto& exclusion : rule.exclusions) excluded = excluded || holds(exclusion);
      // An excluded rule does not settle the matter: the search goes on, as a later rule may still
      // drop the load.
      if (!excluded) return true;
    }
    return false;
  }

 private:
  using Tests = std::vector<std::pair<int, std::wstring>>;
  struct Rule {
    Tests tests;
    std::vector<Tests> exclusions;
  };
  std::vector<Rule> rules_;
};

struct ImageEngines {
  std::unique_ptr<VELTA::BL::Filters::ImageLoadFilter> filter;
  std::unique_ptr<NaiveImageMatcher> naive;
  std::vector<std::shared_ptr<VELTA::Messages::LoadedImage>> loads;
};

ImageEngines& ImageEnginesFor(int count) {
  // Declared ahead of the cache so that it is destroyed after the filters the cache owns.
  static platform::testing::ScopedHostRoot root;
  static std::map<int, ImageEngines> cache;
  static std::mutex mutex;
  // Covers the build and the check as well, so no thread can see an entry that is half filled.
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(count);
  ImageEngines& e = it->second;
  if (!inserted) return e;
  const auto rules = MakeImageRules(count);
  VELTA::Settings::LoadImageNotificationSettings settings;
  settings.UseQel = false;
  settings.UseIncludeFilter = false;
  settings.TransferMode = VELTA::EventTransferMode::Filtered;
  settings.UseExcludeFilter = true;
  VELTA::Settings::RecordList<LoadImageMatchRule> list;
  for (const auto& rule : rules) list.push_back(rule);
  settings.ExcludeFilterRules = list;
  e.filter = std::make_unique<VELTA::BL::Filters::ImageLoadFilter>(
      settings, L"dll.include.filters.xml", L"dll.exclude.filters.xml", nullptr, nullptr,
      L"C:\\NoData\\");
  e.naive = std::make_unique<NaiveImageMatcher>(rules);
  e.loads = MakeLoads(count);
  int dropped = 0;
  for (const auto& load : e.loads) {
    // Runs before any timing; a single difference ends the program, so no figures come from
    // engines that disagree.
    const bool ours = e.filter->IsFiltered(*load);
    if (ours != e.naive->Decide(*load)) {
      std::fprintf(stderr, "engines disagree on %ls with %d rules\n",
                   load->image().file_path().c_str(), count);
      std::abort();
    }
    dropped += ours;
  }
  // Guards the test data: from 10 rules on, the loads must include both dropped and kept ones, or
  // the exclusions would not be shown to matter.
  if (count >= 10 && (dropped == 0 || dropped == kLoads)) {
    std::fprintf(stderr, "with %d rules every load decides alike (%d dropped)\n", count, dropped);
    std::abort();
  }
  return e;
}

template <class Decide>
void RunImageDecisions(benchmark::State& state, const ImageEngines& e, Decide decide) {
  std::size_t dropped = 0;
  // Offsets each thread by seven loads, and the remainder below wraps the walk round the 64 loads.
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) dropped += decide(*e.loads[k++ % e.loads.size()]);
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Keeps the sum in use, so the decisions cannot be optimized away.
  benchmark::DoNotOptimize(dropped);
}

// Read by both the registration and the comparison, so a count added here reaches both.
constexpr int kImageRuleCounts[] = {0, 10, 100, 1000, 10000};

// Initialized before main, which is how the rows exist by the time main runs the benchmarks. The
// value itself carries nothing.
[[maybe_unused]] const bool kImageLoadRegistered = [] {
  for (int count : kImageRuleCounts) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(
          "imageload/IsFiltered",
          [count](benchmark::State& st) {
            const ImageEngines& e = ImageEnginesFor(count);
            RunImageDecisions(st, e, [&](const auto& load) { return e.filter->IsFiltered(load); });
          })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(
          "imageload-naive/IsFiltered",
          [count](benchmark::State& st) {
            const ImageEngines& e = ImageEnginesFor(count);
            RunImageDecisions(st, e, [&](const auto& load) { return e.naive->Decide(load); });
          })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

// The suffix must repeat what Arg, UseRealTime and Threads add to a row's name, as in
// "/1000/real_time/threads:8". Changing one of those calls above means changing this text too.
void CompareImageLoadRows(velta_bench::PeerRatioReporter& reporter) {
  for (int count : kImageRuleCounts) {
    for (int threads : {1, 8}) {
      const std::string name =
          "/" + std::to_string(count) + "/real_time/threads:" + std::to_string(threads);
      reporter.Compare("imageload/IsFiltered" + name, "imageload-naive/IsFiltered" + name);
    }
  }
}
