// Peer bytes at the start of a handshake: the record walk and the
// ClientHello server-name walk must answer for any bytes and read only
// inside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/tls/tls_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so any read past the end is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  tls::records_complete(bytes.data(), bytes.size());
  tls::client_hello_server_name(bytes.data(), bytes.size());
  return 0;
}
