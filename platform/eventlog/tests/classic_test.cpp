// The classic API: records in the EVENTLOGRECORD layout, read in both
// directions, with the caller's buffer size respected to the byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/base/text.h"
#include "platform/eventlog/classic_record.h"
#include "platform/eventlog/store.h"
#include "platform/eventlog/test_control.h"
#include "platform/eventlog/tests/eventlog_fixture.h"

namespace platform::eventlog {
namespace {

using ClassicTest = testing::EventLogTest;

// Reads a whole file as bytes; binary mode keeps them unchanged. A file that cannot be opened
// gives an empty vector, which the caller's size check turns into a failure.
std::vector<std::uint8_t> Golden(const char* name) {
  std::ifstream in(std::string(EVENTLOG_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The record numbers in one buffer, walked by each record's Length.
std::vector<DWORD> RecordNumbers(const std::vector<std::uint8_t>& buffer, DWORD bytes) {
  std::vector<DWORD> numbers;
  // The bound is the byte count the read reported, not the buffer's size, since what follows the
  // last record is no record. With records of 124 bytes the walk stops at 0, 124 and 248.
  for (DWORD at = 0; at < bytes;) {
    EVENTLOGRECORD r;
    std::memcpy(&r, buffer.data() + at, sizeof(r));
    EXPECT_EQ(r.Reserved, kEventLogRecordSignature);
    numbers.push_back(r.RecordNumber);
    at += r.Length;
  }
  return numbers;
}

TEST_F(ClassicTest, ReadEventLogGivesTheDocumentedRecordLayout) {
  auto record = ClassicRecord();
  ASSERT_EQ(test::AddRecord(&record), 0u);
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  ASSERT_NE(log, nullptr);
  const auto golden = Golden("classic_record.bin");
  // The size follows from the fixed fields: 56 bytes of header, 20 for the source name, 12 for the
  // computer, 12 for the SID, 16 for the two strings and 3 of data make 119. Padding to a multiple
  // of four gives 120, and the closing length field 124.
  ASSERT_EQ(golden.size(), 124u);
  // The 16 spare bytes hold a pattern, so a write past the record shows.
  std::vector<std::uint8_t> buffer(golden.size() + 16, 0xCC);
  DWORD read = 0, needed = 0;
  ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                            buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
  // This has to be a fatal check: the next line builds an iterator from read, which must not pass
  // the buffer's end.
  ASSERT_EQ(read, golden.size());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + read), golden);
  // Nothing written past what was read.
  EXPECT_EQ(buffer[read], 0xCC);
  EXPECT_TRUE(CloseEventLog(log));
}

TEST_F(ClassicTest, ABufferOneByteShortGets122WithTheNeededSizeAndNothingWritten) {
  auto record = ClassicRecord();
  ASSERT_EQ(test::AddRecord(&record), 0u);
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  // The expected size is computed from the record itself, so the test holds if the fixture's texts
  // change.
  const DWORD size = static_cast<DWORD>(BuildEventLogRecord(record).size());
  std::vector<std::uint8_t> buffer(size, 0xCC);
  // read starts at 7 so that the zero expected below proves the failing call set it.
  DWORD read = 7, needed = 0;
  EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                             buffer.data(), size - 1, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, size);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(size, 0xCC));
  // The failed read did not move the position: the exact size reads it.
  ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                            buffer.data(), size, &read, &needed));
  EXPECT_EQ(read, size);
  CloseEventLog(log);
}

TEST_F(ClassicTest, SequentialReadsWalkForwardsAndBackwardsThenEndWith38) {
  for (int i = 0; i < 5; ++i) {
    auto record = ClassicRecord();
    record.event_id = static_cast<std::uint16_t>(i);
    ASSERT_EQ(test::AddRecord(&record), 0u);
  }
  // One size serves for the five records, because they differ only in fields of fixed width. Here
  // it is 124, so the buffer below has 3 * 124 + 62 = 434 bytes; the 62 left after three records
  // cannot take a fourth.
  const DWORD one = static_cast<DWORD>(BuildEventLogRecord(ClassicRecord()).size());
  struct Case {
    DWORD direction;
    std::vector<DWORD> first, second;
  } cases[] = {{EVENTLOG_FORWARDS_READ, {1, 2, 3}, {4, 5}},
               {EVENTLOG_BACKWARDS_READ, {5, 4, 3}, {2, 1}}};
  for (const auto& c : cases) {
    // The read position belongs to the handle. A new one for each case lets the backwards walk
    // start at the newest record.
    HANDLE log = OpenEventLogW(nullptr, L"Application");
    // Room for three records and a half: whole records only.
    std::vector<std::uint8_t> buffer(3 * one + one / 2);
    DWORD read = 0, needed = 0;
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | c.direction;
    ASSERT_TRUE(ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &read, &needed));
    EXPECT_EQ(RecordNumbers(buffer, read), c.first);
    // The second read goes on where the first stopped, although the buffer had room for half of
    // the next record: that record is returned whole here.
    ASSERT_TRUE(ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &read, &needed));
    EXPECT_EQ(RecordNumbers(buffer, read), c.second);
    EXPECT_FALSE(ReadEventLogW(log, flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    CloseEventLog(log);
  }
}

TEST_F(ClassicTest, CountsOldestAndBadArguments) {
  // Three records with a maximum of 2 leave numbers 2 and 3, hence a count of 2 and an oldest
  // number of 2.
  ASSERT_EQ(test::SetMaxRecords(u"Application", 2), 0u);
  for (int i = 0; i < 3; ++i) {
    auto record = ClassicRecord();
    ASSERT_EQ(test::AddRecord(&record), 0u);
  }
  // An unknown log opens Application.
  HANDLE log = OpenEventLogW(nullptr, L"NoSuchLog");
  ASSERT_NE(log, nullptr);
  DWORD number = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &number));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(oldest, 2u);
  std::uint8_t buffer[512];
  DWORD read = 0, needed = 0;
  // A valid read names exactly one mode and one direction. The cases are neither, no direction,
  // both directions, and both modes.
  const DWORD bad_flags[] = {
      0, EVENTLOG_SEQUENTIAL_READ,
      EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ,
      EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ};
  for (DWORD flags : bad_flags) {
    EXPECT_FALSE(ReadEventLogW(log, flags, 0, buffer, sizeof(buffer), &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << flags;
  }
  // The size claimed is one above the 0x7FFFF bytes the function accepts. The array really has
  // 512, so the refusal must come before anything is written.
  EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer,
                             0x80000, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseEventLog(log));
  // A closed handle is no longer known, so closing it twice is reported rather than ignored.
  EXPECT_FALSE(CloseEventLog(log));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventLogW(L"\\\\otherhost", L"Application"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ClassicTest, ASourceWritesToTheLogTheRegistryNames) {
  ASSERT_EQ(test::RegisterSource(L"System", L"VeltaDriver"), 0u);
  // A registered source writes to its own log, and one the registry lacks falls back to
  // Application. The cases use different logs, so each finds exactly one record.
  struct Case {
    const wchar_t* source;
    const char16_t* log;
  } cases[] = {{L"VeltaDriver", u"System"}, {L"UnknownSource", u"Application"}};
  for (const auto& c : cases) {
    HANDLE source = RegisterEventSourceW(nullptr, c.source);
    ASSERT_NE(source, nullptr);
    const wchar_t* strings[] = {L"first", L"second"};
    const std::uint8_t data[] = {9, 8};
    // The binary form of S-1-5-18: revision 1, one sub-authority, authority 5 in six big-endian
    // bytes, then 18 in four little-endian ones.
    const std::uint8_t sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 4, 0xC0000102, sid, 2, 2, strings, data));
    EXPECT_TRUE(DeregisterEventSource(source));
    auto records = Store::Current()->Read(c.log, 0, false, 10);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.provider, ToUtf16(c.source));
    // A classic id has 32 bits: here the qualifiers 0xC000 above the event id 0x0102.
    // ClassicEventId must give the whole value back.
    EXPECT_EQ(ClassicEventId(r), 0xC0000102u);
    EXPECT_EQ(r.event_type, EVENTLOG_ERROR_TYPE);
    // The level is derived from the event type, as ReportEventW takes none; its category argument,
    // 4, is stored as the task.
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.task, 4);
    EXPECT_EQ(r.user_sid, std::vector<std::uint8_t>(sid, sid + sizeof(sid)));
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(ValueText(r.values[1]), u"second");
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{9, 8}));
  }
}

TEST_F(ClassicTest, AManifestEventReadsAsAClassicRecordWithItsValuesAsStrings) {
  EventRecord r;
  r.channel = u"Security";
  r.provider = u"Microsoft-Windows-Security-Auditing";
  r.event_id = 4624;
  r.version = 2;
  // The record sets no event type. The audit-success bit, 0x0020000000000000, is in these
  // keywords, and the classic read is expected to report EVENTLOG_AUDIT_SUCCESS.
  r.keywords = 0x8020000000000000ull;
  r.computer = u"HOST1";
  r.values = {EventValue::String(u"TargetUserName", u"alice"), EventValue::UInt32(u"LogonType", 2)};
  ASSERT_EQ(test::AddRecord(&r), 0u);
  HANDLE log = OpenEventLogW(nullptr, L"Security");
  std::vector<std::uint8_t> buffer(4096);
  DWORD read = 0, needed = 0;
  ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                            buffer.data(), 4096, &read, &needed));
  EVENTLOGRECORD head;
  std::memcpy(&head, buffer.data(), sizeof(head));
  EXPECT_EQ(head.EventID, 4624u);
  EXPECT_EQ(head.EventType, EVENTLOG_AUDIT_SUCCESS);
  ASSERT_EQ(head.NumStrings, 2);
  // StringOffset counts bytes from the start of the record, so it is added before the cast to
  // 16-bit characters.
  const auto* strings = reinterpret_cast<const char16_t*>(buffer.data() + head.StringOffset);
  EXPECT_EQ(std::u16string(strings), u"alice");
  // The strings lie one after the other, each with its terminator: "alice" takes 5 + 1 characters,
  // so the second starts at 6. The number 2 has become text.
  EXPECT_EQ(std::u16string(strings + 6), u"2");
  CloseEventLog(log);
}

}  // namespace
}  // namespace platform::eventlog
