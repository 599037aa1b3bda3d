// The signature component's services added to a locator: the trusted-root
// provider over the data folder's root certificate, the revocation-list
// provider with the update folder's list, the signature service, the indexed
// key/value storage factory, and the test roots the signature service vouches
// for. Used by the update tasks, the cloud environment and every check of a
// newly installed revocation list.
#pragma once

#include <string>

#include "component/ozu/service_locator.h"

namespace VELTA::updater_helper {

inline constexpr std::uint32_t kTrustedRootProviderClass = 0x27F112BAu;
inline constexpr std::uint32_t kKeyValueStorageFactoryClass = 0xA126B8E4u;

// `data_folder` holds "3520p1.cer" and "vxs_test_roots.json",
// `update_folder` the revocation list "vxscrl.rdb" (both end with a
// separator). The first failure throws ozu::SystemException (source
// "updater_helper/vxs_dependencies") with the failing step's text; the
// services added before stay registered.
void RegisterVxsDependencies(ozu::IServiceLocator* locator, const std::wstring& data_folder,
                             const std::wstring& update_folder);

}  // namespace VELTA::updater_helper
