#include "tavsen/crypto/sig_frame.h"

#include <cstring>

#include "tavsen/crypto/base64.h"
#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_lib.h"

namespace tavsen {
namespace {

struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

struct FrameHeader {
  uint8_t version;
  uint8_t flags;
  uint32_t payloadLength;
  uint32_t crc;
};

// Decodes the 16 header characters; 1 when they give exactly 12 bytes.
int SigFrameDecodeHeader(const uint8_t* text, FrameHeader* header) {
  char terminated[17];
  std::memcpy(terminated, text, 16);
  terminated[16] = 0;
  uint8_t out[16] = {};
  if (Base64DecodedSize(terminated) > sizeof(out)) return 0;
  if (Base64Decode(out, terminated) != 12) return 0;
  header->version = out[0];
  header->flags = out[1];
  header->payloadLength = out[3] | (out[4] << 8) | (out[5] << 16);
  header->crc = static_cast<uint32_t>(out[6]) | static_cast<uint32_t>(out[7]) << 8 |
                static_cast<uint32_t>(out[8]) << 16 | static_cast<uint32_t>(out[9]) << 24;
  return 1;
}

uint64_t StoredLength(const FrameHeader& h) {
  return (h.flags & 1) ? 4 * ((static_cast<uint64_t>(h.payloadLength) + 2) / 3) : h.payloadLength;
}

// Digest of everything fed so far, leaving the running digest untouched.
int Snapshot(SigDigest* digest, uint8_t* out) {
  SigDigest* copy = nullptr;
  int rc = SigDigestClone(digest, &copy);
  if (rc != kSigOk) return rc;
  rc = SigDigestFinal(copy, out, SigDigestSize(copy));
  SigDigestDestroy(copy);
  return rc;
}

// The streaming state of one scan.
struct Scanner {
  SigDigest* digest;
  uint8_t* snapshot;  // digest before the chosen frame (may be null)
  uint8_t* candidate = nullptr;
  uint64_t capacity = 0;
  uint64_t candidateLength = 0;
  uint64_t need = 0;
  uint64_t candidateStart = 0;
  bool inCandidate = false;
  uint8_t* frame = nullptr;
  uint64_t frameLength = 0;
  uint64_t frameOffset = 0;
  bool found = false;

  int Feed(const uint8_t* p, uint64_t n) {
    if (!digest || n == 0) return kSigOk;
    return SigDigestUpdate(digest, p, n);
  }

  int Reserve(uint64_t size) {
    if (size <= capacity) return kSigOk;
    auto* grown = static_cast<uint8_t*>(TavsenAllocatePool(size));
    if (!grown) return kSigNoMemory;
    if (candidateLength) std::memcpy(grown, candidate, candidateLength);
    TavsenFreePool(candidate);
    candidate = grown;
    capacity = size;
    return kSigOk;
  }

  int StartCandidate(uint64_t offset, const uint8_t* p, uint64_t n) {
    inCandidate = true;
    candidateStart = offset;
    candidateLength = 0;
    need = 22;
    int rc = Reserve(need);
    if (rc != kSigOk) return rc;
    std::memcpy(candidate, p, n);
    candidateLength = n;
    return kSigOk;
  }

  // Records the frame that starts at the candidate's first byte.
  int Choose(uint64_t length) {
    if (snapshot && digest) {
      const int rc = Snapshot(digest, snapshot);
      if (rc != kSigOk) return rc;
    }
    auto* copy = static_cast<uint8_t*>(TavsenAllocatePool(length));
    if (!copy) return kSigNoMemory;
    std::memcpy(copy, candidate, length);
    TavsenFreePool(frame);
    frame = copy;
    frameLength = length;
    frameOffset = candidateStart;
    found = true;
    return Feed(candidate, length);
  }

  // Drops the first `n` candidate bytes to the digest and restarts the
  // candidate behind them.
  int Shift(uint64_t n) {
    const int rc = Feed(candidate, n);
    if (rc != kSigOk) return rc;
    std::memmove(candidate, candidate + n, candidateLength - n);
    candidateLength -= n;
    candidateStart += n;
    need = 22;
    return kSigOk;
  }

  // Resolves a candidate that holds at least `need` bytes.
  int Resolve() {
    while (inCandidate && candidateLength >= need) {
      uint64_t f = 0;
      const int probe = SigFrameProbe(candidate, candidateLength, &f);
      if (probe == 2) {
        need = f;
        const int rc = Reserve(need);
        if (rc != kSigOk) return rc;
        continue;
      }
      if (probe == 0) {
        int rc = Choose(f);
        if (rc != kSigOk) return rc;
        // Bytes behind the frame are fresh data again.
        const uint64_t rest = candidateLength - f;
        const uint64_t restOffset = candidateStart + f;
        inCandidate = false;
        candidateLength = 0;
        if (rest == 0) return kSigOk;
        auto* leftover = static_cast<uint8_t*>(TavsenAllocatePool(rest));
        if (!leftover) return kSigNoMemory;
        std::memcpy(leftover, candidate + f, rest);
        rc = Process(restOffset, leftover, rest);
        TavsenFreePool(leftover);
        return rc;
      }
      // Not a frame: continue at the next magic inside the candidate.
      uint64_t position = 0;
      const int magic = SigFrameFindMagic(candidate + 1, candidateLength - 1, &position);
      if (magic == 4) {
        const int rc = Shift(position + 1);
        if (rc != kSigOk) return rc;
      } else if (magic > 0) {
        return Shift(candidateLength - static_cast<uint64_t>(magic));
      } else {
        const int rc = Feed(candidate, candidateLength);
        inCandidate = false;
        candidateLength = 0;
        return rc;
      }
    }
    return kSigOk;
  }

  int Process(uint64_t offset, const uint8_t* p, uint64_t n) {
    while (n > 0) {
      if (inCandidate) {
        const uint64_t take = need - candidateLength < n ? need - candidateLength : n;
        std::memcpy(candidate + candidateLength, p, take);
        candidateLength += take;
        p += take;
        n -= take;
        offset += take;
        const int rc = Resolve();
        if (rc != kSigOk) return rc;
        continue;
      }
      uint64_t position = 0;
      const int magic = SigFrameFindMagic(p, n, &position);
      if (magic == 4) {
        int rc = Feed(p, position);
        if (rc != kSigOk) return rc;
        const uint64_t take = n - position < 22 ? n - position : 22;
        rc = StartCandidate(offset + position, p + position, take);
        if (rc != kSigOk) return rc;
        p += position + take;
        n -= position + take;
        offset += position + take;
        rc = Resolve();
        if (rc != kSigOk) return rc;
      } else if (magic > 0) {
        const uint64_t head = n - static_cast<uint64_t>(magic);
        int rc = Feed(p, head);
        if (rc != kSigOk) return rc;
        return StartCandidate(offset + head, p + head, static_cast<uint64_t>(magic));
      } else {
        return Feed(p, n);
      }
    }
    return kSigOk;
  }

  // A candidate still waiting for bytes at the end of the data.
  int Finish() {
    if (!inCandidate) return kSigOk;
    inCandidate = false;
    uint64_t position = 0, length = 0;
    if (SigFrameFindLast(candidate, candidateLength, &position, &length) != 0) {
      return Feed(candidate, candidateLength);
    }
    int rc = Shift(position);
    if (rc != kSigOk) return rc;
    rc = Choose(length);
    if (rc != kSigOk) return rc;
    return Feed(candidate + length, candidateLength - length);
  }

  ~Scanner() {
    TavsenFreePool(candidate);
    TavsenFreePool(frame);
  }
};

uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int ReadExactly(SigMemoryReader* r, uint64_t offset, uint8_t* buffer, uint64_t size) {
  uint64_t copied = 0;
  return SigMemoryReaderRead(r, offset, buffer, size, &copied) == kSigOk && copied == size;
}

// Fills the excluded ranges of a PE image; leaves plain data untouched.
void SigImageDetectPe(SigImageReader* reader) {
  uint8_t dos[64];
  if (!ReadExactly(&reader->memory, 0, dos, sizeof(dos))) return;
  if (dos[0] != 'M' || dos[1] != 'Z') return;
  const uint16_t relocations = LoadU16(dos + 24);
  if (relocations != 0 && relocations < 64) return;
  const uint32_t n = LoadU32(dos + 60);
  if (n < 64 || n % 4 != 0) return;
  uint8_t nt[248 + 16];
  if (!ReadExactly(&reader->memory, n, nt, 248)) return;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return;
  const uint16_t magic = LoadU16(nt + 24);
  const uint64_t base = n;
  if (magic == 0x10B) {
    reader->rangeStart[0] = base + 88;
    reader->rangeEnd[0] = base + 92;
    reader->rangeCount = 1;
    if (LoadU32(nt + 116) > 4) {
      reader->rangeStart[1] = base + 152;
      reader->rangeEnd[1] = base + 160;
      reader->rangeCount = 2;
    }
    reader->imageKind = kSigImagePe32;
  } else if (magic == 0x20B) {
    if (!ReadExactly(&reader->memory, base + 248, nt + 248, 16)) return;
    reader->rangeStart[0] = base + 88;
    reader->rangeEnd[0] = base + 92;
    reader->rangeCount = 1;
    if (LoadU32(nt + 132) > 4) {
      reader->rangeStart[1] = base + 168;
      reader->rangeEnd[1] = base + 176;
      reader->rangeCount = 2;
    }
    reader->imageKind = kSigImagePe32Plus;
  }
}

}  // namespace

uint32_t Crc32(uint32_t seed, const uint8_t* bytes, size_t length) {
  if (!bytes) return 0;
  uint32_t c = ~seed;
  for (size_t i = 0; i < length; ++i) c = kCrcTable.entries[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

int SigFrameProbe(const uint8_t* bytes, uint64_t available, uint64_t* frameLength) {
  if (!bytes || !frameLength || available < 22) return kSigInvalidArgument;
  if (std::memcmp(bytes, kSigFrameMagic, 4) != 0) return kSigBadSignature;
  FrameHeader h;
  if (!SigFrameDecodeHeader(bytes + 4, &h) || h.version != 1 || h.payloadLength == 0) {
    return kSigBadSignature;
  }
  const uint64_t s = StoredLength(h);
  const uint64_t f = s + 22;
  *frameLength = f;
  if (f > available) return 2;
  if (bytes[20 + s] != '%' || bytes[21 + s] != '%') return kSigBadSignature;
  if (Crc32(0, bytes + 20, s) != h.crc) return kSigBadSignature;
  return kSigOk;
}

int SigFrameDecode(const uint8_t* frame, uint64_t length, uint8_t** payload,
                   uint64_t* payloadLength) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!frame || !payload || !payloadLength || length < kSigFrameMinLength) {
    return kSigInvalidArgument;
  }
  if (std::memcmp(frame, kSigFrameMagic, 4) != 0 || frame[length - 2] != '%' ||
      frame[length - 1] != '%') {
    return kSigInvalidArgument;
  }
  FrameHeader h;
  if (!SigFrameDecodeHeader(frame + 4, &h) || h.version != 1) return kSigMalformed;
  const uint64_t s = StoredLength(h);
  if (length != s + 22) return kSigMalformed;
  if (Crc32(0, frame + 20, s) != h.crc) return kSigMalformed;
  const uint64_t l = h.payloadLength;
  auto* out = static_cast<uint8_t*>(TavsenAllocatePool(l ? l : 1));
  if (!out) return kSigNoMemory;
  if ((h.flags & 1) == 0) {
    std::memcpy(out, frame + 20, l);
  } else {
    auto* text = static_cast<char*>(TavsenAllocatePool(s + 1));
    if (!text) {
      TavsenFreePool(out);
      return kSigNoMemory;
    }
    std::memcpy(text, frame + 20, s);
    text[s] = 0;
    const size_t estimate = Base64DecodedSize(text);
    if (estimate - 1 > l + 3) {
      TavsenFreePool(text);
      TavsenFreePool(out);
      return kSigMalformed;
    }
    auto* decoded = static_cast<uint8_t*>(TavsenAllocatePool(estimate));
    if (!decoded) {
      TavsenFreePool(text);
      TavsenFreePool(out);
      return kSigNoMemory;
    }
    const size_t n = Base64Decode(decoded, text);
    TavsenFreePool(text);
    if (n != l) {
      TavsenFreePool(decoded);
      TavsenFreePool(out);
      return kSigMalformed;
    }
    std::memcpy(out, decoded, l);
    TavsenFreePool(decoded);
  }
  *payload = out;
  *payloadLength = l;
  return kSigOk;
}

int SigFrameFindLast(const uint8_t* bytes, uint64_t length, uint64_t* position,
                     uint64_t* frameLength) {
  if (!bytes || length < kSigFrameMinLength) return 1;
  bool found = false;
  uint64_t i = 0;
  while (length - i >= kSigFrameMinLength) {
    uint64_t f = 0;
    if (SigFrameProbe(bytes + i, length - i, &f) == kSigOk) {
      *position = i;
      *frameLength = f;
      found = true;
      i += f;
      if (i > length) break;
    } else {
      ++i;
    }
  }
  return found ? 0 : 1;
}

int SigFrameFindMagic(const uint8_t* bytes, uint64_t length, uint64_t* position) {
  if (!bytes) return 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] != kSigFrameMagic[0]) continue;
    const uint64_t left = length - i;
    const uint64_t compare = left < 4 ? left : 4;
    if (std::memcmp(bytes + i, kSigFrameMagic, compare) != 0) continue;
    if (left >= 4) {
      *position = i;
      return 4;
    }
    *position = i;
    return static_cast<int>(left);
  }
  return 0;
}

int SigMemoryReaderRead(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                        uint64_t* copied) {
  auto* r = static_cast<SigMemoryReader*>(reader);
  if (!r || !copied || (!buffer && size)) return kSigInvalidArgument;
  *copied = 0;
  if (offset >= r->length) return kSigOk;
  const uint64_t n = r->length - offset < size ? r->length - offset : size;
  if (n) std::memcpy(buffer, r->data + offset, n);
  *copied = n;
  return kSigOk;
}

int SigReaderForward(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                     uint64_t* copied) {
  auto* r = static_cast<SigForwardReader*>(reader);
  if (!r || !r->callback) return kSigInvalidArgument;
  return r->callback(r->context, offset, buffer, size, copied);
}

int SigImageReaderRead(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                       uint64_t* copied) {
  auto* r = static_cast<SigImageReader*>(reader);
  if (!r) return kSigInvalidArgument;
  const int rc = SigMemoryReaderRead(&r->memory, offset, buffer, size, copied);
  if (rc != kSigOk) return rc;
  const uint64_t end = offset + *copied;
  for (uint32_t i = 0; i < r->rangeCount; ++i) {
    const uint64_t from = r->rangeStart[i] > offset ? r->rangeStart[i] : offset;
    const uint64_t to = r->rangeEnd[i] < end ? r->rangeEnd[i] : end;
    if (from < to) std::memset(buffer + (from - offset), 0, to - from);
  }
  return kSigOk;
}

int SigImageReaderCreate(const uint8_t* data, uint64_t length, SigReadFunction* read,
                         SigImageReader** reader, uint32_t* imageKind) {
  if (!read || !reader || (!data && length)) return kSigInvalidArgument;
  auto* r = static_cast<SigImageReader*>(TavsenAllocatePool(sizeof(SigImageReader)));
  if (!r) return kSigNoMemory;
  std::memset(r, 0, sizeof(*r));
  r->memory.data = data;
  r->memory.length = length;
  SigImageDetectPe(r);
  *read = SigImageReaderRead;
  *reader = r;
  if (imageKind) *imageKind = r->imageKind;
  return kSigOk;
}

void SigImageReaderFree(SigImageReader* reader) {
  TavsenFreePool(reader);
}

int SigFrameScan(SigReadFunction read, void* readContext, uint64_t chunkSize, uint64_t* totalLength,
                 uint8_t** frame, uint64_t* frameLength, uint64_t* frameOffset, SigDigest* digest,
                 uint8_t* digestBeforeFrame, uint8_t* digestOfAll) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!read || chunkSize == 0) return kSigInvalidArgument;
  const bool anyDigestOut = digestBeforeFrame || digestOfAll;
  if (digest && !anyDigestOut) return kSigInvalidArgument;
  if (!digest && anyDigestOut) return kSigInvalidArgument;
  if (!digest && !totalLength && !frame && !frameLength && !frameOffset) {
    return kSigInvalidArgument;
  }
  auto* chunk = static_cast<uint8_t*>(TavsenAllocatePool(chunkSize));
  if (!chunk) return kSigNoMemory;
  Scanner scanner{digest, digestBeforeFrame};
  uint64_t offset = 0;
  int rc = kSigOk;
  for (;;) {
    uint64_t copied = 0;
    rc = read(readContext, offset, chunk, chunkSize, &copied);
    if (rc != kSigOk || copied == 0) break;
    rc = scanner.Process(offset, chunk, copied);
    if (rc != kSigOk) break;
    offset += copied;
  }
  TavsenFreePool(chunk);
  if (rc == kSigOk) rc = scanner.Finish();
  if (rc == kSigOk && digest && digestOfAll) {
    rc = SigDigestFinal(digest, digestOfAll, SigDigestSize(digest));
  }
  if (rc != kSigOk) return rc;
  if (totalLength) *totalLength = offset;
  if (!scanner.found) return kSigNoFrame;
  if (frame) {
    *frame = scanner.frame;
    scanner.frame = nullptr;
  }
  if (frameLength) *frameLength = scanner.frameLength;
  if (frameOffset) *frameOffset = scanner.frameOffset;
  return kSigOk;
}

}  // namespace tavsen
