// The system-critical-objects verifier in the agent's critical part.
#include "platform/base/environment.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "velta/agent.h"
#include "velta/detail/storage_api.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

namespace {

// Inheriting both bases makes one object usable as a feature and as the verifier, which
// AsScoVerifier relies on.
class ScoVerifierFeature : public Feature, public SystemCriticalObjectsVerifier {
 public:
  explicit ScoVerifierFeature(ScoVerifierEnvironment environment)
      : SystemCriticalObjectsVerifier(std::move(environment)) {}
};

}  // namespace

std::unique_ptr<Feature> MakeScoVerifier(SystemMonitorAgent&) {
  ScoVerifierEnvironment environment;
  // The component environment's locator is one of the cloud environment's.
  environment.create_locator = [] { return qel_env::CreateServiceLocator(); };
  // New modules arrive in the bases folder and are loaded from the data folder; the verifier's
  // CopyNewBases carries them from one to the other.
  const std::wstring data = GetProductDataFolder();
  environment.data_folder = GetDataFolder();
  environment.bases_folder = data + L"Bases\\Current\\";
  environment.system_root = platform::ExpandEnvironmentStrings(L"%SystemRoot%");
  return std::make_unique<ScoVerifierFeature>(std::move(environment));
}

// A cast across to the other base: null for a null feature and for a feature of another kind.
SystemCriticalObjectsVerifier* AsScoVerifier(Feature* feature) {
  return dynamic_cast<SystemCriticalObjectsVerifier*>(feature);
}

}  // namespace VELTA::BL
