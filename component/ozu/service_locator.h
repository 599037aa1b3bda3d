// The framework's service locator, as the host registers it for components.
#pragma once

#include "component/ozu/object.h"

namespace ozu {

struct IServiceLocator : IObject {
  static constexpr iid_t kIid = 0x84B5BC07u;
  // Looks a service up by interface id; `arg` is 0 from the framework runtime.
  // A failure code means the service is not available and `out` is not used; on
  // success the pointer carries one reference, which the caller releases.
  virtual result_t GetService(iid_t iid, std::uint32_t arg, void** out) = 0;

 protected:
  ~IServiceLocator() = default;
};

}  // namespace ozu
