#include "tool/system/velta_error.h"

namespace VELTA {

BasicError::BasicError(const char* name, std::uint16_t area, std::uint32_t code,
                       const std::string& text, const char* file, int line,
                       const cctool::Error* inner)
    : cctool::Error(
          cctool::ErrorContextPtr(new cctool::ErrorContext(name, area, code, text, file, line)),
          inner) {}

ProductError::ProductError(std::uint32_t code, const char* file, int line,
                           const std::string& message)
    : BasicError("ProductError", kProductErrorArea, code, message, file, line) {}

ProductError::ProductError(std::uint32_t code, const char* file, int line,
                           const std::string& message, const BasicError& inner)
    : BasicError("ProductError", kProductErrorArea, code, message, file, line, &inner) {}

ProductError::ProductError(std::uint32_t area, std::uint32_t code, const std::string& text,
                           const char* file, int line)
    : BasicError("ProductError", static_cast<std::uint16_t>(area), code, text, file, line) {}

Win32Error::Win32Error(std::uint32_t code, const char* file, int line, const std::string& text)
    : BasicError("Win32Error", 0, code, text, file, line) {}

StorageError::StorageError(int code, const char* file, int line, const std::string& message)
    : BasicError("StorageError", 0, static_cast<std::uint32_t>(code), message, file, line) {}

RpcError::RpcError(std::uint32_t status, const char* file, int line)
    : BasicError("RpcError", 0, status, std::string(), file, line) {}

}  // namespace VELTA
