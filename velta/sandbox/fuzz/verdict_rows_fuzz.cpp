// The verdicts of "sandbox.db" are read back from the local cache, where a
// crash, a full disk or an older version can leave any image in a row's
// "verdict" column: only version 1 images may be read, and what is read must
// store as an image that reads back, with its best detection chosen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "velta/records/verdict_records.h"
#include "velta/sandbox/sandbox_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VELTA::BL::SandboxDetects detects;
  try {
    detects = VELTA::BL::LoadDetects(std::vector<std::uint8_t>(data, data + size));
  } catch (const std::exception&) {
    return 0;  // a row that does not read counts as no cached verdict
  }
  try {
    (void)VELTA::BL::LoadDetects(VELTA::BL::StoreDetects(detects));
  } catch (const std::exception&) {
    std::abort();
  }
  if (!detects.Decision.empty()) (void)VELTA::BL::SelectBestDetection(detects);
  (void)VELTA::BL::ToVerdictRecord(detects);
  return 0;
}
