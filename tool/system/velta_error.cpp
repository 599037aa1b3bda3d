#include "tool/system/velta_error.h"

namespace VELTA {

namespace {

std::string Describe(const char* kind, std::uint32_t code, const char* file, int line,
                     const std::string& text) {
  std::string out = std::string(kind) + " " + std::to_string(code) + " at " + (file ? file : "") +
                    "(" + std::to_string(line) + ")";
  if (!text.empty()) out += ": " + text;
  return out;
}

}  // namespace

BasicError::BasicError(std::uint32_t code, const char* file, int line, const std::string& text)
    : std::runtime_error(text), code_(code), file_(file), line_(line) {}

ProductError::ProductError(std::uint32_t code, const char* file, int line,
                           const std::string& message)
    : BasicError(code, file, line, Describe("product error", code, file, line, message)) {}

ProductError::ProductError(std::uint32_t area, std::uint32_t code, const std::string& text,
                           const char* file, int line)
    : BasicError(code, file, line, Describe("product error", code, file, line, text)),
      area_(area) {}

RpcError::RpcError(std::uint32_t status, const char* file, int line)
    : BasicError(status, file, line, Describe("rpc error", status, file, line, std::string())) {}

}  // namespace VELTA
