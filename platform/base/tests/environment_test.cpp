#include "platform/base/environment.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"

namespace platform {
namespace {

class EnvironmentTest : public platform::testing::HostRootTest {};

TEST_F(EnvironmentTest, ExpandsVariablesLikeWindows) {
  SetEnvironmentVariable(L"VeltaTest", L"value");
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  } cases[] = {
      {L"%SystemRoot%\\system32", L"C:\\Windows\\system32"},
      {L"%systemroot%", L"C:\\Windows"},  // names ignore case
      {L"%X%", L"%X%"},                   // unknown kept as written
      {L"a%X%b%SystemDrive%", L"a%X%bC:"},
      {L"%X%SystemRoot%", L"%X%SystemRoot%"},  // scanning resumes after the unknown name
      {L"100%", L"100%"},                      // unterminated
      {L"50% of %VELTATEST", L"50% of %VELTATEST"},
      {L"%%", L"%%"},
      {L"%VELTATEST%%VeltaTest%", L"valuevalue"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentStrings(c.input), c.expected) << c.input;
}

TEST_F(EnvironmentTest, SetGetRemoveIgnoreCase) {
  EXPECT_FALSE(GetEnvironmentVariable(L"VELTA_UNSET_NAME").has_value());
  SetEnvironmentVariable(L"MixedCase", L"1");
  EXPECT_EQ(GetEnvironmentVariable(L"MIXEDCASE"), L"1");
  SetEnvironmentVariable(L"MIXEDCASE", L"2");
  EXPECT_EQ(EnvironmentBlock().at(L"MixedCase"), L"2");  // first spelling kept
  SetEnvironmentVariable(L"mixedcase", std::nullopt);
  EXPECT_FALSE(GetEnvironmentVariable(L"MixedCase").has_value());
}

TEST_F(EnvironmentTest, WindowsVariablesWinOverLinuxOnes) {
  EXPECT_EQ(GetEnvironmentVariable(L"TEMP"), L"C:\\Windows\\TEMP");
  EXPECT_EQ(GetEnvironmentVariable(L"ProgramData"), L"C:\\ProgramData");
  // Linux variables without a Windows meaning pass through.
  EXPECT_TRUE(GetEnvironmentVariable(L"VELTA_HOST_ROOT").has_value());
}

}  // namespace
}  // namespace platform
