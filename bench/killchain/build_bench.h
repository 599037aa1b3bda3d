// The kill-chain builder's row: one process-kind build over 100,000 events
// beside the same look-ups issued raw against SQLite.
#pragma once

#include "bench/peer_ratio.h"

namespace killchain_bench {

void RegisterBuildBenchmarks(velta_bench::PeerRatioReporter& reporter);

}  // namespace killchain_bench
