// Walks arbitrary bytes as nested DER the way the certificate and CMS parsers
// do: every element, its integer and time readings and base64 of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavsen/crypto/base64.h"
#include "tavsen/crypto/der_reader.h"

namespace {

// Each typed getter runs on `probe`, a fresh copy of the cursor, so whatever it consumes is thrown
// away and DerGetAnyElement alone moves the walk forward.
void Walk(tavsen::ByteView cursor, int depth) {
  while (cursor.length > 0) {
    tavsen::ByteView probe = cursor;
    uint64_t value = 0;
    tavsen::DerGetUint64(&probe, &value);
    probe = cursor;
    tavsen::DerGetTime(&probe, &value);
    probe = cursor;
    tavsen::DerGetGeneralizedTime(&probe, &value, 1);
    probe = cursor;
    tavsen::DerGetOptionalUint64(&probe, &value, tavsen::DerContextTag(0), 1);
    probe = cursor;
    tavsen::ByteView contents{};
    int present = 0;
    tavsen::DerGetOptional(&probe, &contents, &present, tavsen::kDerSequence);

    tavsen::ByteView element{};
    uint32_t tag = 0;
    uint32_t header = 0;
    const uint64_t before = cursor.length;
    // An unreadable element ends this level only; the caller's loop goes on after the element that
    // held it.
    if (!tavsen::DerGetAnyElement(&cursor, &element, &tag, &header)) return;
    // The bytes taken from the cursor must equal the element, header included: for 30 03 02 01 05,
    // header is 2, element 5, and 0 of 5 bytes remain.
    if (element.length < header || cursor.length + element.length != before) __builtin_trap();
    // The depth limit bounds the stack, since input can nest as deep as its length allows.
    if ((tag & tavsen::kDerConstructed) && depth < 32) {
      tavsen::ByteView inner{element.data + header, element.length - header};
      Walk(inner, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavsen::ByteView cursor{};
  tavsen::ByteViewInit(&cursor, data, size);
  Walk(cursor, 0);

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string buffer(tavsen::Base64DecodedSize(text.c_str()), '\0');
  const size_t n = tavsen::Base64Decode(reinterpret_cast<uint8_t*>(buffer.data()), text.c_str());
  // The decoded count must stay below the announced size: a size of 4 allows at most 3 bytes.
  if (n + 1 > buffer.size()) __builtin_trap();
  return 0;
}
