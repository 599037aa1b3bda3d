// The exception of the YARA wrapper: a code (YARA's status or one of ours),
// the source unit and line that raised it and a message.
#pragma once

#include <stdexcept>
#include <string>

namespace system_audit::yara {

class exception : public std::runtime_error {
 public:
  // `source` is a static text such as "tool\\system_audit\\yara_classifier".
  exception(int code, const char* source, int line, const std::string& message);

  int code() const noexcept { return code_; }
  const char* source() const noexcept { return source_; }
  int line() const noexcept { return line_; }
  // The message as given, without the place and code what() adds.
  const std::string& message() const noexcept { return message_; }

 private:
  int code_;
  const char* source_;
  int line_;
  std::string message_;
};

}  // namespace system_audit::yara
