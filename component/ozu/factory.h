// Class factories and the locator's class registry: how a service locator
// makes objects of a class id, from the host's own functions or from component
// modules.
#pragma once

#include <cstdint>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"

namespace ozu {

struct IObjectFactory : IObject {
  static constexpr iid_t kIid = 0x80077A33u;
  virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

struct IFactoryRegistry : IObject {
  static constexpr iid_t kIid = 0x0FF1D94Du;
  // 1 when the class id is registered already (the old factory stays).
  virtual result_t Register(std::uint32_t class_id, IObjectFactory* factory) = 0;
  virtual result_t Unregister(std::uint32_t class_id) = 0;
  // 0x8000004C for an unknown class id.
  virtual result_t GetFactory(std::uint32_t class_id, IObjectFactory** out) = 0;

 protected:
  ~IFactoryRegistry() = default;
};

// A required service of the locator (service id 0); a failure throws
// GetInterfaceException with the interface id and the locator's code.
void* GetInterfaceOrThrow(IServiceLocator* locator, iid_t iid);

template <class I>
objptr<I> GetInterfaceOrThrow(IServiceLocator* locator) {
  return objptr<I>::Attach(static_cast<I*>(GetInterfaceOrThrow(locator, I::kIid)));
}

}  // namespace ozu
