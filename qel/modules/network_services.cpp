// The "network_services" module: its classes answer the interface ids of
// their registration; the revocation cache and the proxy settings provider
// also take their construct records, which they keep.
#include "qel/modules/id_object.h"

namespace {

namespace crc = network_services::certificate_revocation_checker;

// An object of a table class that takes one construct record.
ozu::IObject* Make(std::uint32_t class_id, ozu::IServiceLocator*) {
  const auto* row = qel_module::FindClass("network_services", class_id);
  if (row == nullptr) return nullptr;
  if (class_id == crc::kRevokeCacheClass) {
    return new qel_module::ConstructedObject<crc::IRevokeCacheConstructor,
                                             crc::RevokeCacheSettings>(*row);
  }
  if (class_id == network_services::kModuleProxySettingsProviderClass) {
    return new qel_module::ConstructedObject<network_services::IProxySettingsProviderConstructor,
                                             network_services::ProxySettingsProviderSettings>(*row);
  }
  return new qel_module::IdObject(*row);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (qel_module::FindClass("network_services", class_id) == nullptr) return ozu::result::kNotFound;
  return qel_module::GetFactory(class_id, Make, out);
}
