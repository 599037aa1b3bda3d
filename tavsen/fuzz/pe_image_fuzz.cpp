/*
 * Runs the image type, import, resource and version readers over one private copy of the input,
 * ignoring their verdicts and releasing what they hand back.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavsen/image/pe_image.h"

// Every reader over arbitrary bytes, in the modes the process and image
// roads use (0) and in file layout (2).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  // An empty vector may have a null data pointer; one byte gives the readers a real address while
  // `size` still tells them 0.
  if (image.empty()) image.push_back(0);
  for (ULONG mode : {0u, 2u}) {
    tavsen::TavsenGetImageType(mode, image.data(), size);
    uint8_t* buffer = nullptr;
    ULONG length = 0;
    // The import buffer belongs to the caller on success, so it is freed only then.
    if (tavsen::TavsenReadImportedModules(mode, image.data(), size, &buffer, &length) >= 0) {
      tavsen::TavsenFreeTagged(buffer, tavsen::kTagPeBuffer);
    }
    const uint8_t* resource = nullptr;
    ULONG resourceSize = 0;
    tavsen::TavsenFindResource(mode, image.data(), size, 16, 1, 0, &resource, &resourceSize);
  }
  tavsen::TavsenVersionData version{};
  version.wanted = 0x1FF;
  tavsen::TavsenReadVersionData(image.data(), size, &version);
  tavsen::TavsenFreeVersionData(&version);
  return 0;
}
