// The cloud client's configuration and helper files and the "host:port"
// texts of discovery answers: any bytes must be refused or read into values
// the reader's own rules allow (a host that is not empty, a port of 1-65535).
//
// Input: a selector byte (0: the client file, 1: the helper file, else a
// host and port text), then the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/modules/client_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      qel::config::ClientConfig config;
      if (qel::config::ParseClientConfig(rest, &config)) {
        for (const auto& e : config.endpoints) {
          if (e.host.empty() || e.port == 0) std::abort();
        }
      }
      break;
    }
    case 1: {
      std::vector<std::string> enabled;
      (void)qel::config::ParseHelperConfig(rest, &enabled);
      break;
    }
    default: {
      qel::config::Endpoint endpoint;
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      if (qel::config::ParseHostPort(text, &endpoint) &&
          (endpoint.host.empty() || endpoint.port == 0))
        std::abort();
      break;
    }
  }
  return 0;
}
