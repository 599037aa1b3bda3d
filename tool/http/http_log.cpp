#include "tool/http/http_log.h"

#include <cstdio>

namespace http {

logging::logger& http_log() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("http");
  return lg;
}

std::string log_tag(std::uint64_t key) {
  char text[40];
  std::snprintf(text, sizeof(text), "tag(0x%016llx)", static_cast<unsigned long long>(key));
  return text;
}

std::string hex_dump(const char* first, const char* end) {
  std::string out;
  char cell[8];
  for (const char* line = first; line < end; line += 16) {
    const char* stop = end - line > 16 ? line + 16 : end;
    for (const char* p = line; p < line + 16; ++p) {
      if (p < stop) {
        std::snprintf(cell, sizeof(cell), "%02x ", static_cast<unsigned char>(*p));
        out += cell;
      } else {
        out += "   ";
      }
    }
    out += ' ';
    for (const char* p = line; p < stop; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace http
