#pragma once

#include <cstddef>
#include <cstdint>

// The text-safe signature frame a signed file carries inside itself, and the
// single pass over a file that finds the last valid frame while digesting the
// bytes in front of it and all bytes.
namespace tavsen {

struct SigDigest;

constexpr uint8_t kSigFrameMagic[4] = {0x0D, 0x0A, 0x3D, 0x21};
constexpr uint64_t kSigFrameMinLength = 23;
constexpr uint64_t kSigScanChunk = 0x100000;

// Reflected IEEE 802.3 CRC-32; a missing data pointer yields 0.
uint32_t Crc32(uint32_t seed, const uint8_t* bytes, size_t length);

// 0 complete valid frame (out F), 2 more bytes needed (out F), -13 no frame,
// -3 bad arguments.
int SigFrameProbe(const uint8_t* bytes, uint64_t available, uint64_t* frameLength);
// Payload of L bytes from the driver pool; the caller frees it.
int SigFrameDecode(const uint8_t* frame, uint64_t length, uint8_t** payload,
                   uint64_t* payloadLength);
// 0 found, 1 none.
int SigFrameFindLast(const uint8_t* bytes, uint64_t length, uint64_t* position,
                     uint64_t* frameLength);
// 4 full magic at *position, 1-3 a proper prefix ends the buffer, 0 otherwise.
int SigFrameFindMagic(const uint8_t* bytes, uint64_t length, uint64_t* position);

// Reads up to `size` bytes at `offset`; 0 bytes copied means end of data.
using SigReadFunction = int (*)(void* context, uint64_t offset, uint8_t* buffer, uint64_t size,
                                uint64_t* copied);

struct SigMemoryReader {
  const uint8_t* data;
  uint64_t length;
};
int SigMemoryReaderRead(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                        uint64_t* copied);

struct SigForwardReader {
  SigReadFunction callback;
  void* context;
};
int SigReaderForward(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                     uint64_t* copied);

constexpr uint32_t kSigImagePlain = 0;
constexpr uint32_t kSigImagePe32 = 1;
constexpr uint32_t kSigImagePe32Plus = 2;

struct SigImageReader {
  SigMemoryReader memory;
  uint64_t rangeStart[2];
  uint64_t rangeEnd[2];
  uint32_t rangeCount;
  uint32_t imageKind;
};

int SigImageReaderCreate(const uint8_t* data, uint64_t length, SigReadFunction* read,
                         SigImageReader** reader, uint32_t* imageKind);
void SigImageReaderFree(SigImageReader* reader);
int SigImageReaderRead(void* reader, uint64_t offset, uint8_t* buffer, uint64_t size,
                       uint64_t* copied);

// 0 a frame was found (the caller frees *frame with TavsenFreePool), 1 none,
// negative on error. Digest buffers hold the digest object's size.
int SigFrameScan(SigReadFunction read, void* readContext, uint64_t chunkSize, uint64_t* totalLength,
                 uint8_t** frame, uint64_t* frameLength, uint64_t* frameOffset, SigDigest* digest,
                 uint8_t* digestBeforeFrame, uint8_t* digestOfAll);

}  // namespace tavsen
