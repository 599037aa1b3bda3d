#include "tool/system/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ToolErrors, MessageForms) {
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {error::win32exception(5, "winapi", 1570).what(),
       "winapi error occured at source winapi(1570): error code 5"},
      {error::win32exception(2, "tool/system/files", 71,
                             "Unable to find RemoveDirectoryTransactedW entry point")
           .what(),
       "winapi error occured at source tool/system/files(71): error code 2, Unable to find "
       "RemoveDirectoryTransactedW entry point"},
      {error::win32exception(0xFFFFFFFFu, "x", 1).what(),
       "winapi error occured at source x(1): error code 4294967295"},
      {error::HresultException(static_cast<HRESULT>(0x80070005u), "store", 42, "cannot open")
           .what(),
       "store(42): error 0x80070005: cannot open"},
      {error::HresultException(0x1, "f", 7, "m").what(), "f(7): error 0x1: m"},
      {winapi::last_error(1010, 88, "tool/system/winreg").what(),
       "winapi error occured at source tool/system/winreg(88): error code 1010"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ToolErrors, ThrowHelpersKeepCodeFileAndLine) {
  try {
    error::throw_last_error(ERROR_ACCESS_DENIED, "tool/system/winapi", 12);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
    EXPECT_STREQ(e.file(), "tool/system/winapi");
    EXPECT_EQ(e.line(), 12);
  }
  EXPECT_THROW(error::throw_win32_error(2, "f", 1, "m"), std::runtime_error);
}

}  // namespace
