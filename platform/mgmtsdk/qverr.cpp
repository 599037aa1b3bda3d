#include "platform/mgmtsdk/qverr.h"

#include <string>

#include "platform/base/debug_output.h"
#include "platform/base/text.h"

namespace QVERR {
namespace {

class ErrorImpl : public Error {
 public:
  ErrorImpl(const char* module, long code, const char* file, int line, const wchar_t* message,
            const char* argument)
      : module_(module ? module : ""),
        code_(code),
        file_(file ? file : ""),
        line_(line),
        message_(message ? message : L""),
        argument_(argument ? argument : "") {}

  const std::string& module() const override { return module_; }
  long code() const override { return code_; }
  const std::string& file() const override { return file_; }
  int line() const override { return line_; }
  const std::wstring& message() const override { return message_; }
  const std::string& argument() const override { return argument_; }

 private:
  std::string module_;
  long code_;
  std::string file_;
  int line_;
  std::wstring message_;
  std::string argument_;
};

Error* MakeError(const char* module, long code, const char* file, int line, const wchar_t* message,
                 const char* argument) {
  return new QVSTD::RcClassImpl<ErrorImpl>(module, code, file, line, message, argument);
}

}  // namespace

void SayFailure(const Error* error, int level, const wchar_t* description, const char* file,
                int line) {
  std::wstring text = L"QVERR failure level " + std::to_wstring(level);
  if (error != nullptr) text += L" " + testing::FormatError(*error);
  if (description != nullptr && *description != L'\0') text += L" description ";
  if (description != nullptr) text += description;
  text += L" at " + platform::Utf8ToWide(file ? file : "") + L":" + std::to_wstring(line) + L"\n";
  platform::OutputDebugStringW(text);
}

namespace testing {

std::wstring FormatError(const Error& error) {
  std::wstring text =
      L"module " + platform::Utf8ToWide(error.module()) + L" code " + std::to_wstring(error.code());
  if (!error.argument().empty()) text += L" argument " + platform::Utf8ToWide(error.argument());
  if (!error.message().empty()) text += L" message " + error.message();
  return text;
}

}  // namespace testing
}  // namespace QVERR

void QVERR_throwError(const char* module, long code, const char* file, int line,
                      const wchar_t* message, const char* argument) {
  throw QVERR::MakeError(module, code, file, line, message, argument);
}

void QVERR_CreateError(const char* module, long code, const char* file, int line,
                       const wchar_t* message, const char* argument, QVERR::Error** error) {
  if (error == nullptr) return;
  *error = QVERR::MakeError(module, code, file, line, message, argument);
}
