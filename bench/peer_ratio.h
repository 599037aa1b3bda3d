// Benchmarks measured beside a peer in the same binary: a console reporter that
// remembers each run's time per iteration (with repetitions, the median) and,
// after the runs, prints ours / peer for each pair the benchmark names.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velta_bench {

// Takes `--iterations=N` out of the arguments: 0 when absent. A benchmark
// run exactly N times under `valgrind --tool=callgrind` gives, from two runs
// with different N, the instructions of one iteration.
inline benchmark::IterationCount TakeIterations(int* argc, char** argv) {
  constexpr std::string_view kFlag = "--iterations=";
  benchmark::IterationCount iterations = 0;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      iterations = std::stoll(std::string(arg.substr(kFlag.size())));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return iterations;
}

class PeerRatioReporter : public benchmark::ConsoleReporter {
 public:
  // cpuTime: compare processor time (single-threaded runs, which a loaded
  // machine disturbs less that way); otherwise wall time.
  PeerRatioReporter(bool cpuTime, std::string peerName)
      : cpuTime_(cpuTime), peerName_(std::move(peerName)) {}

  // A pair of run names, ours first; `name` names this pair's peer when it
  // is not the reporter's.
  void Compare(std::string ours, std::string peer, std::string name = {}) {
    pairs_.push_back({std::move(ours), std::move(peer), std::move(name)});
  }
  // The same on wall time whatever the reporter compares (a run on many
  // threads beside its one-thread run: throughput, not processor time).
  void CompareWallTime(std::string ours, std::string peer, std::string name = {}) {
    pairs_.push_back({std::move(ours), std::move(peer), std::move(name), true});
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const double time = cpuTime_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type != Run::RT_Aggregate) {
        times_[run.run_name.str()] = time;
        wallTimes_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = time;
        wallMedians_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : medians_) times_[name] = time;
    for (const auto& [name, time] : wallMedians_) wallTimes_[name] = time;
    for (const auto& [ours, peer, name, wall] : pairs_) {
      const auto& times = wall ? wallTimes_ : times_;
      const auto a = times.find(ours);
      const auto b = times.find(peer);
      if (a == times.end() || b == times.end() || a->second <= 0) continue;
      std::printf("ratio %-44s %6.3f of %s\n", ours.c_str(), b->second / a->second,
                  (name.empty() ? peerName_ : name).c_str());
    }
  }

 private:
  bool cpuTime_;
  std::string peerName_;
  struct Pair {
    std::string ours, peer, name;
    bool wall = false;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> wallTimes_;
  std::map<std::string, double> wallMedians_;
};

// Runs that measure ours and the peer within one iteration (two consumers of
// one feed, say): what each did, summed over every iteration of every
// repetition, printed after the runs as "ratio NAME ours/peer of PEER".
class CountRatios {
 public:
  static CountRatios& Instance() {
    static CountRatios ratios;
    return ratios;
  }

  void Add(const std::string& name, double ours, double peer) {
    auto& [a, b] = sums_[name];
    a += ours;
    b += peer;
  }

  void Print(const std::string& what, const std::string& peerName) const {
    for (const auto& [name, sums] : sums_) {
      if (sums.second <= 0) continue;
      std::printf("ratio %-44s %6.3f %s %s\n", name.c_str(), sums.first / sums.second,
                  what.c_str(), peerName.c_str());
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> sums_;
};

}  // namespace velta_bench
