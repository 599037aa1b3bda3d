// The interface of the test component module's objects.
#pragma once

#include <cstdint>

#include "component/ozu/object.h"

namespace test_component {

inline constexpr std::uint32_t kUnknownClass = 0xDEAD;

struct ITestService : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x5E7C0001u;
  virtual std::uint32_t ClassId() = 0;
  // What the thread manager construct interface was given (0: nothing).
  virtual std::uint32_t Setting() = 0;

 protected:
  ~ITestService() = default;
};

}  // namespace test_component
