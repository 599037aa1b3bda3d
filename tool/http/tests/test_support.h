// Test helpers: a message's bytes as text, and requests paired with their
// responses in arrival order, as one persistent connection does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tool/http/analyzer.h"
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

class FifoPairing : public support_persistent {
 public:
  void push_request(std::uint32_t method) override { methods.push_back(method); }
  std::uint32_t pop_request(std::int32_t status) override {
    statuses.push_back(status);
    if (methods.empty()) return 0;
    const std::uint32_t m = methods.front();
    methods.pop_front();
    return m;
  }
  std::deque<std::uint32_t> methods;
  std::vector<std::int32_t> statuses;
};

}  // namespace http::testing
