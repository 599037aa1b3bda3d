// The walk of one kill chain over the stored history: breadth first from
// the detected object to its parent chain, its descendants and what each of
// them did, inside the bounds, so that the order of discovery is also the
// order of distance.
#pragma once

#include <set>
#include <string>

#include "velta/kill_chain/builder/chain_graph.h"

namespace VELTA::kill_chain {

class KillChainDataSource;
struct DetectDescription;
struct KillChainBounds;
enum class ChainKind;

struct ChainWalk {
  ChainGraph graph;
  // The bounds that left something out: "depth bound", "node bound",
  // "record bound".
  std::set<std::string> cuts;
};

// Throws data_source_error on a storage failure.
ChainWalk WalkKillChain(KillChainDataSource& source, ChainKind kind,
                        const DetectDescription& description, const KillChainBounds& bounds);

}  // namespace VELTA::kill_chain
