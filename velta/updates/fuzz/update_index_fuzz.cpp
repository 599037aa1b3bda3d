// The XML documents an update brings: the source's index (read once its
// signature has been checked, so its content is the source's) and the
// segment file of the cloud network's segment container. Any bytes must be
// read or refused; a refused segment file reads as "0" throughout.
//
// Input: a selector byte (even: the index, odd: the segment file), then the
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "velta/updates/qel_segment.h"
#include "velta/updates/update_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("update-index-fuzz-"), true);
  (void)root;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> document(data + 1, data + size);
  if (data[0] % 2 == 0) {
    updater::Index index;
    if (!updater::LoadIndexBytes(document, index)) return 0;
    for (const auto& patch : index.patches)
      if (patch.file.type != 1) std::abort();
    return 0;
  }
  if (platform::fs::WriteFileBytes(L"C:\\qcsf.xml", document.data(), document.size()) !=
      ERROR_SUCCESS)
    return 0;
  const VELTA::BL::QelSegment segment = VELTA::BL::ReadSegmentFile(L"C:\\qcsf.xml");
  if (segment.segment.size() > 16383 || segment.tag.empty()) std::abort();
  return 0;
}
