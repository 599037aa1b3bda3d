/*
 * Exercises named streams, opened as file:name or file:name:$DATA, along with pipe opens and
 * extended attributes set by handle. A stream is written, moved through or cut by way of File or a
 * handle, and the outcome is often compared with the host extended attribute that holds its bytes,
 * which a helper reads without going through the file layer. Inner blocks close one open before
 * the next step looks at what it left behind. The last test builds and parses raw attribute lists,
 * so it relies on byte offsets rather than on File.
 */
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/nt_file.h"

namespace platform::fs {
namespace {

// The two helpers look at a stream from opposite sides: Attribute asks the host directly, ReadAll
// goes through an open File. A test that uses both shows that the stored form and the visible form
// agree.
class StreamTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The two bytes of the unnamed data differ from the stream contents used below, so a read or
    // size that lands on the file instead of its stream shows up at once.
    ASSERT_EQ(WriteFileBytes(L"C:\\f.exe", "MZ", 2), ERROR_SUCCESS);
  }
  // The host attribute a stream lives in; nullopt when absent.
  std::optional<std::string> Attribute(const std::string& file, const std::string& name) {
    const auto path = (drive_c() / file).string();
    // The host compares attribute names byte for byte, so `name` needs the spelling used when the
    // stream was created: one made as Zone.Identifier is not found here as zone.identifier.
    const std::string key = "user.velta.stream." + name;
    // getxattr fails when the value is longer than the buffer, and a failure of whatever kind
    // becomes nullopt below. A stream over 8192 bytes would therefore look absent, so tests that
    // use this helper must keep their streams shorter.
    char value[8192];
    const ssize_t got = ::getxattr(path.c_str(), key.c_str(), value, sizeof value);
    if (got < 0) return std::nullopt;
    // Built from the returned length, which keeps NUL bytes inside the value and makes an empty
    // stream "" rather than nullopt.
    return std::string(value, static_cast<std::size_t>(got));
  }
  static std::string ReadAll(File& file) {
    // Makes a single Read from the current position, not from the start, and leaves the position
    // after what it read. Content beyond 16384 bytes would be cut off.
    std::string text(16384, '\0');
    std::size_t read = 0;
    EXPECT_EQ(file.Read(text.data(), text.size(), &read), ERROR_SUCCESS);
    text.resize(read);
    return text;
  }
};

TEST_F(StreamTest, APipeOpensWithoutWaitingAndNamesItsType) {
  // The pipe is made straight on the host, under the folder that C: maps to, and then opened by
  // its Windows path.
  ASSERT_EQ(::mkfifo((drive_c() / "fifo").c_str(), 0644), 0);
  // No writer exists: a blocking open would never return.
  HANDLE pipe = CreateFileW(L"C:\\fifo", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(pipe), FILE_TYPE_PIPE);
  CloseHandle(pipe);
  HANDLE file = CreateFileW(L"C:\\f.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  CloseHandle(file);
  // A null handle is answered with a type of its own instead of being taken for a disk file.
  EXPECT_EQ(GetFileType(nullptr), FILE_TYPE_UNKNOWN);
}

TEST_F(StreamTest, AStreamLivesBesideTheFilesOwnData) {
  DWORD error = 0;
  {
    File zone = File::Open(L"C:\\f.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL,
                           CREATE_ALWAYS, 0, &error);
    ASSERT_TRUE(zone) << error;
    EXPECT_TRUE(zone.is_stream());
    EXPECT_TRUE(zone.created());
    // The count is 14 bytes for the bracketed heading, 8 for ZoneId=3 and 2 for each of the two
    // line ends: 26, the size expected again further down.
    EXPECT_EQ(zone.Write("[ZoneTransfer]\r\nZoneId=3\r\n", 26), ERROR_SUCCESS);
  }
  EXPECT_EQ(Attribute("f.exe", "Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  std::vector<std::uint8_t> data;
  // Reading the plain path must still give the two original bytes, which shows that the
  // CREATE_ALWAYS above replaced the stream and not the file.
  ASSERT_EQ(ReadFileBytes(L"C:\\f.exe", &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{'M', 'Z'}));
  // Names compare without regard to case; the type may be spelled out.
  File again = File::Open(L"c:\\F.EXE:zone.identifier:$data", GENERIC_READ, FILE_SHARE_ALL,
                          OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(again) << error;
  std::uint64_t size = 0;
  EXPECT_EQ(again.Size(&size), ERROR_SUCCESS);
  // The size belongs to the stream that was opened; the file's own data would give 2.
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(ReadAll(again), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // The unnamed stream is the file itself.
  File itself = File::Open(L"C:\\f.exe::$DATA", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0);
  ASSERT_TRUE(itself);
  EXPECT_FALSE(itself.is_stream());
  EXPECT_EQ(ReadAll(itself), "MZ");
}

TEST_F(StreamTest, DispositionsApplyToTheStream) {
  DWORD error = 0;
  // The file is there but the stream is not, and OPEN_EXISTING reports that with the same code as
  // a missing file. The next open shows the missing file, which must not be created by the failed
  // attempt.
  EXPECT_FALSE(File::Open(L"C:\\f.exe:s", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(
      File::Open(L"C:\\missing.exe:s", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(PathExists(L"C:\\missing.exe"));
  {
    // Creating a stream of a missing file creates the file, empty.
    File s = File::Open(L"C:\\new.txt:s", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s.Write("abcdef", 6), ERROR_SUCCESS);
  }
  std::vector<std::uint8_t> data;
  EXPECT_EQ(ReadFileBytes(L"C:\\new.txt", &data), ERROR_SUCCESS);
  EXPECT_TRUE(data.empty());
  // The stream was created as "s"; asking for "S" finds the same one, so CREATE_NEW has to refuse.
  EXPECT_FALSE(File::Open(L"C:\\new.txt:S", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0, &error));
  EXPECT_EQ(error, ERROR_FILE_EXISTS);
  {
    File s = File::Open(L"C:\\new.txt:s", GENERIC_READ, FILE_SHARE_ALL, OPEN_ALWAYS, 0, &error);
    ASSERT_TRUE(s);
    // A successful open can still set the last error: OPEN_ALWAYS and CREATE_ALWAYS use it to say
    // that the stream was there already. It has to be read before another call changes it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadAll(s), "abcdef");
  }
  EXPECT_FALSE(
      File::Open(L"C:\\new.txt:s", GENERIC_READ, FILE_SHARE_ALL, TRUNCATE_EXISTING, 0, &error));
  // TRUNCATE_EXISTING needs GENERIC_WRITE. The refusal comes before the stream is touched; the
  // same open with write access succeeds next.
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  {
    File s = File::Open(L"C:\\new.txt:s", GENERIC_WRITE, FILE_SHARE_ALL, TRUNCATE_EXISTING, 0);
    ASSERT_TRUE(s);
  }
  // Truncation leaves a stream that exists and is empty, which the helper gives as "" and not as
  // nullopt.
  EXPECT_EQ(Attribute("new.txt", "s"), "");
  {
    File s = File::Open(L"C:\\new.txt:s", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_ALWAYS, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // created() stays false although CREATE_ALWAYS emptied the stream, because the stream existed
    // before the open.
    EXPECT_FALSE(s.created());
  }
  // A failed stream open leaves no file it would have created.
  EXPECT_FALSE(File::Open(L"C:\\other.txt:s:$BITMAP", GENERIC_WRITE, FILE_SHARE_ALL, OPEN_ALWAYS, 0,
                          &error));
  EXPECT_EQ(error, ERROR_INVALID_NAME);
  EXPECT_FALSE(PathExists(L"C:\\other.txt"));
}

TEST_F(StreamTest, PositionsSizesAndEnds) {
  File s =
      File::Open(L"C:\\f.exe:data", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Write("0123456789", 10), ERROR_SUCCESS);
  std::uint64_t position = 0;
  // Ten bytes less four puts the position at 6, so the read that follows returns the last four
  // digits and stops at 10.
  EXPECT_EQ(s.Seek(-4, FILE_END, &position), ERROR_SUCCESS);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(ReadAll(s), "6789");
  // The position is now 10, and 10 - 11 would be -1. That is refused with its own code instead of
  // being clamped to the start.
  EXPECT_EQ(s.Seek(-11, FILE_CURRENT), ERROR_NEGATIVE_SEEK);
  char two[2] = {};
  // Starts at a value that no two-byte read can give, so a ReadAt that left the count unset would
  // be noticed.
  std::size_t read = 9;
  EXPECT_EQ(s.ReadAt(3, two, 2, &read), ERROR_SUCCESS);
  EXPECT_EQ(std::string(two, read), "34");
  // Offset 10 is exactly the end. Reading there succeeds with a count of zero; it is not an error.
  EXPECT_EQ(s.ReadAt(10, two, 2, &read), ERROR_SUCCESS);
  EXPECT_EQ(read, 0u);
  // Past the end the gap reads as zeros.
  EXPECT_EQ(s.Seek(12, FILE_BEGIN), ERROR_SUCCESS);
  EXPECT_EQ(s.Write("x", 1), ERROR_SUCCESS);
  // Ten digits, two zeros for the gap at 10 and 11, and the x at 12 make 13 bytes. The length is
  // passed explicitly because the NULs would otherwise end the string early. The File is still
  // open, so writes reach the host attribute without waiting for the close.
  EXPECT_EQ(Attribute("f.exe", "data"), std::string("0123456789\0\0x", 13));
  EXPECT_EQ(s.Seek(5, FILE_BEGIN), ERROR_SUCCESS);
  // Cuts at the current position, 5, so the digits 0 to 4 remain.
  EXPECT_EQ(s.SetEndOfFile(), ERROR_SUCCESS);
  EXPECT_EQ(Attribute("f.exe", "data"), "01234");
}

TEST_F(StreamTest, StreamNamesWindowsRefuses) {
  // In order: a type other than $DATA, a colon too many, a type left empty after its colon, and a
  // stream with no file name in front of it. OPEN_ALWAYS would create whatever was merely absent,
  // so the failures come from the names themselves.
  for (const wchar_t* path :
       {L"C:\\f.exe:s:$INDEX_ALLOCATION", L"C:\\f.exe:a:b:$DATA", L"C:\\f.exe:s:", L"C:\\:s"}) {
    DWORD error = 0;
    EXPECT_FALSE(File::Open(path, GENERIC_READ, FILE_SHARE_ALL, OPEN_ALWAYS, 0, &error)) << path;
    EXPECT_EQ(error, ERROR_INVALID_NAME) << path;
  }
  // Windows allows 255 characters; the host's attribute names hold 255 bytes
  // with the 18-byte prefix.
  for (std::size_t length : {256u, 238u}) {
    const std::wstring path = L"C:\\f.exe:" + std::wstring(length, L'n');
    DWORD error = 0;
    EXPECT_FALSE(File::Open(path, GENERIC_WRITE, FILE_SHARE_ALL, OPEN_ALWAYS, 0, &error)) << length;
    EXPECT_EQ(error, ERROR_INVALID_NAME) << length;
  }
  DWORD error = 0;
  EXPECT_TRUE(File::Open(L"C:\\f.exe:" + std::wstring(237, L'n'), GENERIC_WRITE, FILE_SHARE_ALL,
                         OPEN_ALWAYS, 0, &error))
      << error;
}

TEST_F(StreamTest, FoldersCarryStreamsToo) {
  ASSERT_EQ(CreateDirectories(L"C:\\dir"), ERROR_SUCCESS);
  {
    File s = File::Open(L"C:\\dir:tag", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
    ASSERT_TRUE(s);
    // The open describes the stream, which holds bytes like a file, even though its owner is a
    // folder. No special flag is needed for such an open.
    EXPECT_FALSE(s.is_directory());
    EXPECT_EQ(s.Write("t", 1), ERROR_SUCCESS);
  }
  File s = File::Open(L"C:\\dir:tag", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(s), "t");
}

TEST_F(StreamTest, AStreamTheHostCannotHoldIsRefusedAndKeepsItsBytes) {
  File s = File::Open(L"C:\\f.exe:big", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Write("kept", 4), ERROR_SUCCESS);
  // One byte more than 64 KiB, the largest value Linux accepts for an extended attribute.
  const std::string too_large(64 * 1024 + 1, 'x');
  EXPECT_EQ(s.Write(too_large.data(), too_large.size()), ERROR_DISK_FULL);
  // The refused write leaves the earlier value whole: nothing is stored in part and nothing is
  // cleared.
  EXPECT_EQ(Attribute("f.exe", "big"), "kept");
}

TEST_F(StreamTest, ReadOnlyFilesAndDeleteOnClose) {
  ASSERT_EQ(WriteFileBytes(L"C:\\ro.exe", "MZ", 2), ERROR_SUCCESS);
  {
    // The stream has to exist before the file becomes read-only, because afterwards an open for
    // writing is refused.
    File s = File::Open(L"C:\\ro.exe:s", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
    ASSERT_TRUE(s);
  }
  ASSERT_EQ(SetFileAttributes(L"C:\\ro.exe", FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  DWORD error = 0;
  // The file's read-only attribute covers its streams as well: writing is denied while reading,
  // tried next, still works.
  EXPECT_FALSE(
      File::Open(L"C:\\ro.exe:s", GENERIC_WRITE, FILE_SHARE_ALL, OPEN_EXISTING, 0, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(File::Open(L"C:\\ro.exe:s", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0));
  ASSERT_EQ(SetFileAttributes(L"C:\\ro.exe", 0x80), ERROR_SUCCESS);
  {
    // The stream is removed when this File closes at the end of the block, so the checks on what
    // remains must come after it.
    File s = File::Open(L"C:\\ro.exe:s", GENERIC_READ | DELETE, FILE_SHARE_ALL, OPEN_EXISTING,
                        FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(Attribute("ro.exe", "s"), std::nullopt);
  EXPECT_TRUE(PathExists(L"C:\\ro.exe")) << "only the stream goes";
}

TEST_F(StreamTest, HandlesReadAndSizeTheStream) {
  // The temporary File lives until the end of this statement, so the stream is written and closed
  // before the handle below opens it.
  ASSERT_TRUE(File::Open(L"C:\\f.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0)
                  .Write("ZoneId=4", 8) == ERROR_SUCCESS);
  HANDLE h = CreateFileW(L"C:\\f.exe:Zone.Identifier", GENERIC_READ, FILE_SHARE_ALL, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 8u);
  char text[16] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(h, text, sizeof text, &read, nullptr));
  // Only eight of the sixteen bytes asked for exist. ReadFile succeeds with the shorter count, and
  // the text is built from that count.
  EXPECT_EQ(std::string(text, read), "ZoneId=4");
  CloseHandle(h);
}

// A stream written by name is the one the file's stream list shows.
TEST_F(StreamTest, TheStreamListShowsAStreamWrittenByName) {
  {
    File s = File::Open(L"C:\\f.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(s.Write("ZoneId=3", 8), ERROR_SUCCESS);
  }
  HANDLE h =
      CreateFileW(L"C:\\f.exe", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The entries hold 64-bit fields, hence the 8-byte alignment.
  alignas(8) std::uint8_t list[512] = {};
  IO_STATUS_BLOCK status;
  ASSERT_EQ(NtQueryInformationFile(h, &status, list, sizeof list, FileStreamInformation), 0);
  CloseHandle(h);
  // The unnamed stream first, then ours: u32 next, u32 name bytes, i64 size,
  // i64 allocation, the name.
  std::uint32_t next = 0, name_bytes = 0;
  std::memcpy(&next, list, 4);
  // A zero here would mean that the unnamed stream is the only entry. Otherwise it is the distance
  // to the second entry, and the offsets below are counted from there.
  ASSERT_NE(next, 0u);
  std::memcpy(&name_bytes, list + next + 4, 4);
  std::int64_t size = 0;
  std::memcpy(&size, list + next + 8, 8);
  EXPECT_EQ(size, 8);
  // The length is in bytes and the name in UTF-16, so 44 bytes become the 22 characters of the
  // expected name. The list gives the leading colon and the type even though the stream was opened
  // without a type.
  std::u16string name(name_bytes / 2, u'\0');
  std::memcpy(name.data(), list + next + 24, name_bytes);
  EXPECT_EQ(name, u":Zone.Identifier:$DATA");
}

// GetFileAttributesW of a stream path answers with the file's attributes
// while the stream is there; an absent stream is not found, a refused
// stream part an invalid name.
TEST_F(StreamTest, AStreamPathHasItsFilesAttributes) {
  {
    File zone = File::Open(L"C:\\f.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL,
                           CREATE_ALWAYS, 0);
    ASSERT_TRUE(zone);
  }
  // Gives the file an attribute that is set on purpose, so the stream paths are compared with more
  // than a default answer.
  ASSERT_EQ(SetFileAttributes(L"C:\\f.exe", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  const DWORD file = GetFileAttributes(L"C:\\f.exe");
  EXPECT_EQ(GetFileAttributes(L"C:\\f.exe:Zone.Identifier:$DATA"), file);
  EXPECT_EQ(GetFileAttributes(L"c:\\F.EXE:zone.identifier"), file);
  EXPECT_EQ(GetFileAttributes(L"C:\\f.exe::$DATA"), file);
  EXPECT_EQ(GetFileAttributes(L"C:\\f.exe:missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes(L"C:\\f.exe:Zone.Identifier:$INDEX"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// FILE_FULL_EA_INFORMATION entries: u32 next, u8 flags, u8 name length,
// u16 value length, the name, its NUL and the value, each at a multiple of 4.
std::vector<std::uint8_t> FullEa(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::uint8_t> out;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, value] = entries[i];
    // Rounds up to the next multiple of 4. For the entries third=3 and fourth=4 the first takes 9
    // + 5 + 1 = 15 bytes, so the second starts at (15 + 3) & ~3 = 16.
    const std::size_t at = (out.size() + 3) & ~std::size_t{3};
    // The distance is filled in only once another entry follows, so the last entry keeps the zero
    // that ends the list.
    if (i > 0) {
      const auto next = static_cast<std::uint32_t>(at - previous);
      std::memcpy(out.data() + previous, &next, 4);
    }
    // Nine is the 8-byte header plus the name's NUL. The zero fill supplies that NUL, the flags
    // and the padding between entries.
    out.resize(at + 9 + name.size() + value.size(), 0);
    // The length field is a single byte, so a name passed in must not exceed 255 characters.
    out[at + 5] = static_cast<std::uint8_t>(name.size());
    const auto length = static_cast<std::uint16_t>(value.size());
    std::memcpy(out.data() + at + 6, &length, 2);
    std::memcpy(out.data() + at + 8, name.data(), name.size());
    std::memcpy(out.data() + at + 9 + name.size(), value.data(), value.size());
    previous = at;
  }
  return out;
}

// What NtSetEaFile writes is what NtQueryEaFile reads; a removal, a name of
// another case and malformed entries behave as the file system does.
TEST_F(StreamTest, ExtendedAttributesSetByHandleAreWhatTheQueryReads) {
  HANDLE h =
      CreateFileW(L"C:\\f.exe", GENERIC_WRITE, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto set = [&](const std::vector<std::uint8_t>& entries) {
    IO_STATUS_BLOCK status;
    return NtSetEaFile(h, &status, entries.data(), static_cast<ULONG>(entries.size()));
  };
  const auto query_all = [&] {
    alignas(4) std::uint8_t buffer[1024] = {};
    IO_STATUS_BLOCK status;
    std::vector<std::pair<std::string, std::string>> found;
    // A failed query yields an empty list. The final true restarts the scan, so repeated calls
    // start from the first attribute again.
    if (NtQueryEaFile(h, &status, buffer, sizeof buffer, false, nullptr, 0, nullptr, true) != 0)
      return found;
    for (std::size_t at = 0;;) {
      std::uint32_t next = 0;
      std::uint16_t length = 0;
      std::memcpy(&next, buffer + at, 4);
      std::memcpy(&length, buffer + at + 6, 2);
      const std::string name(reinterpret_cast<const char*>(buffer + at + 8), buffer[at + 5]);
      found.emplace_back(name, std::string(reinterpret_cast<const char*>(buffer + at + 9) +
                                               name.size(),
                                           length));
      if (next == 0) break;
      at += next;
    }
    return found;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The first value contains NUL bytes, so its length is given explicitly; a plain literal would
  // stop at the first of them.
  ASSERT_EQ(set(FullEa({{"$CI.CATALOGHINT", std::string("\x01\x00\x05\x00", 4) + "a.cat"},
                        {"second", "2"}})),
            STATUS_SUCCESS);
  EXPECT_EQ(query_all().size(), 2u);
  // Another case replaces the name; a zero-length value removes it.
  ASSERT_EQ(set(FullEa({{"SECOND", "two"}})), STATUS_SUCCESS);
  ASSERT_EQ(set(FullEa({{"$ci.cataloghint", ""}})), STATUS_SUCCESS);
  // The removal matched $CI.CATALOGHINT without regard to case, and the replaced attribute took on
  // the newer spelling of its name.
  EXPECT_EQ(query_all(), (Pairs{{"SECOND", "two"}}));

  struct Refused {
    const char* why;
    std::vector<std::uint8_t> entries;
  };
  std::vector<std::uint8_t> cut = FullEa({{"third", "333"}});
  // The entry still announces three value bytes, but only two are left in the buffer.
  cut.pop_back();
  std::vector<std::uint8_t> unterminated = FullEa({{"third", "333"}});
  // Offset 8 is where the name starts and "third" has five letters, so this overwrites its
  // terminating NUL.
  unterminated[8 + 5] = 'x';
  std::vector<std::uint8_t> far_next = FullEa({{"third", "3"}, {"fourth", "4"}});
  // The distance was 16; 200 points beyond the 32 bytes of the list. The first entry is well
  // formed by itself, so this case also shows that nothing is stored from a list that is bad
  // further on.
  far_next[0] = 200;
  const Refused refused[] = {
      {"a value past the buffer", cut},
      {"a name without its NUL", unterminated},
      {"a next entry past the buffer", far_next},
      {"an empty name", FullEa({{"", "x"}})},
      {"a platform name", FullEa({{"velta.attributes", "x"}})},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(set(r.entries), STATUS_INVALID_PARAMETER) << r.why;
    EXPECT_EQ(query_all(), (Pairs{{"SECOND", "two"}})) << r.why;
  }
  CloseHandle(h);

  HANDLE reader =
      CreateFileW(L"C:\\f.exe", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The list is well formed, so the refusal below comes from the handle, which was opened for
  // reading only.
  const auto entries = FullEa({{"third", "3"}});
  IO_STATUS_BLOCK status;
  EXPECT_EQ(NtSetEaFile(reader, &status, entries.data(), static_cast<ULONG>(entries.size())),
            STATUS_ACCESS_DENIED);
  CloseHandle(reader);
}

}  // namespace
}  // namespace platform::fs
