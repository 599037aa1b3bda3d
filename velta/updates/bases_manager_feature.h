// The bases manager in the agent's regular part: Init subscribes it to the
// bases-updated signal, Shutdown unsubscribes it and stores the update time.
#pragma once

#include <memory>

namespace VELTA::BL {

class Feature;
class SystemMonitorAgent;

std::unique_ptr<Feature> MakeBasesManagerFeature(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
