#pragma once

// The driver's own image header and version resource, generated at build
// time with the build's version (tavsen_image_blob_gen).
namespace tavsen {

extern const unsigned char kTavsenDriverImage[];
extern const unsigned long kTavsenDriverImageSize;

}  // namespace tavsen
