// Event template documents come from publishers' metadata: any bytes must
// either parse or raise the reader's error, never crash or loop.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "tool/xml_reader/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kEmpty = 0;
  try {
    Xml::EventTemplateReader reader(GetMemoryBufferStream(size ? data : &kEmpty, size));
    winapi::eventlog::evt_template target;
    reader.parse(target);
  } catch (const std::exception&) {
  }
  return 0;
}
