// The product's exceptions. They carry a code, the source file and the line of
// the raise. Their common base derives from std::runtime_error until the
// container library's error base is available to derive from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VELTA {

class BasicError : public std::runtime_error {
 public:
  BasicError(std::uint32_t code, const char* file, int line, const std::string& text);

  std::uint32_t code() const noexcept { return code_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::uint32_t code_;
  const char* file_;  // static text
  int line_;
};

// A product error; the control interface returns its code to the client.
class ProductError : public BasicError {
 public:
  ProductError(std::uint32_t code, const char* file, int line, const std::string& message);
  ProductError(std::uint32_t area, std::uint32_t code, const std::string& text, const char* file,
               int line);

  std::uint32_t area() const noexcept { return area_; }

 private:
  std::uint32_t area_ = 0;
};

// A failed RPC call or binding; the code is the RPC status.
class RpcError : public BasicError {
 public:
  RpcError(std::uint32_t status, const char* file, int line);

  std::uint32_t status() const noexcept { return code(); }
};

}  // namespace VELTA
