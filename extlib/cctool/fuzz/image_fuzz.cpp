// Reads arbitrary bytes as a container image; an image that reads must
// re-encode to an image that reads to the same bytes, also after entries of
// the decoded tree were replaced and added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

using namespace cctool::Serialization;

namespace {

void RoundTrips(const IContainer& root, ByteVector& image) {
  image.clear();
  if (!GetBinary(root, image, false)) std::abort();
  auto again = StlDTree::CreateContainer(image);
  ByteVector second;
  if (!GetBinary(*again, second, false) || second != image) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto root = StlDTree::CreateContainer(data, size);
    ByteVector image;
    RoundTrips(*root, image);
    // Ids taken from the input: some replace entries, some are new.
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
      const std::uint32_t id = static_cast<std::uint32_t>(data[i]) << 24 | data[i + 1] << 16 |
                               data[i + 2] << 8 | data[i + 3];
      if (i % 8 == 0) {
        root->Put({id, L"n"}, std::uint16_t{7});
      } else {
        root->CreateContainer({id, L"c"})->Put({id, L"s"}, std::string("x"));
      }
    }
    RoundTrips(*root, image);
  } catch (const InvalidDataError&) {
  }
  return 0;
}
