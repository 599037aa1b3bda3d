// The image-load filter's rows of the filters benchmark.
#pragma once

#include "bench/peer_ratio.h"

// Names each image-load row's naive peer to the reporter.
void CompareImageLoadRows(velta_bench::PeerRatioReporter& reporter);
