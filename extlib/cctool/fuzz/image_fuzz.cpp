// Reads arbitrary bytes as a container image; an image that reads must
// re-encode to an image that reads to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

using namespace cctool::Serialization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto root = StlDTree::CreateContainer(data, size);
    ByteVector image;
    if (!GetBinary(*root, image, false)) std::abort();
    auto again = StlDTree::CreateContainer(image);
    ByteVector second;
    if (!GetBinary(*again, second, false) || second != image) std::abort();
  } catch (const InvalidDataError&) {
  }
  return 0;
}
