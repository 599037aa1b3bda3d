// A verdict of the sandbox server (its cache answer and each task's
// "detect" of a multitask result), as the client reads it: the body parsed as
// JSON, converted with every key required, its best detection chosen and
// its control-interface record made. Any body must convert whole or throw.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "velta/records/verdict_records.h"
#include "velta/sandbox/sandbox_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const web::json::value json =
        web::json::value::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (json.is_null()) return 0;
    VELTA::BL::SandboxDetects detects;
    VELTA::BL::ConvertSandboxVerdict(json, detects);
    if (!detects.Decision.empty()) (void)VELTA::BL::SelectBestDetection(detects);
    (void)VELTA::BL::ToVerdictRecord(detects);
  } catch (const std::exception&) {
    // Refused: the server's answer counts as no verdict.
  }
  return 0;
}
