/*
 * Joins source unit, line, code and message into the text that what() returns, and also keeps the
 * four parts separately so that a handler can test the code without parsing text.
 */
#include "tool/system_audit/yara_exception.h"

namespace system_audit::yara {

namespace {

std::string describe(int code, const char* source, int line, const std::string& message) {
  return "yara error occured at source " + std::string(source) + "(" + std::to_string(line) +
         "): error code " + std::to_string(code) + ", " + message;
}

}  // namespace

exception::exception(int code, const char* source, int line, const std::string& message)
    : std::runtime_error(describe(code, source, line, message)),
      code_(code),
      source_(source),
      line_(line),
      message_(message) {}

}  // namespace system_audit::yara
