// Proxy texts come from WinHTTP and the console user's Internet settings:
// any text gives a proxy or one of the three documented errors, and the host
// is always a part of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "component/network/url.h"
#include "velta/proxy/proxy_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes as characters, so the delimiters are easy for the fuzzer to reach.
  const std::wstring text(data, data + size);
  try {
    const auto info = VELTA::BL::ProxyProvider::ProxyInfoFromUrl(text);
    if (!info.ProxyHost.empty() && text.find(info.ProxyHost) == std::wstring::npos) std::abort();
    if (info.UseAutoDetect || info.BypassLocalAddresses || !info.AutoConfigUrl.empty())
      std::abort();
  } catch (const ozu::network::UrlSyntaxError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
