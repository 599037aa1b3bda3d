// The cloud subsystem's entry in the agent's feature table: it builds the
// connected cloud service over the agent's proxy and crypto providers.
#pragma once

#include <memory>

#include "velta/agent.h"

namespace VELTA::BL {

std::unique_ptr<Feature> MakeQelServiceFactory(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
