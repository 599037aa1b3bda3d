// The kill-chain builder's rows: one process-kind build over 100,000 events,
// its look-ups, graph, text and archive, each beside a peer of the same work.
#pragma once

#include "bench/peer_ratio.h"

namespace killchain_bench {

// `iterations`: a fixed count for each row (0: two seconds of runs each).
void RegisterBuildBenchmarks(velta_bench::PeerRatioReporter& reporter,
                             benchmark::IterationCount iterations = 0);
// Removes the rows' stores and their host root; called after the runs.
void ReleaseBuildFixtures();

}  // namespace killchain_bench
