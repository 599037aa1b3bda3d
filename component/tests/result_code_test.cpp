#include "component/ozu/result_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace ozu {
namespace {

// The rows of a tab-separated table of tests/data ('#' lines are comments).
std::vector<std::pair<std::string, std::string>> ReadTable(const char* name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    rows.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return rows;
}

result_t Number(const std::string& text) {
  return static_cast<result_t>(std::stoul(text, nullptr, 0));
}

// The texts of the general and platform tables, as documented.
TEST(ResultCodeText, MatchesTheDocumentedTable) {
  const auto rows = ReadTable("result_code_texts.tsv");
  EXPECT_EQ(rows.size(), 77u);
  for (const auto& [code, text] : rows) {
    const ResultCodeText got = GetResultCodeText(Number(code));
    EXPECT_EQ(got.view(), text) << code;
    EXPECT_EQ(got.length, text.size()) << code;
  }
}

TEST(ResultCodeText, CodesOutsideTheTablesAreUnknown) {
  for (result_t code : {0x00000002u, 0x80000000u, 0x80020000u, 0x80070005u, 0x00010102u})
    EXPECT_EQ(GetResultCodeText(code).view(), "Unknown result code") << std::hex << code;
}

// The documented Win32 rows, then the rule for the values without a row.
TEST(ResultCodeFromWin32Error, MatchesTheDocumentedTable) {
  const auto rows = ReadTable("win32_result_codes.tsv");
  EXPECT_EQ(rows.size(), 27u);
  for (const auto& [errors, code] : rows) {
    std::stringstream list(errors);
    for (std::string error; std::getline(list, error, ',');)
      EXPECT_EQ(ResultCodeFromWin32Error(static_cast<DWORD>(std::stoul(error))), Number(code))
          << error;
  }
  EXPECT_EQ(ResultCodeFromWin32Error(0), 0u);
  // Without a row of their own: the HRESULT form of the Win32 error.
  EXPECT_EQ(ResultCodeFromWin32Error(5000), 0x80071388u);
  EXPECT_EQ(ResultCodeFromWin32Error(4), 0x80070004u);
  EXPECT_EQ(ResultCodeFromWin32Error(0xFFFF), 0x8007FFFFu);
  // Values of 0x10000 and more are HRESULTs.
  EXPECT_EQ(ResultCodeFromWin32Error(0x80070008), 0x80000041u);
  EXPECT_EQ(ResultCodeFromWin32Error(0x8007000E), 0x8007000Eu);
  EXPECT_EQ(ResultCodeFromWin32Error(0x80004005), 0x80010100u);
  EXPECT_EQ(ResultCodeFromWin32Error(0x00020000), 0u);
}

TEST(ResultCodeFromHresult, SuccessFacility7AndOthers) {
  EXPECT_EQ(ResultCodeFromHresult(S_FALSE), 0u);
  EXPECT_EQ(ResultCodeFromHresult(E_ACCESSDENIED), 0x80000045u);
  EXPECT_EQ(ResultCodeFromHresult(E_FAIL), 0x80010100u);
}

TEST(ResultCodeFromLastError, UsesTheThreadsLastError) {
  platform::SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ResultCodeFromLastError(), 0x80010104u);
}

TEST(ResultCode, FailureIsTheSignBit) {
  EXPECT_FALSE(Failed(0));
  EXPECT_FALSE(Failed(1));
  EXPECT_TRUE(Failed(0x80000001));
}

}  // namespace
}  // namespace ozu
