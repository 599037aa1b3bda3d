// A look-up that found nothing.
#pragma once

#include <exception>
#include <string>

namespace system_audit {

class not_found_error : public std::exception {
 public:
  explicit not_found_error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace system_audit
