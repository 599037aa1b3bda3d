// The prompt reads requests from whoever connects, and the service reads the
// prompt's answers: decoding any bytes stays in bounds, and what decodes
// encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/askcred/credential_prompt.h"

namespace askcred = platform::askcred;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::u16string host;
  if (askcred::DecodeCredentialRequest(bytes, &host)) {
    std::u16string again;
    if (!askcred::DecodeCredentialRequest(askcred::EncodeCredentialRequest(host), &again) ||
        again != host) {
      std::abort();
    }
  }
  askcred::CredentialAnswer answer;
  if (askcred::DecodeCredentialAnswer(bytes, &answer)) {
    askcred::CredentialAnswer again;
    if (!askcred::DecodeCredentialAnswer(askcred::EncodeCredentialAnswer(answer), &again) ||
        again.user != answer.user || again.password != answer.password ||
        again.result != answer.result) {
      std::abort();
    }
  }
  return 0;
}
