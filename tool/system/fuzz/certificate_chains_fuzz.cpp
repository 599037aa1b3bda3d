// The certificate-chain description is JSON from a file's signature check: any
// text must give names or nothing, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/text.h"
#include "tool/system/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto wide = platform::TryUtf8ToWide(text);
  if (wide) VELTA::util::ParseCertificateChains(*wide);
  // Text that is not UTF-8 reaches it widened byte by byte.
  VELTA::util::ParseCertificateChains(std::wstring(text.begin(), text.end()));
  return 0;
}
