/*
 * Tests the change journal of a volume through its control codes. Files are changed through the
 * file layer, then the journal is read back and decoded with offsets written out here, so the
 * reader does not depend on the code that lays out the records. A test usually notes the next USN
 * first and reads from there, which leaves out records made by its own preparation. Further tests
 * delete and recreate the journal, use threads, and run this same binary as a second process to
 * change the journal from outside.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/fs/volume_info.h"

namespace platform::fs {
namespace {

// The fixed reading of the clock installed in SetUp, which lets the time stamps in records be
// compared exactly.
constexpr std::uint64_t kTime = 133000000000000000ull;

// Reads a little-endian number of up to eight bytes, going from the highest byte down: 34 12 gives
// 0x12, then 0x12 << 8 | 0x34 = 0x1234.
std::uint64_t Le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A record decoded by the offsets of the published layouts (USN_RECORD_V2,
// USN_RECORD_V3, USN_RECORD_V4), independent of the writer.
struct Decoded {
  std::uint32_t length;
  int major;
  // Versions 3 and 4 have 128-bit references; only the low 64 bits are kept here.
  std::uint64_t reference, parent;
  std::int64_t usn;
  // Time, attributes and name stay zero or empty for a version 4 record, which has no such fields.
  std::uint64_t time;
  std::uint32_t reason, attributes;
  std::wstring name;
};

// The version at offset 4 picks the layout. Whatever is neither 2 nor 3 is read as version 4, so
// the caller has to compare `major` with the version it asked for.
Decoded Decode(const std::uint8_t* p) {
  Decoded d{};
  d.length = static_cast<std::uint32_t>(Le(p, 4));
  d.major = static_cast<int>(Le(p + 4, 2));
  if (d.major == 2) {
    d.reference = Le(p + 8, 8);
    d.parent = Le(p + 16, 8);
    d.usn = static_cast<std::int64_t>(Le(p + 24, 8));
    d.time = Le(p + 32, 8);
    d.reason = static_cast<std::uint32_t>(Le(p + 40, 4));
    d.attributes = static_cast<std::uint32_t>(Le(p + 52, 4));
    // The record says itself where its name starts and how many bytes it takes. The offset counts
    // from the start of the record.
    d.name = Utf16LeDecode(p + Le(p + 58, 2), Le(p + 56, 2));
  } else if (d.major == 3) {
    EXPECT_EQ(Le(p + 16, 8), 0u);  // high half of the 128-bit reference
    d.reference = Le(p + 8, 8);
    d.parent = Le(p + 24, 8);
    d.usn = static_cast<std::int64_t>(Le(p + 40, 8));
    d.time = Le(p + 48, 8);
    d.reason = static_cast<std::uint32_t>(Le(p + 56, 4));
    d.attributes = static_cast<std::uint32_t>(Le(p + 68, 4));
    d.name = Utf16LeDecode(p + Le(p + 74, 2), Le(p + 72, 2));
  } else {
    d.reference = Le(p + 8, 8);
    d.parent = Le(p + 24, 8);
    d.usn = static_cast<std::int64_t>(Le(p + 40, 8));
    // No time stamp sits between the USN and the reasons in this version, so the reasons are at 48
    // instead of 56.
    d.reason = static_cast<std::uint32_t>(Le(p + 48, 4));
  }
  return d;
}

class UsnJournalTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The clock is set before a test makes its first change, so no record carries the real time.
    SetClock(std::make_shared<ManualClock>(kTime));
    volume_ =
        CreateFileW(L"\\\\?\\C:", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the volume handle is closed while the host root it refers to still
    // exists.
    CloseHandle(volume_);
    SetClock(nullptr);
    ResetVolumesForTesting();
    HostRootTest::TearDown();
  }

  USN_JOURNAL_DATA_V0 Query() {
    USN_JOURNAL_DATA_V0 data{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data),
                                &returned, nullptr));
    // Seven fields of eight bytes. If the call fails, the test is marked failed and the zeroed
    // structure is returned.
    EXPECT_EQ(returned, 56u);
    return data;
  }

  // Every record from `start` in the version asked for, block after block.
  std::vector<Decoded> Read(USN start, WORD version, DWORD reason_mask = 0xFFFFFFFF,
                            bool only_on_close = false, DWORD buffer_size = 4096) {
    // NextUsn is taken once and serves as the end mark, so the loop does not chase records added
    // while it reads.
    const auto journal = Query();
    READ_USN_JOURNAL_DATA_V1 request{
        start, reason_mask, only_on_close ? 1u : 0u, 0, 0, journal.UsnJournalID, version, version};
    std::vector<Decoded> records;
    std::vector<std::uint8_t> buffer(buffer_size);
    // The limit keeps a journal that fails to move forward from hanging the test.
    for (int blocks = 0; blocks < 100; ++blocks) {
      DWORD returned = 0;
      // The 40-byte request has no version range and gets version 2 records. The 48-byte form adds
      // the lowest and highest version, both set to the one wanted.
      const DWORD in_size = version == 2 ? 40 : 48;
      if (!DeviceIoControl(volume_, FSCTL_READ_USN_JOURNAL, &request, in_size, buffer.data(),
                           buffer_size, &returned, nullptr)) {
        ADD_FAILURE() << GetLastError();
        break;
      }
      // A block begins with the 8-byte USN to continue from, and the records follow it.
      std::size_t offset = 8;
      while (offset < returned) {
        records.push_back(Decode(buffer.data() + offset));
        EXPECT_EQ(records.back().major, version);
        EXPECT_EQ(records.back().length % 8, 0u);
        offset += records.back().length;
      }
      // The record lengths have to add up to the returned size exactly; a record cut off at the
      // end of a block would overshoot it.
      EXPECT_EQ(offset, returned);
      request.StartUsn = static_cast<USN>(Le(buffer.data(), 8));
      if (request.StartUsn >= journal.NextUsn) break;
    }
    return records;
  }

  std::uint64_t Reference(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the low 48 bits of the inode number. Tests mask a record's reference the same way
    // before comparing, since its upper 16 bits cannot be learned from stat.
    return st.st_ino & 0xFFFFFFFFFFFFull;
  }

  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

TEST_F(UsnJournalTest, AFileWrittenThroughTheFileLayerAppearsAsV2AndV3Records) {
  ASSERT_EQ(CreateDirectory(L"C:\\Data"), ERROR_SUCCESS);
  // Taken after the folder is made, so the folder's own records are left out.
  const USN start = Query().NextUsn;
  {
    File f = File::Open(L"C:\\Data\\report.txt", GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(f);
    ASSERT_EQ(f.Write("hello", 5), ERROR_SUCCESS);
    ASSERT_EQ(f.Write(" world", 6), ERROR_SUCCESS);  // no new reason: no record
  }
  const auto file_ref = Reference(drive_c() / "Data" / "report.txt");
  const auto dir_ref = Reference(drive_c() / "Data");
  const DWORD create = USN_REASON_FILE_CREATE;
  const DWORD extend = create | USN_REASON_DATA_EXTEND;
  for (WORD version : {2, 3}) {
    SCOPED_TRACE(version);
    const auto records = Read(start, version);
    ASSERT_EQ(records.size(), 3u);
    // Reasons add up while the file stays open: a record repeats the earlier ones and adds the new
    // one, and the close record carries the whole set.
    const DWORD reasons[] = {create, extend, extend | USN_REASON_CLOSE};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(records[i].reason, reasons[i]);
      EXPECT_EQ(records[i].name, L"report.txt");
      EXPECT_EQ(records[i].reference & 0xFFFFFFFFFFFFull, file_ref);
      EXPECT_EQ(records[i].parent & 0xFFFFFFFFFFFFull, dir_ref);
      EXPECT_EQ(records[i].time, kTime);
      EXPECT_EQ(records[i].attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    // NextUsn is the USN that the next record gets, so the first change after the query has
    // exactly that number.
    EXPECT_EQ(records[0].usn, start);
    EXPECT_LT(records[0].usn, records[1].usn);
    EXPECT_LT(records[1].usn, records[2].usn);
  }
  // Only the close record, on request.
  const auto closes = Read(start, 2, 0xFFFFFFFF, true);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].reason, extend | USN_REASON_CLOSE);
  // Version 4 records carry references, USN and reasons only.
  const auto v4 = Read(start, 4);
  ASSERT_EQ(v4.size(), 3u);
  EXPECT_EQ(v4[2].reason, extend | USN_REASON_CLOSE);
  // The same close record keeps its USN whichever version it is read in; the version only changes
  // how it is laid out.
  EXPECT_EQ(v4[2].usn, closes[0].usn);
}

// The 60-byte header and name of FSCTL_READ_FILE_USN_DATA, byte for byte as
// the published USN_RECORD_V2 layout puts them.
TEST_F(UsnJournalTest, FileUsnDataIsTheV2LayoutByteForByte) {
  ASSERT_EQ(WriteFileBytes(L"C:\\a.bin", "x", 1), ERROR_SUCCESS);
  HANDLE file =
      CreateFileW(L"C:\\a.bin", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Room for the 60-byte header and five UTF-16 characters, 70 bytes. The 0xCC filling makes a
  // field that the call leaves unwritten differ from the expected zeros.
  std::vector<std::uint8_t> out(5 * 2 + 60, 0xCC);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, out.data(),
                              static_cast<DWORD>(out.size()), &returned, nullptr));
  // Nothing has changed on the volume since the write, so the last record in the journal is this
  // file's close.
  const USN last_close = Read(0, 2).back().usn;
  // The full reference is taken from the reply because its upper bits are not known beforehand;
  // the low 48 are checked against the host's inode.
  const std::uint64_t ref = Decode(out.data()).reference;
  EXPECT_EQ(ref & 0xFFFFFFFFFFFFull, Reference(drive_c() / "a.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((drive_c() / "a.bin").c_str(), &st), 0);
  std::vector<std::uint8_t> expected = {
      0x48, 0, 0, 0,  // RecordLength: 60 + 10 rounded up to 72
      2,    0, 0, 0,  // MajorVersion 2, MinorVersion 0
  };
  // Appends the low n bytes of v, lowest first, the reverse of Le.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(ref, 8);                                     // FileReferenceNumber
  le(kRootFileReference, 8);                      // ParentFileReferenceNumber: the root folder
  le(static_cast<std::uint64_t>(last_close), 8);  // Usn: the file's newest record
  le(Le(out.data() + 32, 8), 8);                  // TimeStamp: the last write time
  le(0, 4);                                       // Reason
  le(0, 4);                                       // SourceInfo
  le(0, 4);                                       // SecurityId
  le(Le(out.data() + 52, 4), 4);                  // FileAttributes
  le(10, 2);                                      // FileNameLength
  le(60, 2);                                      // FileNameOffset
  for (char c : std::string("a.bin")) le(static_cast<std::uint8_t>(c), 2);
  // The expected bytes number 70, so the call must return 70 even though RecordLength says 72: the
  // two padding bytes are not delivered here.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + returned), expected);
  // The attributes expected above were copied from the reply, so this is what shows that the field
  // is filled in.
  EXPECT_NE(Le(out.data() + 52, 4), 0u);

  // A buffer without room for the name is refused.
  EXPECT_FALSE(DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, out.data(), 69,
                               &returned, nullptr));
  // 69 is one byte short of the 70 that the header and name take.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(file);
}

// One close record read as V3 and as V4, compared byte for byte with the
// published USN_RECORD_V3 and USN_RECORD_V4 layouts.
TEST_F(UsnJournalTest, V3AndV4RecordsAreTheirLayoutsByteForByte) {
  const USN start = Query().NextUsn;
  ASSERT_EQ(WriteFileBytes(L"C:\\ab.c", "x", 1), ERROR_SUCCESS);
  const auto v2 = Read(start, 2);
  // The write leaves a create, an extend and a close record; the last is read again below in the
  // other two layouts.
  ASSERT_EQ(v2.size(), 3u);
  const Decoded& close = v2[2];
  const auto journal = Query();
  for (WORD version : {3, 4}) {
    SCOPED_TRACE(version);
    // Starting at the close record and asking only for the close reason leaves a single record in
    // the answer.
    READ_USN_JOURNAL_DATA_V1 request{close.usn, USN_REASON_CLOSE,     0,       0,
                                     0,         journal.UsnJournalID, version, version};
    std::uint8_t out[256];
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(volume_, FSCTL_READ_USN_JOURNAL, &request, 48, out, sizeof out,
                                &returned, nullptr));
    std::vector<std::uint8_t> expected;
    auto le = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The close record is the newest, so reading on from it means starting at the journal's next
    // USN.
    le(static_cast<std::uint64_t>(journal.NextUsn), 8);  // the USN to read on from
    if (version == 3) {
      le(88, 4);                         // RecordLength: 76 + 8 name bytes, rounded up to 8
      le(3, 2);                          // MajorVersion
      le(0, 2);                          // MinorVersion
      le(close.reference, 8), le(0, 8);  // FileReferenceNumber (128 bits)
      le(close.parent, 8), le(0, 8);     // ParentFileReferenceNumber (128 bits)
      le(static_cast<std::uint64_t>(close.usn), 8);
      le(kTime, 8);  // TimeStamp
      le(USN_REASON_FILE_CREATE | USN_REASON_DATA_EXTEND | USN_REASON_CLOSE, 4);
      le(0, 4);                 // SourceInfo
      le(0, 4);                 // SecurityId
      le(close.attributes, 4);  // FileAttributes
      le(8, 2);                 // FileNameLength
      le(76, 2);                // FileNameOffset
      for (char c : std::string("ab.c")) le(static_cast<std::uint8_t>(c), 2);
      le(0, 4);  // padding to the 8-byte record length
    } else {
      le(64, 4);  // RecordLength: the fixed part, no extents
      le(4, 2);   // MajorVersion
      le(0, 2);   // MinorVersion
      le(close.reference, 8), le(0, 8);
      le(close.parent, 8), le(0, 8);
      le(static_cast<std::uint64_t>(close.usn), 8);
      le(USN_REASON_FILE_CREATE | USN_REASON_DATA_EXTEND | USN_REASON_CLOSE, 4);
      le(0, 4);   // SourceInfo
      le(0, 4);   // RemainingExtents
      le(0, 2);   // NumberOfExtents
      le(16, 2);  // ExtentSize
    }
    // The comparison covers the length too: 8 + 88 = 96 bytes for version 3 and 8 + 64 = 72 for
    // version 4, which has no name.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + returned), expected);
  }
}

// Threads writing at once share the process's journal connection: every
// record is kept, each with its own increasing USN.
TEST_F(UsnJournalTest, ConcurrentWritersGetDistinctIncreasingUsns) {
  const USN start = Query().NextUsn;
  constexpr int kThreads = 4, kFiles = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::wstring name = L"C:\\t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        EXPECT_EQ(WriteFileBytes(name, "x", 1), ERROR_SUCCESS);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A name like t0_0 gives a record of 60 + 8 = 68 bytes, rounded up to 72. The 120 records take
  // 8640 bytes and fit into one block of this size.
  const auto records = Read(start, 2, 0xFFFFFFFF, false, 64 * 1024);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kFiles * 3));
  // A strictly rising order also rules out duplicates, so no separate check for distinct numbers
  // is needed.
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LT(records[i - 1].usn, records[i].usn);
  std::size_t closes = 0;
  for (const auto& r : records) closes += (r.reason & USN_REASON_CLOSE) != 0;
  EXPECT_EQ(closes, static_cast<std::size_t>(kThreads * kFiles));
}

TEST_F(UsnJournalTest, CloseRecordsDeleteAndRenameAreJournaled) {
  const USN start = Query().NextUsn;
  HANDLE file =
      CreateFileW(L"C:\\w.txt", GENERIC_WRITE, FILE_SHARE_ALL, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  USN usn = 0;
  DWORD returned = 0;
  // Writes a close record while the file stays open and returns that record's USN, which must
  // match the second record read below.
  ASSERT_TRUE(
      DeviceIoControl(file, FSCTL_WRITE_USN_CLOSE_RECORD, nullptr, 0, &usn, 8, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  // Adds no record of its own: the reasons collected so far were already closed by the call above,
  // which is why six records are expected and not seven.
  CloseHandle(file);
  ASSERT_EQ(MoveFileEx(L"C:\\w.txt", L"C:\\v.txt", 0), ERROR_SUCCESS);
  ASSERT_EQ(DeleteFile(L"C:\\v.txt"), ERROR_SUCCESS);
  const auto records = Read(start, 2);
  ASSERT_EQ(records.size(), 6u);
  const struct {
    DWORD reason;
    const wchar_t* name;
  } expected[] = {
      {USN_REASON_FILE_CREATE, L"w.txt"},
      {USN_REASON_FILE_CREATE | USN_REASON_CLOSE, L"w.txt"},
      {USN_REASON_RENAME_OLD_NAME, L"w.txt"},
      {USN_REASON_RENAME_NEW_NAME, L"v.txt"},
      {USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE, L"v.txt"},
      {USN_REASON_FILE_DELETE | USN_REASON_CLOSE, L"v.txt"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].reason, expected[i].reason) << i;
    EXPECT_EQ(records[i].name, expected[i].name) << i;
    // The reference stays the same through the rename and the delete, so a reader can follow the
    // file although its name changes.
    EXPECT_EQ(records[i].reference, records[0].reference) << i;
  }
  EXPECT_EQ(records[1].usn, usn);
}

TEST_F(UsnJournalTest, OverwriteAndTruncationOfAnExistingFile) {
  ASSERT_EQ(WriteFileBytes(L"C:\\e.txt", "0123456789", 10), ERROR_SUCCESS);
  const USN start = Query().NextUsn;
  {
    File f = File::Open(L"C:\\e.txt", GENERIC_WRITE, OPEN_EXISTING);
    // Two bytes land inside the ten existing ones, which is an overwrite. The cut that follows is
    // made at position 2 and shortens the file, which adds the truncation.
    ASSERT_EQ(f.Write("ab", 2), ERROR_SUCCESS);
    ASSERT_EQ(f.SetEndOfFile(), ERROR_SUCCESS);
  }
  const auto records = Read(start, 2);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].reason, USN_REASON_DATA_OVERWRITE);
  EXPECT_EQ(records[1].reason, USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_TRUNCATION);
  EXPECT_EQ(records[2].reason,
            USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_TRUNCATION | USN_REASON_CLOSE);
  // Reading does not journal anything.
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(ReadFileBytes(L"C:\\e.txt", &bytes), ERROR_SUCCESS);
  // USNs advance by the size of the record: 60 + 10 name bytes, rounded up to 72. If the read had
  // been journaled, the next USN would be higher.
  EXPECT_EQ(Query().NextUsn, records[2].usn + 72);
}

// An open starts following the journal at its first change: one renamed in
// between is still recorded under its own reference, and one whose journal
// was made after it opened is journaled from its first change on.
TEST_F(UsnJournalTest, AnOpenIsJournaledFromItsFirstChangeUnderItsOwnReference) {
  ASSERT_EQ(WriteFileBytes(L"C:\\first.txt", "0123", 4), ERROR_SUCCESS);
  // Noted before the rename, while the path still leads to the file that is about to be opened.
  const std::uint64_t reference = Reference(ToHostPath(L"C:\\first.txt"));
  File f = File::Open(L"C:\\first.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_TRUE(f);
  // A file of another name takes the old one's place before the write.
  ASSERT_EQ(MoveFileEx(L"C:\\first.txt", L"C:\\second.txt", 0), ERROR_SUCCESS);
  // first.txt is now a different file. Looking up the reference by the opened path at the time of
  // the write would give this one.
  ASSERT_EQ(WriteFileBytes(L"C:\\first.txt", "other", 5), ERROR_SUCCESS);
  const USN start = Query().NextUsn;
  char read[4];
  std::size_t count = 0;
  // Also moves the position to 4, the end of the file, so the one-byte write below extends the
  // file and overwrites nothing.
  ASSERT_EQ(f.Read(read, 4, &count), ERROR_SUCCESS);
  EXPECT_EQ(Query().NextUsn, start) << "reading journals nothing";
  ASSERT_EQ(f.Write("x", 1), ERROR_SUCCESS);
  f.Close();
  const auto records = Read(start, 2);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) EXPECT_EQ(record.reference & 0xFFFFFFFFFFFFull, reference);
  EXPECT_EQ(records[0].reason, USN_REASON_DATA_EXTEND);
  EXPECT_EQ(records[1].reason, USN_REASON_DATA_EXTEND | USN_REASON_CLOSE);

  // The journal is gone when the file is opened and back when it is written, so the open cannot
  // have picked up a journal at the start.
  usn_testing::DeleteJournal(L'C');
  File late = File::Open(L"C:\\second.txt", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_TRUE(late);
  usn_testing::CreateJournal(L'C');
  const USN fresh = Query().NextUsn;
  // This open starts at position 0 of a file that has five bytes by now, so the reason is an
  // overwrite and not an extension.
  ASSERT_EQ(late.Write("y", 1), ERROR_SUCCESS);
  late.Close();
  const auto later = Read(fresh, 2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].reason, USN_REASON_DATA_OVERWRITE);
  EXPECT_EQ(later[1].name, L"second.txt");
}

// A named stream's changes carry the named-data reasons under the file's own
// reference; reading one journals nothing.
TEST_F(UsnJournalTest, StreamChangesAreJournaledAsNamedData) {
  ASSERT_EQ(WriteFileBytes(L"C:\\s.exe", "MZ", 2), ERROR_SUCCESS);
  const std::uint64_t reference = Reference(drive_c() / "s.exe");
  const USN start = Query().NextUsn;
  {
    File f = File::Open(L"C:\\s.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL, CREATE_NEW, 0);
    ASSERT_TRUE(f);
    ASSERT_EQ(f.Write("ZoneId=3", 8), ERROR_SUCCESS);
  }
  {
    // Opening the stream for reading and closing it again adds nothing to the count checked below.
    File f =
        File::Open(L"C:\\s.exe:Zone.Identifier", GENERIC_READ, FILE_SHARE_ALL, OPEN_EXISTING, 0);
    ASSERT_TRUE(f);
  }
  {
    // Replaces the first of eight bytes and then cuts the stream after it, which gives an
    // overwrite, a truncation and a close.
    File f =
        File::Open(L"C:\\s.exe:Zone.Identifier", GENERIC_WRITE, FILE_SHARE_ALL, OPEN_EXISTING, 0);
    ASSERT_EQ(f.Write("Z", 1), ERROR_SUCCESS);
    ASSERT_EQ(f.SetEndOfFile(), ERROR_SUCCESS);
  }
  {
    File f = File::Open(L"C:\\s.exe:Zone.Identifier", GENERIC_READ | DELETE, FILE_SHARE_ALL,
                        OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(f);
  }
  const auto records = Read(start, 2);
  // Three records from the creating open, none from the reading one, three from the overwriting
  // one and one from the delete on close.
  ASSERT_EQ(records.size(), 7u);
  const DWORD created = USN_REASON_STREAM_CHANGE;
  const DWORD written = created | USN_REASON_NAMED_DATA_EXTEND;
  const DWORD changed = USN_REASON_NAMED_DATA_OVERWRITE;
  const DWORD cut = changed | USN_REASON_NAMED_DATA_TRUNCATION;
  const DWORD expected[] = {created,
                            written,
                            written | USN_REASON_CLOSE,
                            changed,
                            cut,
                            cut | USN_REASON_CLOSE,
                            USN_REASON_STREAM_CHANGE | USN_REASON_CLOSE};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].reason, expected[i]) << i;
    EXPECT_EQ(records[i].reference & 0xFFFFFFFFFFFFull, reference) << i;
  }
}

// The write reasons come from where each write lands: an appending open only
// ever extends, a write across the end both overwrites and extends, and once
// an open holds a reason later writes add no record.
TEST_F(UsnJournalTest, WriteReasonsFollowWhereEachWriteLands) {
  // The file has ten bytes at the start of a case. Appending goes to the end despite the seek to
  // 0. Four bytes at 8 cover 8 to 11 and cross the end, so one record holds both reasons. Four
  // bytes at 0 stay inside the file.
  struct Case {
    DWORD access;
    std::int64_t seek;
    DWORD first;
  } const cases[] = {
      {GENERIC_READ | FILE_APPEND_DATA, 0, USN_REASON_DATA_EXTEND},
      {GENERIC_WRITE, 8, USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_EXTEND},
      {GENERIC_WRITE, 0, USN_REASON_DATA_OVERWRITE},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteFileBytes(L"C:\\a.txt", "0123456789", 10), ERROR_SUCCESS);
    // Taken after the file is rewritten, so the records of that preparation are not counted.
    const USN start = Query().NextUsn;
    {
      File f = File::Open(L"C:\\a.txt", c.access, OPEN_EXISTING);
      ASSERT_EQ(f.Seek(c.seek, FILE_BEGIN), ERROR_SUCCESS);
      ASSERT_EQ(f.Write("abcd", 4), ERROR_SUCCESS);
      ASSERT_EQ(f.Write("ef", 2), ERROR_SUCCESS);
    }
    const auto records = Read(start, 2);
    // One record for the first write and one for the close; the second write brings no new reason
    // and so no record.
    ASSERT_EQ(records.size(), 2u) << c.access << " " << c.seek;
    EXPECT_EQ(records[0].reason, c.first) << c.seek;
    EXPECT_EQ(records[1].reason, c.first | USN_REASON_CLOSE) << c.seek;
  }
}

TEST_F(UsnJournalTest, ReadsBelowFirstUsnAndWithoutJournalFail) {
  // The records are appended directly and the named files are never created, which leaves exactly
  // four records in the journal.
  for (int i = 0; i < 4; ++i)
    usn_testing::AppendRecord(L"C:\\x" + std::to_wstring(i), USN_REASON_CLOSE);
  auto journal = Query();
  const auto all = Read(0, 2);
  ASSERT_EQ(all.size(), 4u);
  // Moves the start of the journal to the third record, so two remain.
  usn_testing::DropRecordsBefore(L'C', all[2].usn);
  journal = Query();
  EXPECT_EQ(journal.FirstUsn, all[2].usn);
  EXPECT_EQ(Read(0, 2).size(), 2u);  // 0 starts at the first record kept
  EXPECT_EQ(Read(all[2].usn, 3).size(), 2u);

  // An explicit USN below the first one kept is an error that tells the reader it has missed
  // records. Zero is different and means the oldest record available.
  READ_USN_JOURNAL_DATA_V0 request{all[1].usn, 0xFFFFFFFF, 0, 0, 0, journal.UsnJournalID};
  std::uint8_t out[512];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_READ_USN_JOURNAL, &request, 40, out, sizeof(out),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_JOURNAL_ENTRY_DELETED);

  // 39 is below the smaller request size and 44 lies between the two accepted ones. An output of 7
  // bytes cannot hold the leading USN; 16 holds it but no record. The last row names a journal
  // that does not exist.
  const struct {
    DWORD in_size;
    DWORD out_size;
    std::uint64_t journal_id;
    DWORD error;
  } refused[] = {
      {39, sizeof(out), journal.UsnJournalID, ERROR_INVALID_PARAMETER},
      {44, sizeof(out), journal.UsnJournalID, ERROR_INVALID_PARAMETER},
      {40, 7, journal.UsnJournalID, ERROR_INSUFFICIENT_BUFFER},
      {40, 16, journal.UsnJournalID, ERROR_INSUFFICIENT_BUFFER},  // no record fits
      {40, sizeof(out), journal.UsnJournalID + 1, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : refused) {
    READ_USN_JOURNAL_DATA_V1 r{0, 0xFFFFFFFF, 0, 0, 0, c.journal_id, 2, 2};
    EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_READ_USN_JOURNAL, &r, c.in_size, out, c.out_size,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << c.in_size << " " << c.out_size;
  }
  // The lowest version asked for is above the highest, so no record version could satisfy the
  // request.
  READ_USN_JOURNAL_DATA_V1 bad_versions{0, 0xFFFFFFFF, 0, 0, 0, journal.UsnJournalID, 3, 2};
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_READ_USN_JOURNAL, &bad_versions, 48, out, sizeof(out),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  usn_testing::DeleteJournal(L'C');
  USN_JOURNAL_DATA_V0 data{};
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_JOURNAL_NOT_ACTIVE);
  // Without a journal nothing is recorded and files still work.
  ASSERT_EQ(WriteFileBytes(L"C:\\after.txt", "x", 1), ERROR_SUCCESS);
  usn_testing::CreateJournal(L'C');
  const auto fresh = Query();
  // A recreated journal gets a new ID, so a reader still holding the old one is refused instead of
  // being given unrelated USNs.
  EXPECT_NE(fresh.UsnJournalID, journal.UsnJournalID);
  // Equal first and next USNs mean an empty journal; the file written while there was none left no
  // trace in it.
  EXPECT_EQ(fresh.FirstUsn, fresh.NextUsn);
  EXPECT_FALSE(
      DeviceIoControl(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, 55, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(UsnJournalTest, FatVolumesHaveNoJournal) {
  MapVolume(L"\\Device\\HarddiskVolume2", L'E', FileSystemKind::kFat32);
  const struct {
    const wchar_t* root;
    BOOL ok;
    const wchar_t* file_system;
    bool journal_flag;
  } volumes[] = {
      {L"C:\\", 1, L"NTFS", true},   {L"\\\\?\\c:\\", 1, L"NTFS", true},
      {L"E:\\", 1, L"FAT32", false}, {L"C:", 0, L"", false},
      {L"Q:\\", 0, L"", false},
  };
  for (const auto& v : volumes) {
    std::wstring file_system;
    DWORD flags = 0, max_component = 0, serial = 0;
    EXPECT_EQ(GetVolumeInformationW(v.root, nullptr, &serial, &max_component, &flags, &file_system),
              v.ok);
    // After a failed call the output values are not looked at.
    if (!v.ok) continue;
    EXPECT_EQ(file_system, v.file_system);
    EXPECT_EQ(max_component, 255u);
    EXPECT_EQ((flags & FILE_SUPPORTS_USN_JOURNAL) != 0, v.journal_flag);
  }
  std::filesystem::create_directories(host_root() / "e");
  HANDLE fat =
      CreateFileW(L"\\\\.\\E:", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(fat, INVALID_HANDLE_VALUE);
  USN_JOURNAL_DATA_V0 data{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(fat, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data),
                               &returned, nullptr));
  // Differs from the error for a deleted journal, so a caller can tell a volume that cannot have
  // one from a volume whose journal is switched off.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(fat);
}

// Walking parents through FSCTL_ENUM_USN_DATA rebuilds a file's path, as the
// journal reader's path look-up does.
TEST_F(UsnJournalTest, EnumerationFindsEachFileByReferenceUpToTheRoot) {
  ASSERT_EQ(CreateDirectories(L"C:\\One\\Two"), ERROR_SUCCESS);
  ASSERT_EQ(WriteFileBytes(L"C:\\One\\Two\\leaf.dat", "x", 1), ERROR_SUCCESS);
  const auto journal = Query();
  HANDLE file = CreateFileW(L"C:\\One\\Two\\leaf.dat", GENERIC_READ, FILE_SHARE_ALL, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::uint8_t own[128];
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, own, sizeof(own),
                              &returned, nullptr));
  CloseHandle(file);
  // Keeps the whole reference, not only its low 48 bits, because it is compared with
  // kRootFileReference and passed back to the enumeration.
  std::uint64_t reference = Decode(own).reference;
  std::wstring path;
  // Three rounds are needed here: leaf.dat, Two and One. The limit of ten stops a chain of parents
  // that never reaches the root.
  for (int depth = 0; depth < 10 && reference != kRootFileReference; ++depth) {
    MFT_ENUM_DATA_V0 request{reference, 0, journal.MaxUsn};
    std::uint8_t out[4096];
    ASSERT_TRUE(DeviceIoControl(volume_, FSCTL_ENUM_USN_DATA, &request, sizeof(request), out,
                                sizeof(out), &returned, nullptr));
    // The enumeration begins at the reference given, so the first record after the 8-byte header
    // is the file itself.
    const Decoded first = Decode(out + 8);
    ASSERT_EQ(first.reference, reference);
    // The record describes the file as it is and not a change to it, so no reason is set.
    EXPECT_EQ(first.reason, 0u);
    // Builds the path from the end: leaf.dat\, then Two\leaf.dat\, then One\Two\leaf.dat\. The
    // trailing backslash comes from the first round, where the path is still empty.
    path = first.name + L"\\" + path;
    reference = first.parent;
  }
  EXPECT_EQ(reference, kRootFileReference);
  EXPECT_EQ(path, L"One\\Two\\leaf.dat\\");

  MFT_ENUM_DATA_V0 past_end{~0ull, 0, journal.MaxUsn};
  std::uint8_t out[256];
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_ENUM_USN_DATA, &past_end, sizeof(past_end), out,
                               sizeof(out), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  // One byte less than the request structure of three 8-byte fields.
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_ENUM_USN_DATA, &past_end, 23, out, sizeof(out),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Run in a process of its own by the test below: changes the journal of the
// host root it inherits (VELTA_HOST_ROOT) as USN_JOURNAL_STEP says.
TEST(UsnJournalOtherProcess, Step) {
  const char* step = std::getenv("USN_JOURNAL_STEP");
  // In an ordinary run of the suite the variable is not set and the test is skipped, so it changes
  // no journal by accident.
  if (step == nullptr) GTEST_SKIP() << "a step of AnotherProcessesChangesAreSeenAtTheNextQuery";
  const std::string_view name = step;
  if (name == "append") {
    EXPECT_NE(usn_testing::AppendRecord(L"C:\\other.txt", USN_REASON_CLOSE), 0);
  } else if (name == "delete") {
    usn_testing::DeleteJournal(L'C');
  } else if (name == "create") {
    usn_testing::CreateJournal(L'C');
  } else {
    // An unknown step name fails the child's test, so a misspelled step does not pass for a
    // completed one.
    FAIL() << name;
  }
}

// The step's exit status (-1 when it could not run).
int RunStep(const char* step) {
  // Resolved in this process to the path of the running test binary, which is then started again
  // with a filter for the one test above.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=UsnJournalOtherProcess.Step";
  std::string assignment = std::string("USN_JOURNAL_STEP=") + step;
  // The child gets a copy of this environment, host root included, plus the step. The array holds
  // pointers into local strings that must live until posix_spawn returns, and it has to end with a
  // null pointer.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(assignment.data());
  env.push_back(nullptr);
  std::string program = exe;
  char* argv[] = {program.data(), filter.data(), nullptr};
  // Its own test report is not this one's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the child's error output still appears.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status, so it is reported as -1 too.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process keeps its journal connections open between checks: what another
// process commits in between is in the very next answer.
TEST_F(UsnJournalTest, AnotherProcessesChangesAreSeenAtTheNextQuery) {
  // Done before the first query, so the records of this write are not mixed with those of the
  // other process.
  ASSERT_EQ(WriteFileBytes(L"C:\\other.txt", "x", 1), ERROR_SUCCESS);
  const auto before = Query();
  // Asking twice without a change in between gives the same answer, so the later increase can be
  // put down to the child.
  EXPECT_EQ(Query().NextUsn, before.NextUsn);
  ASSERT_EQ(RunStep("append"), 0);
  const auto appended = Query();
  EXPECT_EQ(appended.UsnJournalID, before.UsnJournalID);
  EXPECT_GT(appended.NextUsn, before.NextUsn);
  const auto records = Read(before.NextUsn, 2);
  // Only the child's record lies beyond the earlier NextUsn, which shows that the read sees it as
  // well as the query.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, L"other.txt");

  ASSERT_EQ(RunStep("delete"), 0);
  USN_JOURNAL_DATA_V0 data{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data),
                               &returned, nullptr));
  // The deletion happened in the child, so an answer remembered from the earlier queries would
  // wrongly succeed here.
  EXPECT_EQ(GetLastError(), ERROR_JOURNAL_NOT_ACTIVE);

  ASSERT_EQ(RunStep("create"), 0);
  const auto fresh = Query();
  EXPECT_NE(fresh.UsnJournalID, before.UsnJournalID);
  // The new journal starts out empty, so the record appended next by this process must raise
  // NextUsn above this value.
  EXPECT_EQ(fresh.FirstUsn, fresh.NextUsn);
  // This process's own record after the other's is seen as well.
  EXPECT_NE(usn_testing::AppendRecord(L"C:\\other.txt", USN_REASON_CLOSE), 0);
  EXPECT_GT(Query().NextUsn, fresh.NextUsn);
}

}  // namespace
}  // namespace platform::fs
