// The factory of cloud-environment locators and the default services every
// new locator receives from the component module "qv_service".
#pragma once

#include <string>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"

namespace qel_env {

inline constexpr wchar_t kDefaultServicesModule[] = L"qv_service";

// A new locator with the default services, referenced; throws
// ozu::SystemException ("qel\qel_env\servicelocatorfactry", lines 8 and 10).
ozu::objptr<ozu::IServiceLocator> CreateServiceLocator();

// The seventeen default rows, then the thread manager's and the thread pool's
// construct callers. Single results are not reported; a "qv_service" that is
// not a private file of the service is never loaded (nothing is registered,
// and the channel "sl" says why at level 200).
void RegisterDefaultServices(ozu::IServiceLocator* locator);
void RegisterThreadPool(ozu::IServiceLocator* locator);

// Whether a module may be loaded: its file (".dll" after the name; a bare name
// beside the program) is private to the service's account; `why` names the refusal.
bool IsModuleTrusted(const std::wstring& module, std::string* why);

}  // namespace qel_env
