// The central server's connect answer as the connection reads it: a JSON
// media type, the body read by the bounded reader (32 levels), then the
// "server" object with its "installationId" and "version" texts and the
// optional "apiVersion", "apiPath" and "apiQuery". Whatever the body, the
// reader must stop at the depth, refuse what is no JSON and give a tree that
// writes back as JSON the reader takes again.
//
// Input: the content type (up to the first line feed), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "velta/orsa/json_reader.h"
#include "velta/orsa/json_writer.h"
#include "velta/orsa/orsa_http_client.h"

namespace os = VELTA::Messages::OrsaServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* line = std::find(data, end, std::uint8_t{'\n'});
  const std::string content_type(data, line);
  const std::string body(line == end ? end : line + 1, end);
  if (!VELTA::BL::IsJsonMediaType(content_type)) return 0;
  os::JsonNode answer;
  if (os::ReadJson(platform::Utf8ToWide(body), answer, 32) != os::JsonReadResult::kRead) return 0;
  if (const os::JsonNode* server = os::MemberOf(answer, "server")) {
    for (const char* name : {"installationId", "version", "apiVersion", "apiPath", "apiQuery"}) {
      if (const os::JsonNode* member = os::MemberOf(*server, name)) {
        if (member->kind == os::JsonNode::kString) (void)platform::Utf8ToWide(member->text);
      }
    }
  }
  // What was read writes back as JSON that reads again.
  std::string written;
  os::JsonWriter writer(written);
  os::WriteJson(writer, answer);
  os::JsonNode again;
  if (os::ReadJson(platform::Utf8ToWide(written), again, 33) != os::JsonReadResult::kRead)
    std::abort();
  return 0;
}
