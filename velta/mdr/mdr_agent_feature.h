// The managed-detection agent in its slot of the agent object: made in the
// regular part right after the cloud network service, over the message broker
// and the tasks folder of the cloud network data folder, and driven by the
// agent object's MDR task synchronisation timer (MdrAgentView).
#pragma once

#include <memory>

namespace VELTA::BL {

class Feature;
class SystemMonitorAgent;

// The tasks folder (GetQelFolder() + "tasks\") is created first; without a
// message broker the slot stays empty.
std::unique_ptr<Feature> MakeMdrAgentFeature(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
