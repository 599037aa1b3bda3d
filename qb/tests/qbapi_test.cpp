#include "qb/qbapi.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace VELTA::QB {
namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

class QbTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    BL::SetLogSink([this](int level, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    BL::SetLogSink(nullptr);
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }
  // The Win32 code and message a call raises (0 and "" when it does not).
  template <typename Call>
  static std::pair<DWORD, std::string> Raised(Call call) {
    try {
      call();
    } catch (const error::win32exception& e) {
      return {e.code(), e.what()};
    }
    return {0, ""};
  }
  std::vector<std::string> log_;
};

TEST_F(QbTest, BothPrivilegesAreEnabledInOneAdjustment) {
  sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
  EnableBackupRestorePrivileges();
  EXPECT_TRUE(log_.empty());
  sec::Token token;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &token), ERROR_SUCCESS);
  for (const wchar_t* name : {L"SeBackupPrivilege", L"SeRestorePrivilege"}) {
    sec::LUID luid;
    ASSERT_EQ(sec::LookupPrivilegeValue(name, &luid), ERROR_SUCCESS);
    EXPECT_TRUE(sec::PrivilegeEnabled(token, luid)) << name;
  }
}

TEST_F(QbTest, TokenWithoutThePrivilegesIsLoggedNotRaised) {
  sec::testing::SetCurrentProcessIdentity(sec::Identity{1000, 1000, {}, 1});
  EXPECT_NO_THROW(EnableBackupRestorePrivileges());
  EXPECT_EQ(log_, std::vector<std::string>{
                      "100 could not adjust backup/restore privileges: win32 error 0x514"});
}

TEST(QbPathTest, LongPathsTakeTheExtendedForm) {
  const std::wstring drive259 = L"C:\\" + std::wstring(256, L'a');
  const std::wstring drive260 = L"C:\\" + std::wstring(257, L'a');
  const std::wstring unc260 = L"\\\\srv\\" + std::wstring(254, L'b');
  const std::wstring plain260 = L"rel\\" + std::wstring(256, L'c');
  const std::wstring already = L"\\\\?\\C:\\" + std::wstring(260, L'd');
  struct Case {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {drive259, drive259},
      {drive260, L"\\\\?\\" + drive260},
      {unc260, L"\\\\?\\UNC\\" + unc260.substr(2)},
      {L"\\\\srv\\share\\f", L"\\\\srv\\share\\f"},
      {plain260, plain260},
      {already, already},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToExtendedPath(c.in), c.out) << c.in.size();
  }
}

TEST(QbScrambleTest, XorsByOffsetModuloEightAndUndoesItself) {
  std::vector<std::uint8_t> data(4096 + 13, 0);
  Scramble(data.data(), data.size());
  // Zero bytes show the key: eight non-zero bytes repeating.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NE(data[i], 0);
  for (std::size_t i = 8; i < data.size(); ++i) ASSERT_EQ(data[i], data[i % 8]) << i;
  Scramble(data.data(), data.size());
  EXPECT_EQ(data, std::vector<std::uint8_t>(data.size(), 0));
}

TEST_F(QbTest, ALinkedParentFolderIsRefusedWith123) {
  std::filesystem::create_directories(drive_c() / "real");
  std::filesystem::create_directory_symlink(drive_c() / "real", drive_c() / "link");
  const auto [code, message] = Raised([] { CheckNoReparsePoint(L"C:\\link\\sub\\f.txt"); });
  EXPECT_EQ(code, ERROR_INVALID_NAME);
  EXPECT_NE(message.find("cannot create file to restore: reparse point"), std::string::npos);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "200 could not restored to reparse point: 'C:\\link\\sub\\f.txt'"});
  EXPECT_EQ(Raised([] { CheckNoReparsePoint(L"C:\\real\\missing\\f.txt"); }).first, 0u);
}

TEST_F(QbTest, OpenForBackupRaisesForAMissingFile) {
  const auto [code, message] = Raised([] { OpenForBackup(L"C:\\none.txt"); });
  EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(message.find("cannot open file for backup"), std::string::npos);
}

TEST_F(QbTest, DiscardFileDeletesThePartlyWrittenFile) {
  HANDLE file = fs::CreateFileW(L"C:\\part.bin", fs::GENERIC_READ | fs::GENERIC_WRITE,
                                fs::FILE_SHARE_READ, nullptr, fs::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DiscardFile(file, L"C:\\part.bin");
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "part.bin"));
}

}  // namespace
}  // namespace VELTA::QB
