// Test helpers: a message's bytes as text.
#pragma once

#include <string>
#include <vector>

#include "tool/http/message.h"
#include "tool/web/io_data.h"

namespace http::testing {

inline std::string Str(const std::vector<char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string Body(message& m) {
  std::string out(m.body_size(), '\0');
  m.body().read(0, out.data(), static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace http::testing
