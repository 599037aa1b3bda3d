// What the access manager asks of the agent that owns it.
#pragma once

namespace VELTA::BL {

class SettingsManager;
class SettingsSignalCommutator;

class AccessManagerAgent {
 public:
  virtual SettingsManager& GetSettingsManager() = 0;
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  virtual bool IsShuttingDown() const = 0;

 protected:
  ~AccessManagerAgent() = default;
};

}  // namespace VELTA::BL
