// Feeds arbitrary text to the JSON document parser and writes back what parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "component/ozu/json/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ozu::json::IJsonDocument* doc = nullptr;
  if (ozu::json::CreateJsonDocument(nullptr, &doc) != 0) return 0;
  if (doc->Parse(reinterpret_cast<const char*>(data), size) == 0) {
    std::size_t needed = 0;
    std::string buffer(1, '\0');
    doc->AttachBuffer(buffer.data(), buffer.size());
    if (doc->Write(&needed) == 0x80000044u) {
      buffer.assign(needed, '\0');
      doc->AttachBuffer(buffer.data(), buffer.size());
      doc->Write(&needed);
    }
  }
  doc->Release();
  return 0;
}
