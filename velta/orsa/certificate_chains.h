// The certificate chains of a file descriptor. The image cache keeps them as
// JSON text (an object with an array "certificateChains" whose elements give
// "chainType" as decimal text); the server wants that array with "chainType"
// as a number. The text is outside data: it is read with a bound on its size
// and its nesting, and whatever is wrong with it costs the field, never the
// event.
#pragma once

#include <cstddef>
#include <string_view>

namespace VELTA::Messages::OrsaServer {

class JsonWriter;

inline constexpr std::size_t kMaxChainTextLength = 1 << 20;  // characters
inline constexpr int kMaxChainDepth = 32;

enum class ChainOutcome {
  kWritten,      // the array of the text, chainType made a number
  kNoChains,     // not JSON, null, or no array "certificateChains": []
  kTooLarge,     // beyond the size or nesting bound: []
  kBadChainType  // an element without a decimal 32-bit chainType text: []
};

// Writes the value of "certificateChains" (an array) and tells what it found.
ChainOutcome WriteCertificateChains(JsonWriter& writer, std::wstring_view text);

}  // namespace VELTA::Messages::OrsaServer
