#include "tool/system/error.h"

#include <cstdio>

namespace error {

namespace {

std::string Win32Text(DWORD code, const char* file, int line, const std::string& message) {
  std::string text = "winapi error occured at source " + std::string(file ? file : "") + "(" +
                     std::to_string(line) + "): error code " + std::to_string(code);
  if (!message.empty()) text += ", " + message;
  return text;
}

std::string HresultText(HRESULT hr, const char* file, int line, const std::string& message) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(hr));
  return std::string(file ? file : "") + "(" + std::to_string(line) + "): error 0x" + hex + ": " +
         message;
}

}  // namespace

win32exception::win32exception(DWORD code, const char* file, int line, const std::string& message)
    : std::runtime_error(Win32Text(code, file, line, message)),
      code_(code),
      file_(file),
      line_(line) {}

HresultException::HresultException(HRESULT hr, const char* file, int line,
                                   const std::string& message)
    : std::runtime_error(HresultText(hr, file, line, message)),
      hr_(hr),
      message_(message),
      file_(file),
      line_(line) {}

void throw_win32_error(DWORD code, const char* file, int line, const std::string& message) {
  throw win32exception(code, file, line, message);
}

void throw_last_error(DWORD code, const char* file, int line) {
  throw win32exception(code, file, line);
}

}  // namespace error

namespace winapi {

last_error::last_error(DWORD code, int line, const char* file)
    : std::runtime_error("winapi error occured at source " + std::string(file ? file : "") + "(" +
                         std::to_string(line) + "): error code " + std::to_string(code)),
      code_(code),
      line_(line),
      file_(file) {}

void throw_last_error(DWORD code, int line, const char* file) {
  throw last_error(code, line, file);
}

}  // namespace winapi
