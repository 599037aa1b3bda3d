// Requests of the control socket are outside input: any bytes must be read
// within the limits and refused when malformed, and a container that decodes
// must encode to a document that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/mgmtsdk/host/json_document.h"
#include "platform/mgmtsdk/host/params_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nodrel::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DocumentLimits limits;
  limits.max_text = 1u << 16;
  limits.max_depth = 16;
  limits.max_values = 4096;
  std::string error;
  const auto document = ParseDocument(text, limits, &error);
  if (!document) return 0;
  const std::string written = WriteDocument(*document);
  const auto again = ParseDocument(written, DocumentLimits{}, &error);
  if (!again || WriteDocument(*again) != written) std::abort();
  try {
    auto params = DecodeParams(*document);
    const std::string encoded = WriteDocument(EncodeParams(params.get()));
    auto decoded = DecodeParams(*ParseDocument(encoded, DocumentLimits{}, &error));
    if (WriteDocument(EncodeParams(decoded.get())) != encoded) std::abort();
  } catch (const DocumentError&) {
  } catch (QVERR::Error* sdk) {
    // A name given twice: the container refuses it as the agent's would.
    sdk->Release();
  }
  return 0;
}
