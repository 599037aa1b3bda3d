#include "velta/kernel_logger_feature.h"

#include "velta/etw/etw_kernel_logger.h"

namespace VELTA::BL {

namespace {

class KernelLoggerFeature : public Feature, public EtwKernelLogger {
 public:
  KernelLoggerFeature() : EtwKernelLogger(kSessionName) {}
  void InitComplete() override { Start(); }
  void Shutdown() override { Stop(); }
};

}  // namespace

std::unique_ptr<Feature> MakeKernelLogger(SystemMonitorAgent&) {
  return std::make_unique<KernelLoggerFeature>();
}

EtwKernelLogger* AsKernelLogger(Feature* feature) {
  return dynamic_cast<EtwKernelLogger*>(feature);
}

EtwKernelLogger& SystemMonitorAgent::GetKernelLogger() {
  return *AsKernelLogger(&GetFeature(FeatureSlot::kKernelLogger));
}

}  // namespace VELTA::BL
