// A cloud-client module whose classes the system registers but never calls:
// each object answers the interface ids of its registration. The build names
// the module (QEL_MODULE_NAME).
#include "qel/modules/id_object.h"

namespace {

ozu::IObject* Make(std::uint32_t class_id, ozu::IServiceLocator*) {
  const auto* row = qel_module::FindClass(QEL_MODULE_NAME, class_id);
  return row ? new qel_module::IdObject(*row) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (qel_module::FindClass(QEL_MODULE_NAME, class_id) == nullptr) return ozu::result::kNotFound;
  return qel_module::GetFactory(class_id, Make, out);
}
