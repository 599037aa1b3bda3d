#include "platform/fs/backup.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/token.h"

namespace platform::fs {
namespace {

namespace sec = platform::security;

struct Stream {
  DWORD id = 0;
  std::u16string name;
  std::string data;
};

// The header layout as the format documents it, little-endian.
std::string HeaderBytes(DWORD id, std::uint64_t size, const std::u16string& name) {
  std::string bytes(20, '\0');
  const auto name_size = static_cast<DWORD>(name.size() * 2);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<char>(name_size >> (8 * i));
  for (char16_t c : name) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class BackupTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // LocalSystem with its privileges present but not enabled.
    sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
  }
  void TearDown() override {
    backup_testing::Reset();
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }
  static void EnableRestorePrivilege() {
    sec::Token token;
    ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token),
              ERROR_SUCCESS);
    sec::LUID luid;
    ASSERT_EQ(sec::LookupPrivilegeValue(L"SeRestorePrivilege", &luid), ERROR_SUCCESS);
    bool not_all = false;
    ASSERT_EQ(sec::AdjustTokenPrivileges(token, {{luid, sec::SE_PRIVILEGE_ENABLED}}, &not_all),
              ERROR_SUCCESS);
  }
  void SetAttr(const char* file, const std::string& key, const std::string& value) {
    ASSERT_EQ(::setxattr((drive_c() / file).c_str(), key.c_str(), value.data(), value.size(), 0),
              0);
  }
  std::string GetAttr(const char* file, const std::string& key) {
    char value[4096];
    const ssize_t got = ::getxattr((drive_c() / file).c_str(), key.c_str(), value, sizeof value);
    return got < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(got));
  }
  static HANDLE Open(const wchar_t* path, DWORD access, DWORD disposition) {
    return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  // Every stream as a caller reads them: header, name, then the data in chunks.
  static std::vector<Stream> ReadStreams(HANDLE file, bool security, std::string* raw) {
    std::vector<Stream> streams;
    void* context = nullptr;
    for (;;) {
      BYTE header[20];
      DWORD got = 0;
      EXPECT_TRUE(BackupRead(file, header, 20, &got, 0, security, &context));
      if (got == 0) break;
      EXPECT_EQ(got, 20u);
      WIN32_STREAM_ID id;
      std::memcpy(&id, header, 20);
      raw->append(reinterpret_cast<char*>(header), 20);
      Stream s{id.dwStreamId, {}, {}};
      std::string name(id.dwStreamNameSize, '\0');
      if (!name.empty()) {
        EXPECT_TRUE(BackupRead(file, reinterpret_cast<BYTE*>(name.data()), id.dwStreamNameSize,
                               &got, 0, security, &context));
        raw->append(name);
        for (std::size_t i = 0; i + 1 < name.size(); i += 2)
          s.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(name[i]) |
                                                 (static_cast<unsigned char>(name[i + 1]) << 8)));
      }
      while (s.data.size() < static_cast<std::uint64_t>(id.Size)) {
        BYTE chunk[7];  // odd chunks cross every boundary inside a stream
        EXPECT_TRUE(BackupRead(file, chunk, sizeof chunk, &got, 0, security, &context));
        EXPECT_GT(got, 0u);
        if (got == 0) break;
        s.data.append(reinterpret_cast<char*>(chunk), got);
      }
      raw->append(s.data);
      streams.push_back(std::move(s));
    }
    EXPECT_TRUE(BackupRead(file, nullptr, 0, nullptr, 1, security, &context));
    EXPECT_EQ(context, nullptr);
    return streams;
  }
  // BackupWrite of raw bytes in one call; the error (0 on success).
  static DWORD WriteRaw(HANDLE file, const std::string& raw, bool security = true) {
    void* context = nullptr;
    DWORD written = 0;
    const BOOL ok = BackupWrite(file, reinterpret_cast<const BYTE*>(raw.data()),
                                static_cast<DWORD>(raw.size()), &written, 0, security, &context);
    const DWORD code = ok ? 0 : GetLastError();
    BackupWrite(file, nullptr, 0, nullptr, 1, security, &context);
    return code;
  }
};

TEST_F(BackupTest, StreamsComeInOrderAndRebuildTheFile) {
  ASSERT_EQ(WriteFileBytes(L"C:\\src.txt", "hello, world", 12), ERROR_SUCCESS);
  SetAttr("src.txt", "user.comment", "note");
  SetAttr("src.txt", "user.velta.stream.zone", "ZoneId=3");
  SetAttr("src.txt", "user.velta.stream.two", "second");
  sec::SecurityDescriptor descriptor;
  descriptor.owner = sec::EveryoneSid();
  descriptor.group = sec::EveryoneSid();
  descriptor.dacl =
      std::vector<sec::Ace>{{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::EveryoneSid()}};
  const auto sd = sec::ToSelfRelative(descriptor);
  SetAttr("src.txt", sec::kSecurityAttribute, std::string(sd.begin(), sd.end()));

  HANDLE src = Open(L"C:\\src.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(src, INVALID_HANDLE_VALUE);
  std::string raw;
  const auto streams = ReadStreams(src, true, &raw);
  CloseHandle(src);
  ASSERT_EQ(streams.size(), 5u);
  EXPECT_EQ(streams[0].id, BACKUP_SECURITY_DATA);
  EXPECT_EQ(streams[0].data, std::string(sd.begin(), sd.end()));
  EXPECT_EQ(streams[1].id, BACKUP_EA_DATA);
  EXPECT_NE(streams[1].data.find("comment"), std::string::npos);
  EXPECT_EQ(streams[1].data.find("velta."), std::string::npos);
  EXPECT_EQ(streams[2].id, BACKUP_DATA);
  EXPECT_EQ(streams[2].data, "hello, world");
  EXPECT_EQ(raw.find(HeaderBytes(BACKUP_DATA, 12, u"") + "hello, world"),
            20 + sd.size() + 20 + streams[1].data.size());
  std::vector<std::u16string> names = {streams[3].name, streams[4].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u":two:$DATA", u":zone:$DATA"}));
  EXPECT_NE(raw.find(HeaderBytes(BACKUP_ALTERNATE_DATA, 8, u":zone:$DATA") + "ZoneId=3"),
            std::string::npos);

  HANDLE dst = Open(L"C:\\dst.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(dst, INVALID_HANDLE_VALUE);
  // Another owner than the caller needs the restore privilege enabled.
  EXPECT_EQ(WriteRaw(dst, raw), ERROR_INVALID_OWNER);
  EXPECT_EQ(GetAttr("dst.txt", sec::kSecurityAttribute), "<none>");
  EnableRestorePrivilege();
  EXPECT_EQ(WriteRaw(dst, raw), 0u);
  CloseHandle(dst);
  std::vector<std::uint8_t> contents;
  ASSERT_EQ(ReadFileBytes(L"C:\\dst.txt", &contents), ERROR_SUCCESS);
  EXPECT_EQ(std::string(contents.begin(), contents.end()), "hello, world");
  for (const char* key :
       {"user.comment", "user.velta.stream.zone", "user.velta.stream.two", sec::kSecurityAttribute})
    EXPECT_EQ(GetAttr("dst.txt", key), GetAttr("src.txt", key)) << key;
}

TEST_F(BackupTest, WithoutSecurityNoSecurityStreamIsReadOrWritten) {
  ASSERT_EQ(WriteFileBytes(L"C:\\a.txt", "x", 1), ERROR_SUCCESS);
  HANDLE file = Open(L"C:\\a.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  std::string raw;
  const auto streams = ReadStreams(file, false, &raw);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, BACKUP_DATA);
  // A security stream handed to a write without security processing is skipped.
  const auto sd = sec::ToSelfRelative(sec::HostFileDescriptor(0, 0, 0600));
  EXPECT_EQ(WriteRaw(file,
                     HeaderBytes(BACKUP_SECURITY_DATA, sd.size(), u"") +
                         std::string(sd.begin(), sd.end()),
                     false),
            0u);
  CloseHandle(file);
  EXPECT_EQ(GetAttr("a.txt", sec::kSecurityAttribute), "<none>");
}

TEST_F(BackupTest, SeekStaysInsideTheCurrentStream) {
  ASSERT_EQ(WriteFileBytes(L"C:\\s.txt", "0123456789", 10), ERROR_SUCCESS);
  SetAttr("s.txt", "user.velta.stream.n", "abc");
  HANDLE file = Open(L"C:\\s.txt", GENERIC_READ, OPEN_EXISTING);
  void* context = nullptr;
  BYTE header[20];
  DWORD got = 0;
  ASSERT_TRUE(BackupRead(file, header, 20, &got, 0, 0, &context));
  DWORD low = 0, high = 0;
  EXPECT_TRUE(BackupSeek(file, 4, 0, &low, &high, &context));
  EXPECT_EQ(low, 4u);
  EXPECT_FALSE(BackupSeek(file, 100, 0, &low, &high, &context));
  EXPECT_EQ(GetLastError(), ERROR_SEEK);
  EXPECT_EQ(low, 6u);
  ASSERT_TRUE(BackupRead(file, header, 20, &got, 0, 0, &context));
  EXPECT_EQ(header[0], BACKUP_ALTERNATE_DATA);
  BackupRead(file, nullptr, 0, nullptr, 1, 0, &context);
  CloseHandle(file);
}

TEST_F(BackupTest, TestControlFailsAReadAfterSomeBytesAndAWriteWithDiskFull) {
  ASSERT_EQ(WriteFileBytes(L"C:\\r.txt", "data", 4), ERROR_SUCCESS);
  HANDLE file = Open(L"C:\\r.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  backup_testing::FailNextRead(7, ERROR_READ_FAULT);
  void* context = nullptr;
  BYTE header[20];
  DWORD got = 0;
  EXPECT_FALSE(BackupRead(file, header, 20, &got, 0, 0, &context));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_EQ(got, 7u);
  BackupRead(file, nullptr, 0, nullptr, 1, 0, &context);

  backup_testing::FailNextWrite(L"C:\\r.txt");
  EXPECT_EQ(WriteRaw(file, HeaderBytes(BACKUP_DATA, 4, u"") + "DATA"), ERROR_DISK_FULL);
  EXPECT_EQ(WriteRaw(file, HeaderBytes(BACKUP_DATA, 4, u"") + "DATA"), 0u);
  CloseHandle(file);
}

// What a damaged file yields: reads stop at each stream's end as its header
// gives it, and whatever the bytes cut short (here the last stream's data, or
// a header) ends where they end.
TEST_F(BackupTest, RawStreamsOfTheTestControlAreReadAsTheirHeadersCutThem) {
  ASSERT_EQ(WriteFileBytes(L"C:\\raw.txt", "own", 3), ERROR_SUCCESS);
  EXPECT_FALSE(backup_testing::YieldRawStreams(L"C:\\missing.txt", "x"));
  const std::string raw = HeaderBytes(BACKUP_DATA, 4, u"") + "DATA" +
                          HeaderBytes(BACKUP_ALTERNATE_DATA, 10, u":n:$DATA") + "abc";
  const std::string cut_header("\x01\x00\x00", 3);
  const struct {
    std::string raw;
    std::vector<std::size_t> asks;
    std::vector<std::string> reads;
  } cases[] = {
      {raw, {20, 100, 36, 100, 20}, {raw.substr(0, 20), "DATA", raw.substr(24, 36), "abc", ""}},
      {cut_header, {20, 20}, {cut_header, ""}},
  };
  HANDLE file = Open(L"C:\\raw.txt", GENERIC_READ, OPEN_EXISTING);
  for (const auto& c : cases) {
    ASSERT_TRUE(backup_testing::YieldRawStreams(L"C:\\raw.txt", c.raw));
    void* context = nullptr;
    std::vector<std::string> reads;
    for (std::size_t ask : c.asks) {
      std::string buffer(ask, '\0');
      DWORD got = 0;
      EXPECT_TRUE(BackupRead(file, reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(ask),
                             &got, 0, 0, &context));
      reads.push_back(buffer.substr(0, got));
    }
    BackupRead(file, nullptr, 0, nullptr, 1, 0, &context);
    EXPECT_EQ(reads, c.reads);
  }
  // Armed once: the next sequence reads the file's own streams.
  std::string own;
  const auto streams = ReadStreams(file, false, &own);
  CloseHandle(file);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].data, "own");
}

TEST_F(BackupTest, DamagedStreamsAreRefused) {
  ASSERT_EQ(WriteFileBytes(L"C:\\d.txt", "", 0), ERROR_SUCCESS);
  std::string bad_ea = HeaderBytes(BACKUP_EA_DATA, 12, u"");
  bad_ea += std::string("\0\0\0\0\0\x04\x40\x00", 8) + "abcd";  // value runs past the list
  std::string own_ea = HeaderBytes(BACKUP_EA_DATA, 16, u"");
  own_ea += std::string("\0\0\0\0\0\x06\x00\x00", 8) + std::string("velta.\0\0", 8);
  const struct {
    const char* what;
    std::string raw;
    DWORD code;
  } cases[] = {
      {"name size 600", HeaderBytes(BACKUP_ALTERNATE_DATA, 1, std::u16string(300, u'n')),
       ERROR_INVALID_DATA},
      {"odd name size", HeaderBytes(BACKUP_ALTERNATE_DATA, 0, u"").replace(16, 1, "\x03"),
       ERROR_INVALID_DATA},
      {"negative size", HeaderBytes(BACKUP_DATA, ~0ull, u""), ERROR_INVALID_DATA},
      {"stream name without form", HeaderBytes(BACKUP_ALTERNATE_DATA, 0, u"bare"),
       ERROR_INVALID_DATA},
      {"attribute list overrun", bad_ea, ERROR_INVALID_DATA},
      {"platform attribute", own_ea, ERROR_INVALID_DATA},
      {"descriptor", HeaderBytes(BACKUP_SECURITY_DATA, 4, u"") + "junk",
       ERROR_INVALID_SECURITY_DESCR},
  };
  HANDLE file = Open(L"C:\\d.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  for (const auto& c : cases) EXPECT_EQ(WriteRaw(file, c.raw), c.code) << c.what;
  CloseHandle(file);
  EXPECT_EQ(GetAttr("d.txt", "user.velta."), "<none>");
}

TEST_F(BackupTest, ValidDataLengthAnswersAsThePrivilegeAllows) {
  ASSERT_EQ(WriteFileBytes(L"C:\\v.txt", "1234", 4), ERROR_SUCCESS);
  HANDLE file = Open(L"C:\\v.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(SetFileValidData(file, 0));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  sec::Token token;
  ASSERT_EQ(sec::OpenCurrentProcessToken(sec::TOKEN_ADJUST_PRIVILEGES | sec::TOKEN_QUERY, &token),
            ERROR_SUCCESS);
  sec::LUID luid;
  ASSERT_EQ(sec::LookupPrivilegeValue(L"SeManageVolumePrivilege", &luid), ERROR_SUCCESS);
  bool not_all = false;
  ASSERT_EQ(sec::AdjustTokenPrivileges(token, {{luid, sec::SE_PRIVILEGE_ENABLED}}, &not_all),
            ERROR_SUCCESS);
  EXPECT_TRUE(SetFileValidData(file, 4));
  EXPECT_FALSE(SetFileValidData(file, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);
}

}  // namespace
}  // namespace platform::fs
