// The agent's section reads, for the agent's own source files.
#pragma once

#include "velta/agent.h"
#include "velta/detail/settings_manager.h"

namespace VELTA::BL {

template <class T>
bool SystemMonitorAgent::ReadSettings(T& out) {
  auto* feature =
      dynamic_cast<SettingsManagerFeature*>(FindFeature(FeatureSlot::kSettingsManager).get());
  if (feature == nullptr) return false;
  return feature->manager().GetSettings(out);
}

}  // namespace VELTA::BL
