// The converter of the cloud-network proxy policy (section 15). The server's
// side is no policy container but a plain one holding the array
// "qel_proxy_list", one container per proxy; the private-network settings
// that come with the list are also written as a file for the main service's
// cloud-network client.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/policy_object_converter.h"
#include "settings/settings_ser/qel_settings.h"

namespace VELTA::CVN::Facade {

class QelProxyObjectConverter : public DataObjectConverter, public PolicySectionAccess<15> {
 public:
  QelProxyObjectConverter(std::shared_ptr<logging::logger> logger,
                          std::shared_ptr<PolicyManager> policies);

  void GetFromProduct(long reserved, QVPAR::Params** params) override;
  // The unsupported container is left as the caller gave it.
  void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) override;

  // Where the private-network settings are written: the agent's data folder
  // followed by "Qel\pqel_settings.p7b".
  static std::wstring PrivateQelSettingsPath();

 private:
  // The proxy of element `index` of the server's list.
  Settings::ProxyInfo TranslateFromRzToBl(const ParamsPtr& params, std::size_t index);
  void StorePrivateQelSettings(const Blob& settings);
};

}  // namespace VELTA::CVN::Facade
