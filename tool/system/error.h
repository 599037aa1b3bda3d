// Exceptions the tool libraries raise for failed Windows calls.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/base/win_types.h"

namespace error {

// A failed Win32 call: the code, the tool source file and the line that raised it.
class win32exception : public std::runtime_error {
 public:
  win32exception(DWORD code, const char* file, int line,
                 const std::string& message = std::string());

  DWORD code() const noexcept { return code_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  DWORD code_;
  const char* file_;  // static text
  int line_;
};

// A failed COM-style call carrying an HRESULT.
class HresultException : public std::runtime_error {
 public:
  HresultException(HRESULT hr, const char* file, int line, const std::string& message);

  HRESULT hresult() const noexcept { return hr_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  // The message as given, without the code and place what() adds.
  const std::string& message() const noexcept { return message_; }

 private:
  HRESULT hr_;
  std::string message_;
  const char* file_;
  int line_;
};

[[noreturn]] void throw_win32_error(DWORD code, const char* file, int line,
                                    const std::string& message);
// Without a message; callers pass the last Win32 error.
[[noreturn]] void throw_last_error(DWORD code, const char* file, int line);
// The same two under the names the server agent's code uses.
[[noreturn]] inline void throw_win32exception_with_text(DWORD code, const char* file, int line,
                                                        const std::string& text) {
  throw_win32_error(code, file, line, text);
}
[[noreturn]] inline void throw_win32exception(DWORD code, const char* file, int line) {
  throw_last_error(code, file, line);
}

}  // namespace error

namespace winapi {

// The registry utilities' exception: a Win32 code, the line and the source file.
class last_error : public std::runtime_error {
 public:
  last_error(DWORD code, int line, const char* file);

  DWORD code() const noexcept { return code_; }
  int line() const noexcept { return line_; }
  const char* file() const noexcept { return file_; }

 private:
  DWORD code_;
  int line_;
  const char* file_;
};

// The authorization tools' thrower of last_error.
[[noreturn]] void throw_last_error(DWORD code, int line, const char* file);

}  // namespace winapi
