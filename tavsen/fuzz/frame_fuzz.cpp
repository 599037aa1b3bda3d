// Scans arbitrary bytes for signature frames in small chunks and decodes what
// it finds; also reads them as a PE image.
#include <cstddef>
#include <cstdint>

#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/sig_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int ready = tavsen::SigLibInit();
  (void)ready;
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
