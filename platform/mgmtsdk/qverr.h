// Error objects of the management SDK. They are counted objects raised by
// pointer (never standard exceptions): a catcher owns one reference.
#pragma once

#include <string>

#include "platform/mgmtsdk/qvstd.h"

namespace QVERR {

class Error : public QVSTD::QVBase {
 public:
  virtual const std::string& module() const = 0;
  virtual long code() const = 0;
  virtual const std::string& file() const = 0;
  virtual int line() const = 0;
  virtual const std::wstring& message() const = 0;
  // The argument the error names, empty for none.
  virtual const std::string& argument() const = 0;
};

// Traces an error at a level (1 most severe, 5 least) with a description.
void SayFailure(const Error* error, int level, const wchar_t* description, const char* file,
                int line);

}  // namespace QVERR

// Raises a new Error (one reference, owned by the catcher).
[[noreturn]] void QVERR_throwError(const char* module, long code, const char* file, int line,
                                   const wchar_t* message, const char* argument);
// Makes one without raising, into *error (one reference).
void QVERR_CreateError(const char* module, long code, const char* file, int line,
                       const wchar_t* message, const char* argument, QVERR::Error** error);

// Test control: the failure traces written since the last clear, one line
// each: "level L module M code C argument A description D".
namespace QVERR::testing {
std::wstring FormatError(const Error& error);
}  // namespace QVERR::testing
