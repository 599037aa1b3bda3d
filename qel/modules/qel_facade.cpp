// Our stand-in of the cloud client's "qel_facade" module. The Qel client
// keeps the settings its construct caller hands it and lends them to the
// modules that connect as it does; the classes the system registers but never
// calls answer their interface ids.
#include <mutex>

#include "component/sco/modules/module_object.h"
#include "qel/interfaces/cloud.h"
#include "qel/modules/id_object.h"

namespace {

using ozu::result_t;
namespace result = ozu::result;

class QelClient : public sco_module::ModuleObject<QelClient, qel::IQelConstruct, qel::IQelRoutes> {
 public:
  explicit QelClient(ozu::IServiceLocator*) {}

  result_t Construct(const qel::QelSettings* settings, std::uint32_t size) override {
    if (settings == nullptr || size != sizeof(qel::QelSettings)) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (constructed_) return result::kAlreadyDone;
    settings_ = *settings;
    constructed_ = true;
    return result::kOk;
  }

  // The settings never change once constructed, so the pointer stays valid.
  result_t GetSettings(const qel::QelSettings** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    *out = &settings_;
    return result::kOk;
  }

 private:
  std::mutex mutex_;
  bool constructed_ = false;
  qel::QelSettings settings_;
};

bool Makes(std::uint32_t class_id) {
  return class_id == qel::cloud::ids::kQelClientClass ||
         qel_module::FindClass("qel_facade", class_id) != nullptr;
}

ozu::IObject* Make(std::uint32_t class_id, ozu::IServiceLocator* locator) {
  if (class_id == qel::cloud::ids::kQelClientClass) {
    return static_cast<qel::IQelConstruct*>(new QelClient(locator));
  }
  const auto* row = qel_module::FindClass("qel_facade", class_id);
  return row ? new qel_module::IdObject(*row) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (!Makes(class_id)) return result::kNotFound;
  return qel_module::GetFactory(class_id, Make, out);
}
