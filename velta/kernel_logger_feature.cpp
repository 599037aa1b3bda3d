#include "velta/kernel_logger_feature.h"

#include "tool/etw/provider_list.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

namespace {

// The session is also the notifications' view of it: they look providers up
// in the list its manifests filled, subscribe before the completion starts it
// and switch their subscriptions by tag.
class KernelLoggerFeature : public Feature, public EtwKernelLogger, public KernelSessionView {
 public:
  KernelLoggerFeature() : EtwKernelLogger(kSessionName) {}
  void InitComplete() override { Start(); }
  void Shutdown() override { Stop(); }

  GUID FindProviderUuid(const std::wstring& name) override {
    return etw::provider_list::instance().find_provider_uuid(name);
  }
  void Subscribe(const etw::subscription& subscription) override { subscribe(subscription); }
  void SetProviderEnabled(const std::string& tag, bool enabled) override {
    set_provider_enabled(tag, enabled);  // logs its own failures
  }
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
