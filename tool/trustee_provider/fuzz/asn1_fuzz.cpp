// The time-stamp walker reads unauthenticated attributes of any signed file:
// any bytes, nested however deep, must end the search inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/trustee_provider/trustee_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                      0x01, 0x09, 0x10, 0x01, 0x04};
  std::size_t found = 0;
  const std::vector<std::uint8_t> copy(data, data + size);  // exact bounds for ASan
  if (const auto* p = tool::crypt::get_oid_data_from_asn1(copy.data(), copy.size(), kOid,
                                                          sizeof kOid, 4, &found)) {
    volatile std::uint8_t sink = 0;
    for (std::size_t i = 0; i < found; ++i) sink = sink ^ p[i];
  }
  (void)tool::crypt::get_oid_data_from_asn1(copy.data(), copy.size(), nullptr, 0, 24, &found);
  (void)tool::crypt::rfc3161_signing_time(copy);
  return 0;
}
