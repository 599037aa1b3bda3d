#include "tool/system/usn_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

namespace fs = platform::fs;

constexpr std::uint64_t kTime = 133500000000000000ull;

class UsnJournalToolTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::SetClock(std::make_shared<platform::ManualClock>(kTime));
    fs::ResetVolumesForTesting();
    std::filesystem::create_directories(drive_c());
  }
  void TearDown() override {
    fs::ResetVolumesForTesting();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // Writes the file through the file layer and closes it: a close record.
  static void Write(const std::wstring& path, const std::string& text) {
    HANDLE h = fs::CreateFileW(path, fs::GENERIC_WRITE, 0, nullptr, fs::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(fs::FileFromHandle(h)->Write(text.data(), text.size()) == ERROR_SUCCESS);
    platform::CloseHandle(h);
  }
  static HANDLE OpenRead(const std::wstring& path) {
    return fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr, fs::OPEN_EXISTING,
                           0, nullptr);
  }
};

TEST_F(UsnJournalToolTest, TheCloseRecordAtAFilesUsnGivesItsTimeAndReason) {
  Write(L"C:\\app.exe", "MZ one");
  HANDLE file = OpenRead(L"C:\\app.exe");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const usn_record current = usn_journal::read_file_usn_data(file);
  platform::CloseHandle(file);
  EXPECT_EQ(current.major_version, 2);
  EXPECT_EQ(current.file_name, L"app.exe");
  EXPECT_EQ(current.file.low, fs::FileReferenceOf(fs::ToHostPath(L"C:\\app.exe")));

  usn_journal journal(L"C:");
  EXPECT_EQ(journal.file_system_name(), L"NTFS");
  EXPECT_EQ(journal.root_path(), L"C:\\");
  EXPECT_EQ(journal.record_buffer_size(), 2u * 255 + 78);
  EXPECT_GT(current.usn, journal.first_usn());
  const auto reader = journal.open_reader(current.usn, true);
  ASSERT_FALSE(reader->at_end());
  usn_record record;
  ASSERT_TRUE(reader->current(record));
  EXPECT_EQ(record.usn, current.usn);
  EXPECT_EQ(record.timestamp, kTime);
  EXPECT_TRUE(record.reason & fs::USN_REASON_CLOSE);
  EXPECT_TRUE(record.reason & fs::USN_REASON_DATA_EXTEND);
  EXPECT_EQ(reader->record_version(), 2);

  // A reader from the journal's end has nothing to read.
  const auto at_end = journal.open_reader(journal.next_usn(), true);
  EXPECT_TRUE(at_end->at_end());
  EXPECT_FALSE(at_end->current(record));
}

TEST_F(UsnJournalToolTest, AStartTheJournalNoLongerHoldsRestartsAtFirstUsn) {
  Write(L"C:\\a.txt", "a");
  Write(L"C:\\b.txt", "b");
  const auto before = usn_journal::query(L"\\\\?\\C:");
  fs::usn_testing::DropRecordsBefore(L'C', before.NextUsn);
  Write(L"C:\\c.txt", "c");
  usn_journal journal(L"C:");
  ASSERT_GT(journal.first_usn(), 8);
  const auto reader = journal.open_reader(8, false);
  usn_record record;
  ASSERT_TRUE(reader->current(record));
  EXPECT_EQ(record.usn, journal.first_usn());
  EXPECT_EQ(record.file_name, L"c.txt");
  // The reader alone does not restart: the caller's open_reader does.
  try {
    usn_reader direct(journal, 8, false);
    FAIL() << "read below FirstUsn";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), fs::ERROR_JOURNAL_ENTRY_DELETED);
  }
}

TEST_F(UsnJournalToolTest, PathOfRebuildsThePathOnNtfsAndRefs) {
  ASSERT_EQ(fs::CreateDirectories(L"C:\\Program Files\\Tool"), ERROR_SUCCESS);
  Write(L"C:\\Program Files\\Tool\\t.exe", "MZ");
  const auto reference = fs::FileReferenceOf(fs::ToHostPath(L"C:\\Program Files\\Tool\\t.exe"));
  {
    usn_journal journal(L"C:");
    EXPECT_EQ(journal.path_of({reference, 0}), L"C:\\Program Files\\Tool\\t.exe\\");
    EXPECT_EQ(journal.path_of({fs::kRootFileReference, 0}), L"C:\\");
  }
  fs::MapVolume(L"\\Device\\HarddiskVolume1", L'C', fs::FileSystemKind::kRefs);
  usn_journal refs(L"C:");
  EXPECT_EQ(refs.file_system_name(), L"ReFS");
  EXPECT_EQ(refs.path_of({reference, 0}), L"C:\\Program Files\\Tool\\t.exe\\");
  EXPECT_EQ(refs.path_of({0x1234, 0}), L"");
  // ReFS records are read as version 3 through the 48-byte request.
  const auto reader = refs.open_reader(refs.first_usn(), false);
  EXPECT_EQ(reader->record_version(), 3);
  usn_record record;
  ASSERT_TRUE(reader->current(record));
  EXPECT_EQ(record.major_version, 3);
}

TEST_F(UsnJournalToolTest, VolumesWithoutAJournalRaise) {
  fs::MapVolume(L"\\Device\\HarddiskVolume2", L'F', fs::FileSystemKind::kFat32);
  std::filesystem::create_directories(host_root() / "f");
  try {
    usn_journal journal(L"F:");
    FAIL() << "FAT has no journal";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_FUNCTION);
    EXPECT_STREQ(e.file(), "tool/system/usn_journal/usn_journal");
  }
  EXPECT_THROW(usn_journal(L"Q:"), error::win32exception);
  fs::usn_testing::DeleteJournal(L'C');
  try {
    usn_journal::query(L"\\\\?\\C:");
    FAIL() << "deleted journal";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), fs::ERROR_JOURNAL_NOT_ACTIVE);
  }
}

// Records whose lengths point outside the bytes, or whose name does, are refused.
TEST(UsnRecordParse, MalformedRecordsAreRefused) {
  std::vector<std::uint8_t> good(fs::kUsnRecordV2HeaderSize + 8, 0);
  good[0] = static_cast<std::uint8_t>(good.size());
  good[4] = 2;
  good[56] = 4;   // name length: 2 characters
  good[58] = 60;  // name offset
  good[60] = 'a';
  good[62] = 'b';
  usn_record record;
  ASSERT_TRUE(parse_usn_record(good.data(), good.size(), &record));
  EXPECT_EQ(record.file_name, L"ab");
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {{"length past the bytes", 0, 200},
                        {"length below the header", 0, 40},
                        {"unknown version", 4, 7},
                        {"name past the record", 56, 10},
                        {"name offset inside the header", 58, 20},
                        {"odd name length", 56, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    bytes[c.offset] = c.value;
    EXPECT_FALSE(parse_usn_record(bytes.data(), bytes.size(), &record));
  }
  EXPECT_FALSE(parse_usn_record(good.data(), 7, &record));
}

}  // namespace
}  // namespace winapi
