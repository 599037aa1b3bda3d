// Scans arbitrary bytes for signature frames in small chunks and decodes what
// it finds; also reads them as a PE image. A random CRC never matches, so the
// harness first rewrites the CRC of every frame header it can decode to the
// CRC of the stored bytes that follow it (the first byte's top bit keeps the
// input as it is, so a bad CRC is still tried).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavsen/crypto/base64.h"
#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/sig_lib.h"

namespace {

void Encode12(const uint8_t in[12], uint8_t out[16]) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = static_cast<uint32_t>(in[3 * i]) << 16 |
                       static_cast<uint32_t>(in[3 * i + 1]) << 8 | in[3 * i + 2];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = kAlphabet[(v >> (18 - 6 * j)) & 63];
  }
}

void FixFrameCrcs(std::vector<uint8_t>& bytes) {
  const uint64_t size = bytes.size();
  for (uint64_t at = 0; at + 20 <= size; ++at) {
    if (std::memcmp(bytes.data() + at, tavsen::kSigFrameMagic, 4) != 0) continue;
    char text[17] = {};
    std::memcpy(text, bytes.data() + at + 4, 16);
    uint8_t header[17] = {};
    if (tavsen::Base64DecodedSize(text) > sizeof(header)) continue;
    if (tavsen::Base64Decode(header, text) != 12) continue;
    const uint64_t payload = header[3] | (header[4] << 8) | (header[5] << 16);
    const uint64_t stored = (header[1] & 1) ? 4 * ((payload + 2) / 3) : payload;
    if (at + 20 + stored > size) continue;
    const uint32_t crc = tavsen::Crc32(0, bytes.data() + at + 20, stored);
    for (int i = 0; i < 4; ++i) header[6 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Encode12(header, bytes.data() + at + 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
  std::vector<uint8_t> copy(input, input + size);
  if (size > 0 && !(input[0] & 0x80)) FixFrameCrcs(copy);
  const uint8_t* data = copy.data();
  tavsen::SigReadFunction read = nullptr;
  tavsen::SigImageReader* reader = nullptr;
  if (tavsen::SigImageReaderCreate(data, size, &read, &reader, nullptr) != tavsen::kSigOk) return 0;
  tavsen::SigDigest* digest = nullptr;
  tavsen::SigDigestCreate(1, &digest);
  uint8_t before[32], all[32];
  uint8_t* frame = nullptr;
  uint64_t total = 0, length = 0, offset = 0;
  const uint64_t chunk = size ? 1 + data[0] % 64 : 1;
  if (tavsen::SigFrameScan(read, reader, chunk, &total, &frame, &length, &offset, digest, before,
                           all) == tavsen::kSigOk) {
    if (offset + length > size) __builtin_trap();
    uint8_t* payload = nullptr;
    uint64_t payloadLength = 0;
    if (tavsen::SigFrameDecode(frame, length, &payload, &payloadLength) == tavsen::kSigOk) {
      tavsen::TavsenFreePool(payload);
    }
    tavsen::TavsenFreePool(frame);
  }
  if (total != size) __builtin_trap();
  tavsen::SigDigestDestroy(digest);
  tavsen::SigImageReaderFree(reader);
  uint64_t position = 0, frameLength = 0;
  tavsen::SigFrameFindLast(data, size, &position, &frameLength);
  return 0;
}
