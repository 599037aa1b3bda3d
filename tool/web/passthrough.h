// Where a framer hands the bytes it cannot make sense of.
#pragma once

#include <cstdint>

namespace web {

class passthrough {
 public:
  virtual void send_unprocessed(std::uint32_t direction, const char* first, const char* end) = 0;
  virtual ~passthrough() = default;
};

}  // namespace web
