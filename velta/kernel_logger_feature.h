// The kernel logger as one of the agent's features: made at the beginning of
// the regular part, started by its completion once every notification has
// subscribed, stopped first at shutdown.
#pragma once

#include <memory>

#include "velta/agent.h"

namespace VELTA::BL {

class EtwKernelLogger;

// The logger on the session the agent names, with the manifests beside the
// service program.
std::unique_ptr<Feature> MakeKernelLogger(SystemMonitorAgent& agent);
// The logger of the kernel-logger slot's feature; null for another feature.
EtwKernelLogger* AsKernelLogger(Feature* feature);

}  // namespace VELTA::BL
