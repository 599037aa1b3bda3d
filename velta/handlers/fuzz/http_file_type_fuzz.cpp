// An HTTP response body comes from any web server: its type is sniffed from
// its first bytes, its zip directory (read through minizip over the body's
// store) and a disk-image trailer, and the request path names the file. Any
// body must give one of the type codes, a path the URL parser refuses its
// error.
//
// Input: the request path (UTF-8, up to the first line feed), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/base/text.h"
#include "tool/web/io_memory.h"
#include "velta/handlers/http_file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* line = std::find(data, end, std::uint8_t{'\n'});
  const auto path = platform::TryUtf8ToWide(std::string(data, line));
  if (!path) return 0;
  const std::uint8_t* body = line == end ? end : line + 1;
  const auto length = static_cast<std::uint32_t>(end - body);
  web::io_memory store(length + 1);
  store.append(body, length);
  try {
    const std::uint32_t type = VELTA::BL::HttpBodyFileType(store, *path);
    if (type > VELTA::BL::kFileScriptOrInstaller) std::abort();
  } catch (const std::exception&) {
    // The URL parser's refusal of the path.
  }
  web::io_memory again(length + 1);
  again.append(body, length);
  (void)VELTA::BL::IsJavaArchive(again);
  return 0;
}
