#include "tool/system/util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/scm/service_database.h"
#include "tool/system/bl_log.h"
#include "tool/system/date_format.h"
#include "tool/system/error.h"

namespace VELTA::util {
namespace {

namespace sec = platform::security;

class UtilTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    BL::SetLogSink([this](int level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    BL::SetLogSink(nullptr);
    tool::date_format::testing::ResetLocaleFormats();
    HostRootTest::TearDown();
  }
  void AddService(const std::wstring& name, const std::wstring& binary_path) {
    platform::scm::ScManager manager;
    ASSERT_EQ(platform::scm::OpenSCManager(nullptr, nullptr, platform::scm::SC_MANAGER_ALL_ACCESS,
                                           &manager),
              0u);
    platform::scm::QueryServiceConfigW config;
    config.lpBinaryPathName = binary_path;
    ASSERT_EQ(platform::scm::CreateService(manager, name, config), 0u);
  }
  std::vector<std::string> log_;
};

TEST_F(UtilTest, RegistryValuesAsText) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::wstring expected;
  } cases[] = {
      {4, {0x10, 0, 0, 0}, L"0x10"},
      {5, {0x10, 0, 0, 0}, L"0x10000000"},
      {4, {}, L"0x0"},
      {11, {1, 0, 0, 0, 0, 0, 0, 0x80}, L"0x8000000000000001"},
      {11, {}, L"0x0"},
      {0, {1}, L""},
      {12, {1}, L""},
      {3, {'a', 'b', 'c', 'd'}, L"YWJjZA=="},
      {1, {'a', 0, 'b', 0, 0, 0}, std::wstring(L"ab\0", 3)},
      {7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, std::wstring(L"a\0b\0\0", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRegistryValue(c.type, c.data), c.expected) << c.type;
}

TEST_F(UtilTest, RegistryStringDataEndsWithOneTerminatorAndDropsAnOddLastByte) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::wstring expected;
  } cases[] = {
      {{}, L""},
      {{0x61}, L""},
      {{0x61, 0x00}, std::wstring(L"a\0", 2)},
      {{0x61, 0x00, 0x62}, std::wstring(L"a\0", 2)},
      {{0x61, 0x00, 0x00}, std::wstring(L"a\0", 2)},
      {{0x61, 0x00, 0x00, 0x00}, std::wstring(L"a\0", 2)},
      {{0x61, 0x00, 0x00, 0x00, 0x62}, std::wstring(L"a\0", 2)},
      {{0x61, 0x00, 0x62, 0x00}, std::wstring(L"ab\0", 3)},
      {{0x61, 0x00, 0x00, 0x00, 0x62, 0x00}, std::wstring(L"a\0b\0", 4)},
      {{0x00, 0x00}, std::wstring(L"\0", 1)},
      // A surrogate pair is one character of the text.
      {{0x3D, 0xD8, 0x00, 0xDE}, std::wstring(L"\U0001F600\0", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryDataToText(c.data), c.expected) << ::testing::PrintToString(c.data);
  }
}

TEST_F(UtilTest, QuotesAndDates) {
  EXPECT_EQ(NormalizeQuotes(L"\"\"abc\"\""), L"\"abc\"");
  EXPECT_EQ(NormalizeQuotes(L"  \"a\" \"b\"  "), L"\"a\"b\"");
  EXPECT_EQ(RemoveQuotes(L" \"CN=Test, O=\"\"X\"\"\" "), L"CN=Test, O=X");
  SYSTEMTIME t;
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 14;
  t.wMinute = 7;
  t.wSecond = 9;
  std::wstring text;
  ASSERT_TRUE(FormatLocalDateTime(t, text));
  EXPECT_EQ(text, L"3/5/2024 2:07:09 PM");
  tool::date_format::testing::SetLocaleFormats(L"dd.MM.yyyy", L"HH:mm:ss");
  ASSERT_TRUE(FormatLocalDateTime(t, text));
  EXPECT_EQ(text, L"05.03.2024 14:07:09");
  tool::date_format::testing::SetLocaleFormats(L"yyyy-MM-dd", L"");
  EXPECT_FALSE(FormatLocalDateTime(t, text));
  EXPECT_EQ(text, L"2024-03-05");  // keeps the date
}

TEST_F(UtilTest, TokensAndAccounts) {
  sec::Token token;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token), 0u);
  EXPECT_EQ(GetTokenUserSid(token), sec::ConvertSidToStringSid(sec::SidFromUid(geteuid())));
  EXPECT_FALSE(GetTokenGroups(token).empty());
  sec::Token no_query;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES, &no_query), 0u);
  EXPECT_TRUE(GetTokenGroups(no_query).empty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("200 Unable to get security groups: ", 0), 0u);
  EXPECT_THROW(GetTokenUserSid(no_query), error::win32exception);
  EXPECT_EQ(GetAccountNameBySid(L"S-1-5-18"), L"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(GetAccountNameBySid(L"S-1-1-0"), L"Everyone");
  try {
    GetAccountNameBySid(L"S-1-5-21-1-2-3-4");
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_NONE_MAPPED);
  }
  std::wstring sid = GetMainServiceSid();
  EXPECT_EQ(sid.rfind(L"S-1-5-80-", 0), 0u);
  EXPECT_EQ(std::count(sid.begin(), sid.end(), L'-'), 2 + 1 + 5);
}

TEST_F(UtilTest, ServiceImagePath) {
  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Program Files\\Velta"), 0u);
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\Program Files\\Velta\\velta.exe", "MZ", 2), 0u);
  AddService(L"velta", L"\"C:\\Program Files\\Velta\\velta.exe\" -service -x");
  EXPECT_EQ(GetServiceImagePath(L"Velta"), L"C:\\Program Files\\Velta\\velta.exe");
  AddService(L"gone", L"C:\\missing.exe /k");
  EXPECT_EQ(GetServiceImagePath(L"gone"), L"");
  AddService(L"blank", L"   ");
  EXPECT_EQ(GetServiceImagePath(L"blank"), L"");
  EXPECT_EQ(GetServiceImagePath(L"unknown"), L"");
  std::vector<std::string> expected_prefixes = {
      "500 GetServiceImagePath: Velta image path: C:\\Program Files\\Velta\\velta.exe",
      "300 GetServiceImagePath: gone cannot get attributes for path: C:\\missing.exe",
      "300 GetServiceImagePath: blank binary path is empty",
      "300 GetServiceImagePath: not found service 'unknown': ",
  };
  ASSERT_EQ(log_.size(), expected_prefixes.size());
  for (std::size_t i = 0; i < log_.size(); ++i)
    EXPECT_EQ(log_[i].rfind(expected_prefixes[i], 0), 0u) << log_[i];
}

TEST_F(UtilTest, Processes) {
  try {
    OpenProcessChecked(getpid(), 2);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 87u);
    EXPECT_EQ(e.line(), 107);
    EXPECT_NE(std::string(e.what()).find("requested access is not supported"), std::string::npos);
  }
  try {
    OpenProcessChecked(0x3FFFFFF0u, 1);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 125);
    EXPECT_NE(std::string(e.what()).find("cannot open process, PID = 1073741808"),
              std::string::npos);
  }
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto handle = OpenProcessChecked(static_cast<DWORD>(child), 1);
  EXPECT_EQ(GetProcessExitCode(handle), 259u);
  EXPECT_FALSE(IsProcessCritical(static_cast<DWORD>(child)));
  EXPECT_TRUE(IsProcessCritical(1));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(UtilTest, CertificateChains) {
  struct Case {
    const wchar_t* json;
    SignerNames expected;
  } cases[] = {
      {LR"({"certificateChains":[{"certificateChain":[{"subjectName":"\"CN=A\"","issuerName":"CN=B"},{"subjectName":"x"}]}]})",
       {L"\"CN=A\"", L"CN=B"}},
      {LR"({"certificateChains":[{"certificateChain":[{"issuerName":"CN=B"}]}]})", {L"", L"CN=B"}},
      {LR"({"certificateChains":[]})", {}},
      {LR"({"certificateChains":[{"certificateChain":{}}]})", {}},
      {LR"({"certificateChains":[{"certificateChain":[{"subjectName":5}]}]})", {}},
      {L"null", {}},
      {L"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCertificateChains(c.json), c.expected) << c.json;
}

TEST_F(UtilTest, AddressText) {
  struct Case {
    int family;
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {AF_INET, {192, 168, 0, 1}, "192.168.0.1"},
      {AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {AF_INET6, std::vector<std::uint8_t>(16, 0), "::"},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2}, "fe80::1:0:0:2"},
      {AF_INET6, {0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "1:0:1:1:1:1:1:1"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    ASSERT_NE(inet_ntop(c.family, c.bytes.data(), buffer, sizeof(buffer)), nullptr) << c.text;
    EXPECT_STREQ(buffer, c.text);
    std::uint8_t parsed[16] = {};
    ASSERT_EQ(inet_pton(c.family, c.text, parsed), 1) << c.text;
    EXPECT_EQ(std::vector<std::uint8_t>(parsed, parsed + c.bytes.size()), c.bytes) << c.text;
  }
  char small[4];
  std::uint8_t v4[4] = {192, 168, 0, 1};
  EXPECT_EQ(inet_ntop(AF_INET, v4, small, sizeof(small)), nullptr);
  EXPECT_EQ(inet_ntop(7, v4, small, sizeof(small)), nullptr);
  std::uint8_t out[16];
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "", " 1.2.3.4"}) {
    EXPECT_EQ(inet_pton(AF_INET, bad, out), 0) << bad;
  }
  for (const char* bad :
       {"1:2:3:4:5:6:7:8:9", "1::2::3", ":1:2", "1:2:3:4:5:6:7:", "12345::", "g::1"}) {
    EXPECT_EQ(inet_pton(AF_INET6, bad, out), 0) << bad;
  }
  EXPECT_EQ(inet_pton(7, "1.2.3.4", out), 0);
}

}  // namespace
}  // namespace VELTA::util

TEST(AutorunTexts, ValuesShowTheirFirstStringOrTheirBytesAndExecutablesOneLineEach) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::wstring expected;
  };
  const Case cases[] = {
      {1, {'a', 0, 'b', 0}, L"Type: 1 Value: \"ab\""},
      {2, {'%', 0, 'x', 0, 0, 0}, L"Type: 2 Value: \"%x\""},
      {7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, L"Type: 7 Value: \"a\""},
      {1, {'a'}, L"Type: 1 Value: \"\""},
      // Half a character at the end is no character.
      {1, {'a', 0, 'b'}, L"Type: 1 Value: \"a\""},
      {4, {0x01, 0xAB, 0x00, 0xFF}, L"Type: 4 Value: \"01 ab 00 ff \""},
      {3, {}, L"Type: 3 Value: \"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VELTA::BL::FormatRegistryValue(c.type, c.data), c.expected) << c.type;
  EXPECT_EQ(
      VELTA::BL::FormatAutorunExecutables({{L"C:\\a.exe", L"a.exe /x"}, {L"C:\\b b.dll", L""}}),
      L"Executable  0: IMG: \"C:\\a.exe\" CMD: \"a.exe /x\"\r\n"
      L"Executable  1: IMG: \"C:\\b b.dll\" CMD: \"\"\r\n");
  EXPECT_EQ(VELTA::BL::FormatAutorunExecutables({}), L"");
}
