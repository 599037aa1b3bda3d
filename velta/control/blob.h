// The blob of the control interface: what a writer puts into a fresh
// in-memory container, in the container's binary form.
#pragma once

#include <cstdint>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace VELTA::BL {

// Empty when the container gives no binary form.
template <class Write>
std::vector<std::uint8_t> BlobOf(Write&& write) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  write(*container);
  std::vector<std::uint8_t> bytes;
  cctool::Serialization::GetBinary(*container, bytes, false);
  return bytes;
}

}  // namespace VELTA::BL
