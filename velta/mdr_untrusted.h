// The failure of a managed-detection task list that did not pass its
// signature check: the check's message and the MD5 of the whole answer, so
// that the catcher can name the answer it refused.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace lumetrica::MDR {

class untrusted : public std::exception {
 public:
  using Md5 = std::array<std::uint8_t, 16>;
  untrusted(std::string message, const Md5& md5) : message_(std::move(message)), md5_(md5) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const Md5& md5() const { return md5_; }

 private:
  std::string message_;
  Md5 md5_;
};

}  // namespace lumetrica::MDR
