#include "tool/esent/types.h"

#include <cstring>

namespace JetBlue {

namespace {

std::string ErrorText(JET_ERR code, const char* source, std::uint32_t line, const char* message) {
  std::string text = "jetblue error occured at source " + std::string(source ? source : "") + "(" +
                     std::to_string(line) + "): error code " + std::to_string(code);
  JET_API_PTR value = static_cast<JET_API_PTR>(static_cast<std::intptr_t>(code));
  char description[1024];
  std::memset(description, 0, sizeof description);
  if (JetGetSystemParameterA(0, JET_sesidNil, JET_paramErrorToString, &value, description,
                             sizeof description) == 0) {
    description[sizeof description - 1] = '\0';
    text += ", [" + std::string(description) + "]";
  }
  if (message) text += ", '" + std::string(message) + "'";
  return text;
}

}  // namespace

namespace Error {

Exception::Exception(JET_ERR code, const char* source, std::uint32_t line)
    : std::runtime_error(ErrorText(code, source, line, nullptr)),
      code_(code),
      line_(line),
      source_(source) {}

Exception::Exception(JET_ERR code, const char* source, std::uint32_t line, const char* message)
    : std::runtime_error(ErrorText(code, source, line, message)),
      code_(code),
      line_(line),
      source_(source) {}

Exception::Exception(JET_ERR code, const char* source, std::uint32_t line,
                     const std::string& message)
    : Exception(code, source, line, message.c_str()) {}

}  // namespace Error

JET_ERR Check(JET_ERR code, const char* source, std::uint32_t line, const char* message) {
  if (code < 0) throw Error::Exception(code, source, line, message);
  return code;
}

namespace detail {

void TermInstance(JET_INSTANCE instance) {
  JetTerm(instance);
}

void EndSession(JET_SESID session) {
  JetEndSession(session, 0);
}

}  // namespace detail

SessionPtr BeginSession(const InstancePtr& instance) {
  JET_SESID session = JET_sesidNil;
  Check(JetBeginSessionA(instance ? instance->get() : JET_instanceNil, &session, nullptr, nullptr),
        kTypesSource, 132, "JetBeginSession failed");
  try {
    return std::make_shared<SessionHandle>(session);
  } catch (...) {
    JetEndSession(session, 0);
    throw;
  }
}

}  // namespace JetBlue
