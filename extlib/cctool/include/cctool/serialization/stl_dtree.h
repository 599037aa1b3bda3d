// The in-memory back end: a tree of typed values keyed by tag id, and its
// big-endian binary image, the form in which settings, policies, tasks and
// status records cross the control interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace cctool::Serialization::StlDTree {

// A new empty root.
std::shared_ptr<IContainer> CreateContainer();
// A root read from an image; raises InvalidDataError when the image does not
// read (truncated, oversized counts, unknown type codes, nesting too deep).
std::shared_ptr<IContainer> CreateContainer(const std::uint8_t* image, std::size_t size);
std::shared_ptr<IContainer> CreateContainer(const ByteVector& image);

// Nesting depth an image may have; deeper images are refused.
inline constexpr int kMaxImageDepth = 200;

// Type codes of the image.
enum TypeCode : std::uint32_t {
  kChar = 1,
  kUInt8 = 2,
  kInt16 = 3,
  kUInt16 = 4,
  kInt32 = 5,
  kUInt32 = 6,
  kInt64 = 7,
  kUInt64 = 8,
  kString = 9,
  kWString = 10,
  kBool = 11,
  kBinary = 12,
  kArray = 13,
  kContainer = 14,
};

}  // namespace cctool::Serialization::StlDTree
