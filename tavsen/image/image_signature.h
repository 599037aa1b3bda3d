#pragma once

#include "tavsen/image/image_identification.h"

// The signature check of a product service's image at its process start: the
// whole image file is read into one buffer and handed to the key store's
// verifier. Any failure only takes the known-service mark away.
namespace tavsen {

inline constexpr ULONG kTagImageCheckBuffer = PoolTag("SMHE");

// Token-summary flags the check reads and sets.
inline constexpr ULONG kTokenKnownService = 0x40;
inline constexpr ULONG kTokenImageSigned = 0x200;

// The largest image read: the bound of a key blob, which is also the most the
// verifier is handed in one buffer. A larger image is not checked.
inline constexpr ULONG64 kMaxCheckedImageSize = 0x8000000;

// Reads the identified image (reopening it by name when its file object was
// cleaned up or turns out closed) and verifies it. True: flag 0x200 set;
// false: flag 0x40 cleared.
bool TavsenCheckImageSignature(const TavsenImageIdentity& image, ULONG* tokenFlags);

}  // namespace tavsen
