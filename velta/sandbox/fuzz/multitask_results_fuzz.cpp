// The sandbox server's answers to a poll of multitask results and its error
// bodies, as the service reads them: the first line names the multitasks the
// poll asked for (comma-separated), the rest is the server's body. A body
// must read into results for the asked ids only, or be refused whole.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "velta/sandbox/sandbox_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string first = input.substr(0, line_end);
  const std::string body = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
  std::vector<std::wstring> ids;
  for (std::size_t at = 0; at <= first.size() && ids.size() < 16;) {
    const std::size_t comma = std::min(first.find(',', at), first.size());
    if (comma > at) ids.push_back(platform::Utf8ToWide(first.substr(at, comma - at)));
    at = comma + 1;
  }
  (void)VELTA::BL::SandboxService::ParseErrorInfo(body);
  try {
    const web::json::value reply = web::json::value::parse(body);
    const auto results = VELTA::BL::SandboxService::ParseMultitaskResults(reply, ids);
    for (const auto& [id, result] : results) {
      bool asked = false;
      for (const auto& wanted : ids) asked = asked || wanted == id;
      if (!asked) __builtin_trap();
    }
  } catch (const std::exception&) {
    // Refused: a malformed answer, or a result of a multitask whose answer
    // does not read.
  }
  return 0;
}
