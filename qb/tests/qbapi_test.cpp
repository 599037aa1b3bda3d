#include "qb/qbapi.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/backup.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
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

// A source file with contents over several chunks, two named streams, an
// extended attribute and its own descriptor, copied into the store.
class QbCopyTest : public QbTest {
 protected:
  void SetUp() override {
    QbTest::SetUp();
    // The service: LocalSystem with the privileges it enables at start.
    sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
    EnableBackupRestorePrivileges();
    std::filesystem::create_directories(drive_c() / "src");
    std::filesystem::create_directories(drive_c() / "store");
    std::filesystem::create_directories(drive_c() / "out");
    contents_.resize(10000);
    for (std::size_t i = 0; i < contents_.size(); ++i)
      contents_[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    ASSERT_EQ(fs::WriteFileBytes(L"C:\\src\\a.txt", contents_.data(), contents_.size()),
              ERROR_SUCCESS);
    SetAttr("src/a.txt", "user.comment", "kept as is");
    SetAttr("src/a.txt", "user.velta.stream.Zone.Identifier", "[ZoneTransfer]\nZoneId=3");
    SetAttr("src/a.txt", "user.velta.stream.second", "second stream");
    sec::SecurityDescriptor descriptor;
    descriptor.owner = sec::EveryoneSid();
    descriptor.group = sec::LocalSystemSid();
    descriptor.dacl =
        std::vector<sec::Ace>{{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, sec::EveryoneSid()},
                              {sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::LocalSystemSid()}};
    const auto sd = sec::ToSelfRelative(descriptor);
    SetAttr("src/a.txt", sec::kSecurityAttribute, std::string(sd.begin(), sd.end()));
  }
  void TearDown() override {
    fs::backup_testing::Reset();
    QbTest::TearDown();
  }
  void SetAttr(const char* file, const std::string& key, const std::string& value) {
    ASSERT_EQ(::setxattr((drive_c() / file).c_str(), key.c_str(), value.data(), value.size(), 0),
              0);
  }
  // Every "user." attribute but the platform's attribute word: what
  // `getfattr -d -m user.` shows of streams, extended attributes and security.
  std::map<std::string, std::string> Dump(const char* file) {
    std::map<std::string, std::string> dump;
    const auto path = (drive_c() / file).string();
    char names[8192];
    const ssize_t size = ::listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size;) {
      const std::string name(names + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      if (name == "user.velta.attributes") continue;
      char value[8192];
      const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
      dump[name] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    return dump;
  }
  std::string Contents(const wchar_t* path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
    return std::string(bytes.begin(), bytes.end());
  }
  static std::string Scrambled(std::string text) {
    Scramble(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    return text;
  }
  // Copies the source in; the security stream comes back.
  std::vector<std::uint8_t> CopyIn(DWORD attributes) {
    std::vector<std::uint8_t> security;
    HANDLE source = OpenForBackup(L"C:\\src\\a.txt");
    BackupToStorage(source, L"C:\\store\\obj", security, attributes);
    platform::CloseHandle(source);
    return security;
  }
  void CopyOut(const std::vector<std::uint8_t>& security, DWORD attributes, bool encrypted,
               const wchar_t* destination = L"C:\\out\\a.txt",
               std::array<std::uint64_t, 3> times = {}) {
    HANDLE object = OpenForBackup(L"C:\\store\\obj");
    struct Close {
      HANDLE h;
      ~Close() { platform::CloseHandle(h); }
    } close{object};
    RestoreFromStorage(object, destination, security, attributes, encrypted, times[0], times[1],
                       times[2]);
  }
  std::string contents_;
  const DWORD attributes_ = fs::FILE_ATTRIBUTE_READONLY | fs::FILE_ATTRIBUTE_HIDDEN;
};

TEST_F(QbCopyTest, AFileGoesIntoTheStoreScrambledAndComesBackWhole) {
  const auto security = CopyIn(attributes_);
  // The security stream: its header, then the descriptor.
  ASSERT_GE(security.size(), 20u);
  EXPECT_EQ(security[0], fs::BACKUP_SECURITY_DATA);
  const auto source_dump = Dump("src/a.txt");
  EXPECT_EQ(std::string(security.begin() + 20, security.end()),
            source_dump.at(sec::kSecurityAttribute));

  // The object: hidden, data and streams scrambled, the attribute as it was,
  // no security of the source.
  EXPECT_NE(fs::GetFileAttributes(L"C:\\store\\obj") & fs::FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(Contents(L"C:\\store\\obj"), Scrambled(contents_));
  const auto object_dump = Dump("store/obj");
  EXPECT_EQ(object_dump.at("user.comment"), "kept as is");
  EXPECT_EQ(object_dump.at("user.velta.stream.second"), Scrambled("second stream"));
  EXPECT_EQ(object_dump.count(sec::kSecurityAttribute), 0u);

  const std::array<std::uint64_t, 3> times = {126256032001234567ull, 126596448007654321ull,
                                              126936864000000100ull};
  CopyOut(security, attributes_ | fs::FILE_ATTRIBUTE_COMPRESSED, false, L"C:\\out\\a.txt", times);
  auto restored_dump = Dump("out/a.txt");
  restored_dump.erase(fs::kCreationTimeAttribute);
  EXPECT_EQ(restored_dump, source_dump);
  EXPECT_EQ(fs::GetFileAttributes(L"C:\\out\\a.txt"), attributes_ | fs::FILE_ATTRIBUTE_COMPRESSED);
  fs::FileBasicInfo info;
  ASSERT_EQ(fs::GetFileAttributesEx(L"C:\\out\\a.txt", &info), ERROR_SUCCESS);
  EXPECT_EQ(info.creation_time, times[0]);
  EXPECT_EQ(info.last_access_time, times[1]);
  EXPECT_EQ(info.last_write_time, times[2]);
  // Read after the times: reading moves the access time.
  EXPECT_EQ(Contents(L"C:\\out\\a.txt"), contents_);
  EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);

  // Without times the file keeps the ones it has, and the log says so.
  CopyOut(security, 0, false, L"C:\\out\\b.txt");
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "300 file's times attributes for file: 'C:\\out\\b.txt' not set"),
            log_.end());
}

TEST_F(QbCopyTest, AnotherOwnerWithoutTheRestorePrivilegeFailsTheRestore) {
  const auto security = CopyIn(0);
  sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
  const auto [code, message] = Raised([&] { CopyOut(security, 0, false); });
  EXPECT_EQ(code, ERROR_INVALID_OWNER);
  EXPECT_NE(message.find("cannot write DACL"), std::string::npos);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "200 could not write DACL: win32 error 0x51b'C:\\out\\a.txt'"});
}

TEST_F(QbCopyTest, TheEncryptedFlagRestoresTheBytesAsStored) {
  const auto security = CopyIn(0);
  CopyOut(security, 0, true);
  EXPECT_EQ(Contents(L"C:\\out\\a.txt"), Scrambled(contents_));
  const auto dump = Dump("out/a.txt");
  EXPECT_EQ(dump.at("user.comment"), "kept as is");
  EXPECT_EQ(dump.at("user.velta.stream.second"), Scrambled("second stream"));
}

TEST_F(QbCopyTest, AnEmptySecurityStreamLeavesTheFolderDefaults) {
  CopyIn(0);
  CopyOut({}, 0, false);
  EXPECT_EQ(Contents(L"C:\\out\\a.txt"), contents_);
  EXPECT_EQ(Dump("out/a.txt").count(sec::kSecurityAttribute), 0u);
}

TEST_F(QbCopyTest, ADamagedDescriptorRestoresWithoutItAndSaysSo) {
  auto security = CopyIn(0);
  std::fill(security.begin() + 20, security.end(), 0xEE);
  CopyOut(security, 0, false);
  EXPECT_EQ(Contents(L"C:\\out\\a.txt"), contents_);
  EXPECT_EQ(Dump("out/a.txt").count(sec::kSecurityAttribute), 0u);
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "300 restored without its security descriptor: C:\\out\\a.txt"),
            log_.end());
}

TEST_F(QbCopyTest, AnEncryptedSourceGetsItsContentsOnceMoreByPlainReads) {
  const auto before = fs::file_handle_testing::ReadCount();
  CopyIn(fs::FILE_ATTRIBUTE_ENCRYPTED);
  // 10000 bytes in chunks of 4096.
  EXPECT_EQ(fs::file_handle_testing::ReadCount() - before, 3u);
  EXPECT_EQ(Contents(L"C:\\store\\obj"), Scrambled(contents_));
  // No file system here encrypts: the restore goes on and says so.
  CopyOut(CopyIn(fs::FILE_ATTRIBUTE_ENCRYPTED), fs::FILE_ATTRIBUTE_ENCRYPTED, false);
  EXPECT_EQ(Contents(L"C:\\out\\a.txt"), contents_);
  EXPECT_NE(std::find_if(log_.begin(), log_.end(),
                         [](const std::string& line) {
                           return line.starts_with("300 could not encrypt file: C:\\out\\a.txt");
                         }),
            log_.end());
}

TEST_F(QbCopyTest, DiskFullDuringTheDataDeletesThePartlyRestoredFile) {
  const auto security = CopyIn(0);
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\out\\a.txt", "old", 3), ERROR_SUCCESS);
  fs::backup_testing::FailNextWrite(L"C:\\out\\a.txt");
  const auto [code, message] = Raised([&] { CopyOut(security, 0, false); });
  EXPECT_EQ(code, ERROR_DISK_FULL);
  EXPECT_NE(message.find("cannot write data"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "out" / "a.txt"));
}

TEST_F(QbCopyTest, LinksOnTheWayAreRefusedBeforeAnythingIsCreated) {
  const auto security = CopyIn(0);
  std::filesystem::create_directories(drive_c() / "elsewhere");
  std::filesystem::create_directory_symlink(drive_c() / "elsewhere", drive_c() / "junction");
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\elsewhere\\target.txt", "keep", 4), ERROR_SUCCESS);
  std::filesystem::create_symlink(drive_c() / "elsewhere" / "target.txt",
                                  drive_c() / "out" / "link.txt");
  for (const wchar_t* destination : {L"C:\\junction\\a.txt", L"C:\\out\\link.txt"}) {
    const auto [code, message] = Raised([&] { CopyOut(security, 0, false, destination); });
    EXPECT_EQ(code, ERROR_INVALID_NAME);
    EXPECT_NE(message.find("cannot create file to restore: reparse point"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "elsewhere" / "a.txt"));
  EXPECT_EQ(Contents(L"C:\\elsewhere\\target.txt"), "keep");
}

TEST_F(QbCopyTest, ACutHeaderInTheObjectFailsAndLeavesNoFile) {
  const auto security = CopyIn(0);
  fs::backup_testing::FailNextRead(7, ERROR_READ_FAULT);
  const auto [code, message] = Raised([&] { CopyOut(security, 0, false); });
  EXPECT_EQ(code, ERROR_INVALID_DATA);
  EXPECT_NE(message.find("cannot read data"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "out" / "a.txt"));
}

// The attr tools and cmp see the restored file as the source: setfattr writes
// the source's stream and attribute, getfattr dumps both sides.
TEST_F(QbCopyTest, TheAttrToolsAndCmpSeeTheSourceAgain) {
  if (std::system("command -v setfattr >/dev/null && command -v getfattr >/dev/null") != 0)
    GTEST_SKIP() << "no attr tools";
  const std::string source = (drive_c() / "src" / "a.txt").string();
  ASSERT_EQ(
      std::system(("setfattr -n user.velta.stream.tool -v 0x00ff10 '" + source + "'").c_str()), 0);
  ASSERT_EQ(std::system(("setfattr -n user.origin -v peer '" + source + "'").c_str()), 0);
  CopyOut(CopyIn(0), 0, false);
  const std::string restored = (drive_c() / "out" / "a.txt").string();
  auto dump = [](const std::string& path) {
    // Hex values, no file name line, without the platform's attribute word.
    const std::string command = "getfattr -d -e hex -m '^user\\.' '" + path +
                                "' 2>/dev/null | grep -v -e '^# file' -e '^user.velta.attributes'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  };
  const std::string expected = dump(source);
  EXPECT_NE(expected.find("user.velta.stream.tool=0x00ff10"), std::string::npos) << expected;
  EXPECT_NE(expected.find("user.origin="), std::string::npos) << expected;
  EXPECT_EQ(dump(restored), expected);
  EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + restored + "'").c_str()), 0);
}

}  // namespace
}  // namespace VELTA::QB
