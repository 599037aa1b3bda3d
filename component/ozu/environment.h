// The framework's environment: text macros that components expand in their
// file names ("%BaseFolder%", "%SystemRoot%").
#pragma once

#include "component/ozu/memory.h"
#include "component/ozu/object.h"

namespace ozu {

struct IEnvironment : IObject {
  static constexpr iid_t kIid = 0x6DD4BCBBu;
  // 0 when a variable was replaced, 0x80000043 when none was.
  virtual result_t ExpandString(const types::wstring_t& text, types::wstring_t* out) = 0;

 protected:
  ~IEnvironment() = default;
};

}  // namespace ozu
