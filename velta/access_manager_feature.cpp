/*
 * Wraps the access manager as an agent feature, so that the agent's start and stop reach its Init
 * and Close, and gives the manager back to callers that hold just the Feature.
 */
#include <memory>

#include "velta/access/access_manager.h"
#include "velta/agent.h"

namespace VELTA::BL {

namespace {

class AccessManagerFeature : public Feature {
 public:
  explicit AccessManagerFeature(SystemMonitorAgent& agent) : manager_(agent) {}
  void Init() override { manager_.Init(); }
  void Shutdown() override { manager_.Close(); }
  AccessManagerImpl& manager() { return manager_; }

 private:
  AccessManagerImpl manager_;
};

}  // namespace

std::unique_ptr<Feature> MakeAccessManagerFeature(SystemMonitorAgent& agent) {
  return std::make_unique<AccessManagerFeature>(agent);
}

AccessManagerImpl& AccessManagerOf(Feature& feature) {
  // A factory table may put another type in the slot; that gives the same error 17 as an empty
  // slot.
  auto* access = dynamic_cast<AccessManagerFeature*>(&feature);
  if (access == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Access Manager not initialized");
  return access->manager();
}

}  // namespace VELTA::BL
