// The product's exceptions. Each carries an error context with a code, the
// source file and the line of the raise (the container library's error base).
#pragma once

#include <cstdint>
#include <string>

#include "extlib/cctool/include/cctool/error.h"

namespace VELTA {

class BasicError : public cctool::Error {
 public:
  // `inner`: the error during whose handling this one was raised; its
  // contexts follow this error's own in the chain.
  BasicError(const char* name, std::uint16_t area, std::uint32_t code, const std::string& text,
             const char* file, int line, const cctool::Error* inner = nullptr);

  const char* file() const noexcept { return context() ? context()->file() : ""; }
  int line() const noexcept { return context() ? context()->line() : 0; }
};

// A product error: a context "ProductError" whose area is the error's code
// and whose code is the 16-bit product error code (the subcode), which the
// control interface returns to the client.
class ProductError : public BasicError {
 public:
  // The product's own errors: area 4.
  static constexpr std::uint32_t kProductErrorArea = 4;
  // The control interface's errors (area 2) and other areas with a message.
  static constexpr std::uint32_t kControlInterfaceArea = 2;

  ProductError(std::uint32_t code, const char* file, int line, const std::string& message);
  // With the error that caused it (a Win32Error, for one) as its inner error.
  ProductError(std::uint32_t code, const char* file, int line, const std::string& message,
               const BasicError& inner);
  ProductError(std::uint32_t area, std::uint32_t code, const std::string& text, const char* file,
               int line);

  std::uint32_t area() const noexcept { return context() ? context()->subsystem() : 0; }
};

// A Windows error: a context "Win32Error" whose code is the Win32 error code
// and whose description is the text.
class Win32Error : public BasicError {
 public:
  Win32Error(std::uint32_t code, const char* file, int line, const std::string& text);
};

// A failed operation of a store's database; the code is SQLite's result code
// (or the store's own), the message the database layer's text.
class StorageError : public BasicError {
 public:
  StorageError(int code, const char* file, int line, const std::string& message);

  int result() const noexcept { return static_cast<int>(code()); }
};

// A failed RPC call or binding; the code is the RPC status.
class RpcError : public BasicError {
 public:
  RpcError(std::uint32_t status, const char* file, int line);

  std::uint32_t status() const noexcept { return code(); }
};

}  // namespace VELTA
