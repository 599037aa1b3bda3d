// The management server's answers to the web API client, as the client reads
// them after the exchange: the body parsed as JSON and the fields it takes
// (the managed host of a host search, the records of the group tasks' view),
// and the cookies of its Set-Cookie header, which the next requests carry.
// Whatever the server sends, a field read gives a value or throws the JSON
// library's error, and a cookie is never nameless.
//
// Input: a selector byte (0 the host search's chunk, 1 the task records,
// else the Set-Cookie header), then the body or the header's value.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "velta/cvn/cvn_open_api_facade.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 3 == 2) {
    std::map<std::string, std::string> cookies{{"session", "1"}};
    VELTA::BL::ReadSetCookie(text, cookies);
    for (const auto& [name, value] : cookies)
      if (name.empty()) std::abort();
    return 0;
  }
  try {
    const web::json::value answer = web::json::value::parse(text);
    if (data[0] % 3 == 0) {
      (void)VELTA::BL::ReadFoundHost(answer);
    } else {
      (void)VELTA::BL::ReadGroupTaskRecords(answer);
    }
  } catch (const web::json::json_exception&) {
    // A malformed answer ends the operation with the library's error.
  }
  return 0;
}
