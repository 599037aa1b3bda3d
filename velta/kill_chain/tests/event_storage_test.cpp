/*
 * Tests the storage's life on disk: starting, recovering from a mismatched database, inserting,
 * expiring old rows, compacting and shutting down. Most tests open a storage through Start, drive
 * it, then check the captured log lines and often the rows left in the file. The log is the main
 * witness, because Insert reports its failures there, while a failed start, cleanup or compaction
 * throws. Raw rows are read with Rows after the storage is closed, so a test resets it or leaves
 * its scope first. Faults are armed on named Jet calls and wait there until a call meets them.
 */
#include "velta/kill_chain/event_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/esent/jet.h"
#include "velta/kill_chain/log.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace test = platform::esent::test;
// Holds the path, so a storage in another folder does not add to the count of this line.
const std::string kCreated = std::string("400 ESE: created, path = ") + kPath;

process_start_table Process(std::uint64_t upid, std::uint64_t timestamp = kNow) {
  process_start_table row;
  row.timestamp = timestamp;
  row.upid = upid;
  row.pid = static_cast<std::uint32_t>(upid);
  row.command_line = "cmd /c " + std::to_string(upid);
  return row;
}

// Two calls with the same arguments give equal rows, which the insert test uses to show that file
// changes may repeat.
file_change_table Change(std::uint64_t upid, std::uint64_t timestamp = kNow) {
  file_change_table row;
  row.timestamp = timestamp;
  row.upid = upid;
  row.name = "C:\\f.txt";
  return row;
}

using StorageTest = KillChainTest;

TEST_F(StorageTest, FirstStartCreatesTheFoldersAndTheDatabaseARestartFindsIt) {
  Start().reset();
  for (const char* sub : {"log", "system", "temp"})
    EXPECT_TRUE(std::filesystem::is_directory(HostFolder() / sub)) << sub;
  EXPECT_TRUE(std::filesystem::exists(HostPath()));
  const auto lines = log().lines();
  const auto created = std::find(lines.begin(), lines.end(), kCreated);
  ASSERT_NE(created, lines.end());
  EXPECT_NE(std::find(created, lines.end(), "400 ESE: ready."), lines.end());
  EXPECT_EQ(log().Count("400 ESE: events expiration timeout 168 hour(s)."), 1u);
  // Shutdown: counts in their order, then the release in order.
  EXPECT_EQ(log().Count("400 ESE: table = process_start_table, records = 0"), 1u);
  const auto closing = std::find(lines.begin(), lines.end(), "500 ESE: closing database...");
  ASSERT_NE(closing, lines.end());
  // Four lines in a row are compared, so nothing may be logged between the release steps.
  EXPECT_EQ(std::vector<std::string>(closing, closing + 4),
            (std::vector<std::string>{"500 ESE: closing database...", "500 ESE: ending session...",
                                      "500 ESE: releasing...", "500 ESE: shut down."}));

  Start().reset();
  EXPECT_EQ(log().Count(std::string("400 ESE: already exists, path = ") + kPath), 1u);
  EXPECT_EQ(log().Count("ESE: created"), 1u);
}

TEST_F(StorageTest, ADatabaseReplacedUnderItsLogsIsDroppedAndStartsEmpty) {
  {
    auto storage = Start();
    storage->Insert(Process(1));
  }
  {
    // Another storage's database, with a signature of its own.
    EventStorage other("C:\\Other\\", 168);
    other.Insert(Process(2));
  }
  // Both storages are closed by now. The folder keeps the logs of the first database, and the
  // copied file carries another signature, which is the mismatch the next start meets.
  std::filesystem::copy_file(drive_c() / "Other" / "events.db", HostPath(),
                             std::filesystem::copy_options::overwrite_existing);
  auto storage = Start();
  const std::string k = kFolder;
  EXPECT_EQ(log().Count("300 ESE: database mismatch, starting recovery... path=" + k), 1u);
  std::vector<std::string> cleanups;
  for (const auto& line : log().lines())
    if (line.find("ESE: cleanup path=") != std::string::npos) cleanups.push_back(line);
  EXPECT_EQ(cleanups, (std::vector<std::string>{
                          "300 ESE: cleanup path=" + k + "log\\edb*.*",
                          "300 ESE: cleanup path=" + k + "system\\edb*.*",
                          "300 ESE: cleanup path=" + k + "temp\\tmp*.*",
                          "300 ESE: cleanup path=" + k + "events.*",
                      }));
  EXPECT_EQ(log().Count("400 ESE: database dropped, re-initializing..."), 1u);
  // Created once by the first start and once more after the drop. Neither process 1 nor process 2
  // survives: recovery gives up the data to get a database that opens.
  EXPECT_EQ(log().Count(kCreated), 2u);
  storage.reset();
  EXPECT_TRUE(Rows<process_start_table>().empty());
}

// Makes every recovery meet the mismatch again, as a file that cannot be
// deleted would.
class Reinjector : public logging::testing::CaptureSink {
 public:
  std::wstring name() const override { return L"reinject"; }
  void write(const logging::log_event& event) override {
    // The line is logged after the files are dropped and before the engine starts again, so a
    // fault armed here meets that next JetInit.
    if (std::string(event.text).find("database dropped") != std::string::npos)
      test::FailNextCall("JetInit", JET_errAttachedDatabaseMismatch);
  }
};

TEST_F(StorageTest, AMismatchThatSurvivesItsRecoveryFailsTheStartAfterThreeRounds) {
  logging::logger channel = logger();
  channel.add_sink(std::make_shared<Reinjector>());
  // The first mismatch is armed by hand; the sink arms the following ones, one per drop. The
  // initializing line thus appears once for the first try and once per round: three rounds make
  // three drops and four tries.
  test::FailNextCall("JetInit", JET_errAttachedDatabaseMismatch);
  EXPECT_THROW(Start(), JetBlue::Error::Exception);
  channel.remove_sink("reinject");
  EXPECT_EQ(log().Count("400 ESE: database dropped, re-initializing..."),
            static_cast<std::size_t>(EventDatabase::kRecoveryRounds));
  EXPECT_EQ(log().Count("400 ESE: initializing..."),
            static_cast<std::size_t>(EventDatabase::kRecoveryRounds + 1));
  EXPECT_EQ(CountWith({"200 ESE: is not ready, reason = ", "-1216", "'JetInit failed'"}), 1u);
}

TEST_F(StorageTest, AnotherStartFailureFailsTheStartWithItsReason) {
  // A full disk is no reason to drop the database: the start fails at once, with no recovery.
  test::FailNextCall("JetCreateIndexA", JET_errDiskFull);
  EXPECT_THROW(Start(), JetBlue::Error::Exception);
  EXPECT_EQ(CountWith({"200 ESE: is not ready, reason = ", "'JetCreateIndex failed'"}), 1u);
  EXPECT_EQ(log().Count("database mismatch"), 0u);
}

TEST_F(StorageTest, AFolderTheCodePageCannotHoldIsRefused) {
  // The closing backslash is added, since file names are appended to the folder as text. A
  // character the code page lacks must throw, because a substitute character would name a
  // different folder.
  EXPECT_EQ(EventStorage::NarrowFolder(L"C:\\Data\\killchain"), kFolder);
  EXPECT_THROW(EventStorage::NarrowFolder(L"C:\\Data\\\u4e2d\\"), std::runtime_error);
}

TEST_F(StorageTest, InsertsRefuseASecondUpidOnlyWherePrimaryAndLogEveryFailure) {
  {
    auto storage = Start();
    storage->Insert(Process(7));
    // The upid is the primary key of the process table, so a later time does not make the row new;
    // -1605 is the engine's duplicate-key error.
    storage->Insert(Process(7, kNow + 1));
    EXPECT_EQ(CountWith({"300 ESE: failed to insert data: ", "-1605",
                         "'JetUpdate failed', table = "
                         "process_start_table"}),
              1u);
    storage->Insert(Process(8));
    storage->Insert(Change(7));
    storage->Insert(Change(7));
    test::FailNextCall("JetUpdate", JET_errDiskFull);
    storage->Insert(Change(9));
    EXPECT_EQ(log().Count("ESE: failed to insert data: "), 2u);
    storage->Insert(Change(10));
    EXPECT_EQ(log().Count("500 ESE: record inserted, table = file_change_table"), 3u);
    // Two processes and three changes were committed; the duplicate process and the change that
    // met the full disk are not counted.
    EXPECT_EQ(storage->database().inserted(), 5u);
  }
  EXPECT_EQ(Rows<process_start_table>(), (std::vector{Process(7), Process(8)}));
  EXPECT_EQ(Rows<file_change_table>(), (std::vector{Change(7), Change(7), Change(10)}));
}

TEST_F(StorageTest, EveryThousandthInsertWritesTheDatabaseInfoRecord) {
  auto storage = Start();
  for (std::uint64_t upid = 1; upid < 1000; ++upid) storage->Insert(Change(upid));
  EXPECT_EQ(log().Count("Database info:"), 0u);
  storage->Insert(Change(1000));
  std::vector<std::string> records;
  for (const auto& line : log().lines())
    if (line.find("Database info:") != std::string::npos) records.push_back(line);
  ASSERT_EQ(records.size(), 1u);
  const std::regex form(
      "400 Database info:\r\nPage size      : 8192\r\nFile size      : [0-9]+\r\n"
      "Space available: [0-9]+\r\nSpace owned    : [0-9]+\r\nCache size     : [0-9]+");
  EXPECT_TRUE(std::regex_match(records[0], form)) << records[0];

  // A failed read after the commit keeps the row and says what failed.
  for (std::uint64_t upid = 1001; upid < 2000; ++upid) storage->Insert(Change(upid));
  test::FailNextCall("JetGetDatabaseInfoA", JET_errDiskIO);
  storage->Insert(Change(2000));
  EXPECT_EQ(log().Count("300 ESE: failed to get database information: "), 1u);
  EXPECT_EQ(log().Count("failed to insert data"), 0u);
  EXPECT_EQ(storage->database().inserted(), 2000u);
}

TEST_F(StorageTest, WithLevel400OffNoDatabaseInfoIsRead) {
  auto storage = Start();
  logging::logger channel = logger();
  // At level 300 the information record, a level 400 line, would be thrown away, so the thousandth
  // insert must not read the figures for it.
  channel.set_level(300);
  for (std::uint64_t upid = 1; upid <= 1000; ++upid) {
    if (upid == 1000) test::FailNextCall("JetGetDatabaseInfoA", JET_errDiskIO);
    storage->Insert(Change(upid));
  }
  channel.set_level(500);
  // The failure is still waiting: the compaction's first read meets it.
  EXPECT_THROW(storage->Compact(), JetBlue::Error::Exception);
  EXPECT_EQ(log().Count("200 ESE: compact database failed: "), 1u);
}

TEST_F(StorageTest, CleanupDeletesRowsOlderThanTheCutoffNewestFirstInBatches) {
  const std::uint64_t timeout = 168 * kHourIn100ns;
  // A row exactly at the cutoff stays and one a unit older goes. 168 hours are 168 *
  // 36,000,000,000 = 6,048,000,000,000 units of 100 ns, the timeout in the logged line.
  const std::uint64_t cutoff = kNow - timeout;
  auto storage = Start(168);
  storage->Insert(Change(1, cutoff));
  storage->Insert(Change(2, cutoff - 1));
  storage->Insert(Change(3, kNow));
  // A batch of 0 deletes nothing but still logs its line, hence the count of two below.
  EXPECT_EQ(storage->Cleanup<file_change_table>(0), 0u);
  EXPECT_EQ(storage->Cleanup<file_change_table>(256), 1u);
  EXPECT_EQ(log().Count("500 ESE: cleanup: table = file_change_table, now = " +
                        std::to_string(kNow) + ", timeout = 6048000000000"),
            2u);
  // 300 rows against a batch of 256 go as 256, then 44, then 0. The parameter limits one call, not
  // the whole expiry.
  for (std::uint64_t upid = 10; upid < 310; ++upid) storage->Insert(Process(upid, cutoff - upid));
  EXPECT_EQ(storage->Cleanup<process_start_table>(256), 256u);
  EXPECT_EQ(storage->Cleanup<process_start_table>(256), 44u);
  EXPECT_EQ(storage->Cleanup<process_start_table>(256), 0u);
  storage.reset();
  EXPECT_EQ(Rows<file_change_table>(), (std::vector{Change(1, cutoff), Change(3, kNow)}));
  EXPECT_TRUE(Rows<process_start_table>().empty());
}

TEST_F(StorageTest, ATimeoutReachingBeforeTheScaleExpiresNothing) {
  // 200,000 days are 172,800,000,000,000,000 units of 100 ns, more than the current time. An
  // unsigned difference would wrap to a huge cutoff and expire even new rows, so nothing may be
  // deleted, not even rows at times 0 and 1.
  auto storage = Start(HoursOfDays(200000));
  storage->Insert(Change(1, 1));
  storage->Insert(Change(2, 0));
  EXPECT_EQ(storage->Cleanup<file_change_table>(256), 0u);
  storage.reset();
  EXPECT_EQ(Rows<file_change_table>().size(), 2u);
}

TEST_F(StorageTest, TimeoutsAndPeriodsAreComputedWide) {
  // 49 days are 4,233,600,000 ms and still fit in 32 bits; 50 days are 4,320,000,000 and do not,
  // so the period is held at 0xFFFFFFFE. The hours are held at 0xFFFFFFFF in the same way, where
  // days * 24 would overflow.
  struct Case {
    std::uint32_t days, hours, period_ms;
  } cases[] = {
      {3, 72, 259200000u},
      {7, 168, 604800000u},
      {49, 1176, 4233600000u},
      {50, 1200, 0xFFFFFFFEu},
      {200000, 4800000, 0xFFFFFFFEu},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoursOfDays(c.days), c.hours) << c.days;
    EXPECT_EQ(CleanupPeriodMs(c.hours), c.period_ms) << c.days;
  }
}

// The shutdown counts the tables in its own order (registry before network),
// names a table whose count failed right after "table =", then reports the
// space and releases database, session and instance.
TEST_F(StorageTest, ShutdownCountsEveryTableInItsOrderThenReleasesInOrder) {
  auto storage = Start();
  storage->Insert(Process(1));
  storage->Insert(Process(2));
  for (std::uint64_t upid = 1; upid <= 3; ++upid) storage->Insert(Change(upid));
  // The seventh table opened at shutdown is registry_table.
  test::FailNthCall("JetOpenTableA", 7, JET_errDiskIO);
  const std::size_t from = log().lines().size();
  storage.reset();
  const auto all = log().lines();
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  const std::string failed =
      JetBlue::Error::Exception(JET_errDiskIO, JetBlue::kDatabaseSource, 28, "JetOpenTable failed")
          .what();
  const std::vector<std::string> counts{
      "400 ESE: table = process_start_table, records = 2",
      "400 ESE: table = process_image_table, records = 0",
      "400 ESE: table = file_change_table, records = 3",
      "400 ESE: table = file_rename_table, records = 0",
      "400 ESE: table = file_attributes_table, records = 0",
      "400 ESE: table = inject_table, records = 0",
      "300 ESE: failed to get records count: " + failed + ", table =registry_table",
      "400 ESE: table = network_connection_table, records = 0",
      "400 ESE: table = http_request_table, records = 0",
      "400 ESE: table = http_response_table, records = 0",
      "400 ESE: table = threat_processing, records = 0",
  };
  // Eleven count lines, one space line and four release lines make 16. A failed count takes its
  // table's place, and the tables after it are still counted.
  ASSERT_EQ(lines.size(), counts.size() + 5) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11), counts);
  EXPECT_TRUE(
      std::regex_match(lines[11], std::regex("400 ESE: page size = 8192 bytes, file size = [0-9]+ "
                                             "bytes, available space = [0-9]+ bytes, owned space = "
                                             "[0-9]+ bytes\\.")))
      << lines[11];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 12, lines.end()),
            (std::vector<std::string>{"500 ESE: closing database...", "500 ESE: ending session...",
                                      "500 ESE: releasing...", "500 ESE: shut down."}));
}

// The compaction reports the space of the file it detaches and of the one it
// reopens: the pages freed by an expiry are given back.
TEST_F(StorageTest, ACompactionLogsTheSpaceItDetachesAndTheSpaceItReopens) {
  // One unit before the cutoff, and a row goes further back by its upid, so the 200 rows are
  // expired while process 1000 at kNow stays.
  const std::uint64_t expired = kNow - 168 * kHourIn100ns - 1;
  auto storage = Start();
  for (std::uint64_t upid = 1; upid <= 200; ++upid) {
    process_start_table row = Process(upid, expired - upid);
    // 2000 characters in 200 rows come to at least 400,000 bytes, around 49 pages of 8192, so the
    // expiry has whole pages to free.
    row.command_line.assign(2000, 'x');
    storage->Insert(row);
  }
  storage->Insert(Process(1000));
  EXPECT_EQ(storage->Cleanup<process_start_table>(256), 200u);
  const std::size_t from = log().lines().size();
  storage->Compact();
  const auto all = log().lines();
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  const std::string space =
      "file size = ([0-9]+) bytes, available space = ([0-9]+) bytes, owned space = ([0-9]+) "
      "bytes\\.";
  // The matches keep iterators into the strings of lines, so that vector must outlive them. Group
  // 1 is the file size, 2 the available and 3 the owned space.
  std::smatch before, after;
  ASSERT_TRUE(std::regex_match(
      lines[0], before, std::regex("400 ESE: database detach\\. Page size = 8192 bytes, " + space)))
      << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{"400 ESE: compact database.", "400 ESE: opening database...",
                                      "400 ESE: ready."}));
  ASSERT_TRUE(
      std::regex_match(lines[4], after, std::regex("400 ESE: page size = 8192 bytes, " + space)))
      << lines[4];
  const auto number = [](const std::ssub_match& m) { return std::stoull(m.str()); };
  EXPECT_GT(number(before[2]), 0u) << "the expiry freed no page";
  EXPECT_EQ(number(after[2]), 0u);
  EXPECT_LT(number(after[1]), number(before[1]));
  EXPECT_EQ(number(before[3]), number(before[1]));
  storage.reset();
  EXPECT_EQ(Rows<process_start_table>(), std::vector{Process(1000)});
}

TEST_F(StorageTest, AFailedCompactionReopensTheDatabase) {
  auto storage = Start();
  storage->Insert(Change(1));
  test::FailNextCall("JetCompactA", JET_errDiskFull);
  EXPECT_THROW(storage->Compact(), JetBlue::Error::Exception);
  EXPECT_EQ(CountWith({"200 ESE: compact database failed: ", "'JetCompactA failed'"}), 1u);
  // No restart is needed: the database was opened again before the exception left Compact, so this
  // insert goes through.
  storage->Insert(Change(2));
  EXPECT_EQ(log().Count("failed to insert data"), 0u);
  storage->Compact();
  // The failed try logged no space line, so one is expected. The shutdown writes a line with the
  // same beginning, so the count comes before the reset.
  EXPECT_EQ(log().Count("400 ESE: page size = 8192 bytes, file size = "), 1u);
  storage.reset();
  EXPECT_EQ(Rows<file_change_table>().size(), 2u);
}

TEST_F(StorageTest, WhenTheReopenFailsTooEveryUseSaysSoUntilACompactionReopens) {
  auto storage = Start();
  storage->Insert(Change(1));
  test::FailNextCall("JetCompactA", JET_errDiskFull);
  test::FailNextCall("JetOpenDatabaseA", JET_errDiskIO);
  EXPECT_THROW(storage->Compact(), JetBlue::Error::Exception);
  // With the database closed, Insert logs the reason and drops the row, while Cleanup throws.
  storage->Insert(Change(2));
  EXPECT_EQ(log().Count("300 ESE: failed to insert data: ESE: database is not open, table = "
                        "file_change_table"),
            1u);
  EXPECT_THROW(storage->Cleanup<file_change_table>(256), std::runtime_error);
  // A compaction can start from a closed database too, and the opening at its end brings the
  // storage back into use.
  storage->Compact();
  storage->Insert(Change(3));
  storage.reset();
  EXPECT_EQ(log().Count("ESE: failed to get records count"), 0u);
  // These are changes 1 and 3: the one inserted while the database was closed was lost, not kept
  // for later.
  EXPECT_EQ(Rows<file_change_table>().size(), 2u);
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
