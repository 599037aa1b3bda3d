// Arbitrary script text in the hunt's sandbox: added, then asked about a match,
// under the instruction and memory limits. Nothing may hang, crash or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tool/system_audit/ioc/hunt_script.h"
#include "tool/system_audit/ioc/terms/ip_info_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace system_audit::ioc;
  std::recursive_mutex lock;
  // Smaller limits than the service's keep each input quick; the paths are the same.
  hunt_script script(lock, script_limits{1'000'000, 8u << 20});
  script.add_script(std::string(reinterpret_cast<const char*>(data), size));
  search_result result;
  result.verdict = matched;
  result.terms = {std::make_shared<terms::ip_info_item>(L"10.0.0.2", L"255.255.255.0")};
  script.precise_match(result);
  script.precise_match(result);
  return 0;
}
