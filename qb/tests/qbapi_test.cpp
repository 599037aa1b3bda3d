#include "qb/qbapi.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/backup.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "qb/tests/stored_file_attributes.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace VELTA::QB {
namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

// A stream header as the format documents it: id, attributes, 64-bit size and
// name size, little-endian.
std::string HeaderBytes(DWORD id, std::uint64_t size, DWORD name_size) {
  std::string bytes(20, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<char>(name_size >> (8 * i));
  return bytes;
}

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

TEST_F(QbTest, AProcessTokenThatCannotBeOpenedIsLoggedNotRaised) {
  sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
  sec::testing::FailNextOpenProcessToken(ERROR_ACCESS_DENIED);
  EXPECT_NO_THROW(EnableBackupRestorePrivileges());
  // Without a token the adjustment fails too, and says so.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "100 could not retreive security token: win32 error 0x5",
                      "100 could not adjust backup/restore privileges: win32 error 0x6"}));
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
    testing::GiveStreamsAndSecurity(drive_c() / "src" / "a.txt");
  }
  void TearDown() override {
    sec::RevertToSelf();
    fs::backup_testing::Reset();
    QbTest::TearDown();
  }
  void SetAttr(const char* file, const std::string& key, const std::string& value) {
    testing::SetAttr(drive_c() / file, key, value);
  }
  std::map<std::string, std::string> Dump(const char* file) {
    return testing::DumpAttrs(drive_c() / file);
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
  // Every byte a backup read of the file yields, as the restore reads them.
  static std::string StreamBytes(const wchar_t* path) {
    HANDLE file = OpenForBackup(path);
    void* context = nullptr;
    std::string bytes;
    BYTE chunk[4096];
    DWORD got = 0;
    while (fs::BackupRead(file, chunk, sizeof chunk, &got, 0, true, &context) && got > 0)
      bytes.append(reinterpret_cast<const char*>(chunk), got);
    fs::BackupRead(file, nullptr, 0, nullptr, 1, true, &context);
    platform::CloseHandle(file);
    return bytes;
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

// Object files (and sources) that yield damaged stream bytes: each fails with
// a Win32 error before anything is read past a header or a buffer, and a
// restore leaves no partly written destination behind.
TEST_F(QbCopyTest, DamagedStreamsFailCleanlyAndLeaveNoDestination) {
  ASSERT_EQ(fs::WriteFileBytes(L"C:\\store\\obj", "x", 1), ERROR_SUCCESS);
  const std::string data = HeaderBytes(fs::BACKUP_DATA, 5, 0) + "hello";
  const std::string read_data = "200 could not read ata: win32 error 0xd";
  const std::string read_name = "200 could not read alternative data: win32 error 0xd";
  const struct {
    const char* what;
    std::string raw;
    DWORD header_read_fails_after;  // 0: the reads do not fail
    DWORD code;
    const char* message;
    std::string log;
  } cases[] = {
      {"cut header", data + HeaderBytes(fs::BACKUP_ALTERNATE_DATA, 3, 16).substr(0, 7), 0,
       ERROR_INVALID_DATA, "cannot read data", read_data},
      {"name size 600",
       data + HeaderBytes(fs::BACKUP_ALTERNATE_DATA, 3, 600) + std::string(600, 'n') + "abc", 0,
       ERROR_INVALID_DATA, "cannot read alternate data stream", read_name},
      {"odd name size", data + HeaderBytes(fs::BACKUP_ALTERNATE_DATA, 3, 7) + "nnnnnnnabc", 0,
       ERROR_INVALID_DATA, "cannot read alternate data stream", read_name},
      {"name on a data stream", data + HeaderBytes(fs::BACKUP_DATA, 1, 2) + "n.x", 0,
       ERROR_INVALID_DATA, "cannot read alternate data stream", read_name},
      {"unknown stream id", data + HeaderBytes(0x77, 4, 0) + "abcd", 0, ERROR_INVALID_DATA,
       "cannot read data", read_data},
      {"stream id 0", data + HeaderBytes(0, 4, 0) + "abcd", 0, ERROR_INVALID_DATA,
       "cannot read data", read_data},
      {"negative size", data + HeaderBytes(fs::BACKUP_DATA, ~0ull, 0), 0, ERROR_INVALID_DATA,
       "cannot read data", read_data},
      // More than one chunk is written before the object runs out.
      {"stream size past the end", HeaderBytes(fs::BACKUP_DATA, 10000, 0) + std::string(5000, 'x'),
       0, ERROR_HANDLE_EOF, "cannot read requested amount of data",
       "200 could not read requested size of data: win32 error 0x26'C:\\out\\a.txt'"},
      // A failed read after a whole header skips the stream by its size.
      {"skipped size past the end", HeaderBytes(fs::BACKUP_DATA, 9999, 0) + "xy", 20,
       fs::ERROR_SEEK, "cannot seek backup", "200 could not backup seek: win32 error 0x19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ASSERT_TRUE(fs::backup_testing::YieldRawStreams(L"C:\\store\\obj", c.raw));
    if (c.header_read_fails_after)
      fs::backup_testing::FailNextRead(c.header_read_fails_after, ERROR_READ_FAULT);
    auto [code, message] = Raised([&] { CopyOut({}, 0, false); });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(log_, std::vector<std::string>{c.log});
    EXPECT_FALSE(std::filesystem::exists(drive_c() / "out" / "a.txt"));

    // A source yielding the same bytes fails its copy into the store alike.
    ASSERT_TRUE(fs::backup_testing::YieldRawStreams(L"C:\\src\\a.txt", c.raw));
    if (c.header_read_fails_after)
      fs::backup_testing::FailNextRead(c.header_read_fails_after, ERROR_READ_FAULT);
    std::tie(code, message) = Raised([&] { CopyIn(0); });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// python3 walks the bytes of a backup read of the object file with a reader
// of its own, written from the stream header layout, and finds the streams,
// names and sizes ours does, ending exactly at the last byte.
TEST_F(QbCopyTest, Python3FindsTheSameStreamsInTheBackupBytes) {
  if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3";
  CopyIn(0);
  const std::string bytes = StreamBytes(L"C:\\store\\obj");
  const auto dump = host_root() / "object.streams";
  std::ofstream(dump, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string script =
      "import struct, sys\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "at = 0\n"
      "while at < len(b):\n"
      "    if len(b) - at < 20: sys.exit('cut header')\n"
      "    sid, attributes, size, name_size = struct.unpack_from('<IIqI', b, at)\n"
      "    at += 20\n"
      "    name = b[at:at + name_size].decode('utf-16-le')\n"
      "    at += name_size + size\n"
      "    print(sid, size, name)\n"
      "print('end' if at == len(b) else 'overrun')\n";
  std::ofstream(host_root() / "streams.py") << script;
  const auto out = host_root() / "streams.txt";
  ASSERT_EQ(std::system(("python3 '" + (host_root() / "streams.py").string() + "' '" +
                         dump.string() + "' > '" + out.string() + "'")
                            .c_str()),
            0);
  std::stringstream theirs;
  theirs << std::ifstream(out).rdbuf();

  std::string ours;
  std::vector<DWORD> ids;
  for (std::size_t at = 0; at + fs::kStreamHeaderSize <= bytes.size();) {
    fs::WIN32_STREAM_ID id;
    std::memcpy(&id, bytes.data() + at, fs::kStreamHeaderSize);
    std::string name;
    for (DWORD i = 0; i < id.dwStreamNameSize; i += 2)
      name += bytes[at + fs::kStreamHeaderSize + i];
    ours += std::to_string(id.dwStreamId) + " " + std::to_string(id.Size) + " " + name + "\n";
    ids.push_back(id.dwStreamId);
    at += fs::kStreamHeaderSize + id.dwStreamNameSize + static_cast<std::size_t>(id.Size);
  }
  EXPECT_EQ(theirs.str(), ours + "end\n");
  // The object's own security, the attribute, the data, the two named streams.
  EXPECT_EQ(ids, (std::vector<DWORD>{fs::BACKUP_SECURITY_DATA, fs::BACKUP_EA_DATA, fs::BACKUP_DATA,
                                     fs::BACKUP_ALTERNATE_DATA, fs::BACKUP_ALTERNATE_DATA}));
  for (const char* line :
       {"\n1 10000 \n", "\n4 23 :Zone.Identifier:$DATA\n", "\n4 13 :second:$DATA\n"})
    EXPECT_NE(theirs.str().find(line), std::string::npos) << line << theirs.str();
}

// The copy into the store creates and writes the object file as the service
// even while the calling thread impersonates, and gives the thread its token
// back on every way out; the restore acts as the caller.
TEST_F(QbCopyTest, TheCopyInActsAsTheServiceAndGivesTheThreadItsTokenBack) {
  constexpr std::uint32_t kNobody = 65534;
  HANDLE source = OpenForBackup(L"C:\\src\\a.txt");
  auto thread_uid = [] {
    sec::Token token;
    sec::Identity identity;
    if (sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token) != ERROR_SUCCESS ||
        sec::GetTokenIdentity(token, &identity) != ERROR_SUCCESS)
      return ~0u;
    return identity.uid;
  };
  ASSERT_EQ(
      sec::ImpersonateLoggedOnUser(sec::TokenFromIdentity(sec::Identity{kNobody, kNobody, {}, 0})),
      ERROR_SUCCESS);
  // The thread's own token may not write into the store.
  EXPECT_EQ(fs::CreateFileW(L"C:\\store\\mine", fs::GENERIC_WRITE, 0, nullptr, fs::CREATE_ALWAYS, 0,
                            nullptr),
            INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> security;
  EXPECT_EQ(Raised([&] { BackupToStorage(source, L"C:\\store\\obj", security, 0); }).first, 0u);
  EXPECT_EQ(thread_uid(), kNobody);
  struct stat st {};
  ASSERT_EQ(::stat((drive_c() / "store" / "obj").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(contents_.size()));

  // A write failing while the service acts: the token comes back all the same.
  fs::backup_testing::FailNextWrite(L"C:\\store\\obj");
  const auto [code, message] =
      Raised([&] { BackupToStorage(source, L"C:\\store\\obj", security, 0); });
  EXPECT_EQ(code, ERROR_DISK_FULL);
  EXPECT_NE(message.find("cannot write data"), std::string::npos);
  EXPECT_EQ(thread_uid(), kNobody);
  platform::CloseHandle(source);

  ASSERT_EQ(sec::RevertToSelf(), ERROR_SUCCESS);
  HANDLE object = OpenForBackup(L"C:\\store\\obj");
  ASSERT_EQ(
      sec::ImpersonateLoggedOnUser(sec::TokenFromIdentity(sec::Identity{kNobody, kNobody, {}, 0})),
      ERROR_SUCCESS);
  // The host refuses the account even the path (3), as it would the file (5).
  const auto restore =
      Raised([&] { RestoreFromStorage(object, L"C:\\out\\a.txt", security, 0, false, 0, 0, 0); });
  EXPECT_NE(restore.first, 0u);
  EXPECT_NE(restore.second.find("cannot create file to restore"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "out" / "a.txt"));
  EXPECT_EQ(thread_uid(), kNobody);
  platform::CloseHandle(object);
}

}  // namespace
}  // namespace VELTA::QB
