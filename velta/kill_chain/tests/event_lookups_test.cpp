/*
 * Tests what the event storage gives back: rows go in through Insert, and the look-ups must return
 * them as records with owner, request, image and trust details joined from other tables. A missing
 * partner row leaves the joined fields empty and logs a line, while a missing process asked for by
 * itself throws event_not_found. LookupTest holds the storage a test works on, and some tests
 * close it to read or change the database file directly. Failures are provoked by arming a fault
 * on a named Jet call before the look-up that must meet it.
 */
#include "velta/kill_chain/event_lookups.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/esent/test_control.h"
#include "tool/system_audit/convertor.h"
#include "velta/kill_chain/event_text.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace test = platform::esent::test;
using bytes = std::vector<std::uint8_t>;

file_change_table Change(std::uint64_t upid, std::uint64_t timestamp, std::uint8_t code,
                         const std::string& name = "C:\\f.txt", bytes id = {0x0A}) {
  file_change_table row;
  row.timestamp = timestamp;
  row.upid = upid;
  row.change = code;
  row.name = name;
  row.unique_id = std::move(id);
  return row;
}

// HexText must give the same text as the convertor, so the cases cover the empty value, bytes
// below 0x10 that need a leading zero, a 32-byte value and, last, each byte value once.
TEST(EventText, HexTextIsTheConvertorsHexText) {
  const bytes cases[] = {{}, {0x00}, {0x0A}, {0xDE, 0xAD}, {0xFF, 0x10, 0x01, 0x9C}, bytes(32, 0xA5)};
  for (const bytes& value : cases)
    EXPECT_EQ(HexText(value), system_audit::convertor::to_hex_string(value)) << value.size();
  bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(HexText(every), system_audit::convertor::to_hex_string(every));
}

// The pid is the low 32 bits of the upid and the command line carries the upid as text, so either
// shows which row came back.
process_start_table ProcessRow(std::uint64_t upid, std::uint64_t parent = 0,
                               const std::string& user = "S-1-5-21-1") {
  process_start_table row;
  row.timestamp = kNow;
  row.upid = upid;
  row.pid = static_cast<std::uint32_t>(upid);
  row.parent_upid = parent;
  row.user = user;
  row.command_line = "cmd " + std::to_string(upid);
  return row;
}

http_request_table Request(std::uint64_t upid, std::uint64_t id, const std::string& url) {
  http_request_table row;
  row.timestamp = kNow;
  row.upid = upid;
  row.id = id;
  row.url = url;
  row.remote_address = "10.0.0.2";
  row.remote_port = 80;
  return row;
}

// The size is derived from the request id, 1000 + 8 = 1008 for request 8, so a size read back
// shows which response it came from.
http_response_table Response(std::uint64_t upid, std::uint64_t request_id, bytes md5) {
  http_response_table row;
  row.timestamp = kNow;
  row.upid = upid;
  row.request_id = request_id;
  row.content_size = 1000 + request_id;
  row.content_md5 = std::move(md5);
  return row;
}

// The storage is held by pointer so that a test can close it in the middle, work on the database
// file, and open it again on the same folder.
class LookupTest : public KillChainTest {
 protected:
  void SetUp() override {
    KillChainTest::SetUp();
    storage_ = std::make_unique<EventStorage>(kFolder, 168);
  }
  // A test may have closed the storage already; reset on an empty pointer does nothing.
  void TearDown() override {
    storage_.reset();
    KillChainTest::TearDown();
  }
  EventStorage& storage() { return *storage_; }
  std::unique_ptr<EventStorage> storage_;
};

TEST_F(LookupTest, FileChangesAreTheCreatedFilesWithTheirOwners) {
  storage().Insert(ProcessRow(1, 0, "S-1-5-21-7"));
  // Owner rows: one of the same time, one a unit off, one empty.
  file_attributes_table owner{kNow + 1, 1, "S-1-5-18"};
  storage().Insert(owner);
  // Owners are joined by upid and exact time. This row sits at kNow + 3, one unit before the
  // created file at kNow + 4, so its SID must not appear on that file.
  storage().Insert(file_attributes_table{kNow + 3, 1, "S-1-5-19"});
  storage().Insert(file_attributes_table{kNow + 5, 1, ""});
  storage().Insert(Change(1, kNow + 1, 1));
  // Codes 2 and 3 are not creations: of the five changes of process 1, the look-up keeps those at
  // + 1, + 4 and + 5, in time order.
  storage().Insert(Change(1, kNow + 2, 2));
  storage().Insert(Change(1, kNow + 4, 1));
  storage().Insert(Change(1, kNow + 5, 1));
  storage().Insert(Change(1, kNow + 6, 3));
  storage().Insert(Change(2, kNow + 5, 1));
  // Process 2 also has an empty owner, but no process row to take a user from, so the fallback
  // itself meets a missing process. The file must still be returned.
  storage().Insert(file_attributes_table{kNow + 5, 2, ""});

  const auto files = storage().GetFileChanges(1);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].timestamp, kNow + 1);
  EXPECT_EQ(files[0].owner, "S-1-5-18");
  EXPECT_EQ(files[0].unique_id, "0a");
  EXPECT_EQ(files[1].timestamp, kNow + 4);
  EXPECT_EQ(files[1].owner, "");            // the owner row is a unit later
  EXPECT_EQ(files[2].owner, "S-1-5-21-7");  // an empty owner: the process's user
  // Process 2 is unknown: no owner, and the line.
  const auto unknown = storage().GetFileChanges(2);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].owner, "");
  EXPECT_EQ(log().Count("300 Process not found: UPID = 2"), 1u);
  EXPECT_EQ(log().Count("300 ESE: failed to fetch data from the storage: process not found, "
                        "upid = 2"),
            1u);
  // By name: created files only.
  EXPECT_EQ(storage().GetFileChangesByName("C:\\f.txt").size(), 4u);
  EXPECT_EQ(storage().GetFileChanges(3).size(), 0u);
}

// An ESE index key holds 255 bytes by default, and longer values are cut to fit. The two names
// have 300 characters and differ in the last one alone, so their keys are equal and the look-up
// must compare the whole name of a row it lands on.
TEST_F(LookupTest, NamesBeyondTheKeyLimitGiveOnlyTheirOwnRows) {
  const std::string stem = "C:\\" + std::string(296, 'd');
  const std::string a = stem + "a", b = stem + "b";
  ASSERT_EQ(a.size(), 300u);
  storage().Insert(Change(1, kNow, 1, a, {1}));
  storage().Insert(Change(2, kNow, 1, b, {2}));
  storage().Insert(file_rename_table{kNow, 1, a, {1}, "C:\\old-a"});
  storage().Insert(file_rename_table{kNow, 2, b, {2}, "C:\\old-b"});

  const auto files = storage().GetFileChangesByName(b);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].upid, 2u);
  const auto renames = storage().GetFileRenamesByName(a);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].ex_name, "C:\\old-a");
  // The index compares ASCII letters without case: so do we.
  std::string upper = b;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(storage().GetFileChangesByName(upper).size(), 1u);
  // This name shares the cut key with a stored row but equals none, so going by the index alone
  // would return rows here.
  EXPECT_EQ(storage().GetFileRenamesByName(stem + "c").size(), 0u);
}

TEST_F(LookupTest, DownloadsByMd5FindTheirRequestsAndAMalformedTextFindsNothing) {
  storage().Insert(Request(1, 7, "http://h:80/a"));
  storage().Insert(Request(2, 8, "http://h:80/b"));
  storage().Insert(Response(1, 7, {0xDE, 0xAD}));
  storage().Insert(Response(2, 8, {0xDE, 0xAD}));
  storage().Insert(Response(2, 9, {0xDE, 0xAD}));  // no such request
  storage().Insert(Response(3, 1, {}));            // no MD5 at all

  const auto downloads = storage().GetHttpDownloadsByMd5("dead");
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads[0].request.url, "http://h:80/a");
  EXPECT_EQ(downloads[0].request.remote_endpoint, "10.0.0.2:80");
  EXPECT_EQ(downloads[0].request.local_endpoint, "");
  EXPECT_EQ(downloads[0].content_md5, "dead");
  // The row was stored with size 1007, yet a download found by MD5 reports 0; GetHttpResponses
  // below is where the stored size comes through.
  EXPECT_EQ(downloads[0].content_size, 0u);
  EXPECT_EQ(downloads[1].request.url, "http://h:80/b");
  // Request 9 was not stored. The response stays in the list with empty request fields, and the
  // gap is logged.
  EXPECT_EQ(downloads[2].request.url, "");
  EXPECT_EQ(log().Count("300 HTTP request not found: ID = 9"), 1u);
  // An unknown MD5, the empty text, letters that are not hex, an odd count of digits and embedded
  // spaces. The empty text matters because the response of process 3 has an empty MD5, which must
  // not match it.
  for (const char* text : {"beef", "", "zz", "dea", "de ad x"})
    EXPECT_EQ(storage().GetHttpDownloadsByMd5(text).size(), 0u) << text;

  const auto responses = storage().GetHttpResponses(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].content_size, 1008u);
  EXPECT_EQ(responses[0].request.url, "http://h:80/b");
  EXPECT_EQ(responses[1].request.url, "");
  const auto requests = storage().GetHttpRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.url, "http://h:80/a");
}

TEST_F(LookupTest, ProcessesComeWithTheirFirstImageRow) {
  storage().Insert(ProcessRow(10));
  storage().Insert(ProcessRow(11, 10));
  storage().Insert(ProcessRow(12, 10));
  process_image_table image;
  image.timestamp = kNow;
  image.upid = 10;
  image.name = "C:\\a.exe";
  image.unique_id = {0xAB};
  image.signature_flags = 0x44;
  image.owner = "S-1-5-18";
  storage().Insert(image);
  // The same upid and time again with another name: the image table takes the second row, and the
  // one inserted first must win.
  image.name = "C:\\later.exe";
  storage().Insert(image);
  image.upid = 12;
  image.name = "C:\\c.exe";
  // The rows of process 10 have 0x44, both 0x04 and 0x40 set, and must read as trusted; 0x40 alone
  // must read as untrusted. So 0x04 decides when both bits are present.
  image.signature_flags = 0x40;
  storage().Insert(image);

  const ProcessRecord parent = storage().GetProcess(10);
  EXPECT_EQ(parent.pid, 10u);
  EXPECT_EQ(parent.command_line, "cmd 10");
  EXPECT_EQ(parent.image_name, "C:\\a.exe");
  EXPECT_EQ(parent.unique_id, "ab");
  EXPECT_EQ(parent.trust_status, kTrusted);
  EXPECT_EQ(parent.owner, "S-1-5-18");
  const auto children = storage().GetChildProcesses(10);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].upid, 11u);
  EXPECT_EQ(children[0].image_name, "");
  EXPECT_EQ(log().Count("300 Process image not found: UPID = 11"), 1u);
  EXPECT_EQ(children[1].image_name, "C:\\c.exe");
  EXPECT_EQ(children[1].trust_status, kUntrusted);
  EXPECT_EQ(storage().GetChildProcesses(11).size(), 0u);
}

// A look-up of one process has no empty result to give, so it throws, after logging the upid that
// the exception text lacks.
TEST_F(LookupTest, AnUnknownProcessThrowsAndLeavesTheStorageUnlocked) {
  try {
    storage().GetProcess(99);
    FAIL();
  } catch (const event_not_found& e) {
    EXPECT_STREQ(e.what(), "process not found");
  }
  EXPECT_EQ(log().Count("300 ESE: failed to fetch data from the storage: process not found, "
                        "upid = 99"),
            1u);
  // Insert reports trouble in the log and not to its caller, so the row is read back to prove that
  // the write went through.
  storage().Insert(ProcessRow(99));
  EXPECT_EQ(storage().GetProcess(99).upid, 99u);
}

// A snapshot serves its thread's look-ups in one transaction: inserts of
// other threads come after it, an insert of its own thread is refused
// instead of waiting on itself, and a snapshot that cannot begin leaves the
// look-ups to their own transactions.
TEST_F(LookupTest, ASnapshotServesItsThreadsLookUpsWhileOtherThreadsWriteAfterIt) {
  storage().Insert(ProcessRow(1));
  std::atomic<bool> written{false};
  // Declared outside the snapshot's block so that it can be joined after the snapshot ends.
  // Joining inside would hang, since the writer's insert waits for that end.
  std::thread writer;
  {
    EventSnapshot snapshot(storage().database());
    writer = std::thread([&] {
      storage().Insert(ProcessRow(2, 1));
      written = true;
    });
    EXPECT_EQ(storage().GetProcess(1).upid, 1u);
    EXPECT_THROW(storage().GetProcess(2), event_not_found);  // the writer waits for the snapshot
    EXPECT_TRUE(storage().GetChildProcesses(1).empty());
    // The insert returns normally and the refusal is a log line. The row is dropped, not queued:
    // process 3 is still unknown after the snapshot and has to be inserted again.
    storage().Insert(ProcessRow(3));
    EXPECT_EQ(CountWith({"300 ESE: failed to insert data: ESE: insert during a read snapshot of "
                         "this thread, table = process_start_table"}),
              1u);
    // The writer sets the flag after its insert returns, so false means that the insert is still
    // held back or has not begun.
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_EQ(storage().GetChildProcesses(1).size(), 1u);
  EXPECT_THROW(storage().GetProcess(3), event_not_found);
  storage().Insert(ProcessRow(3));
  EXPECT_EQ(storage().GetProcess(3).upid, 3u);

  // The transaction that fails is the snapshot's own. Its constructor logs this and does not
  // throw, and since no snapshot is then in force, the same thread may insert and read as usual.
  test::FailNthCall("JetBeginTransaction", 1, JET_errDiskIO);
  {
    EventSnapshot snapshot(storage().database());
    EXPECT_EQ(CountWith({"300 ESE: cannot begin a read snapshot: "}), 1u);
    storage().Insert(ProcessRow(4));
    EXPECT_EQ(storage().GetProcess(4).upid, 4u);
  }
}

// Registry codes differ from file codes: 0 is a creation and 2 a modification here, while a
// created file has 1. Rows with 1 and 3 go to neither list, so K1 and K5 must not appear.
TEST_F(LookupTest, RegistryChangesSplitIntoCreatedAndModified) {
  storage().Insert(registry_table{kNow, 5, 1, "K1", "", 0, "", 0, ""});
  storage().Insert(registry_table{kNow, 6, 1, "K1", "", 0, "", 0, ""});
  storage().Insert(registry_table{kNow + 1, 6, 2, "K2", "V", 4, "1", 0, ""});
  storage().Insert(registry_table{kNow + 2, 6, 0, "K3", "", 0, "", 0, ""});
  storage().Insert(registry_table{kNow + 3, 6, 2, "K4", "W", 1, "x", 0, ""});
  storage().Insert(registry_table{kNow + 4, 6, 3, "K5", "", 0, "", 0, ""});

  const RegistryChanges deleted = storage().GetRegistryChanges(5);
  EXPECT_TRUE(deleted.created.empty());
  EXPECT_TRUE(deleted.modified.empty());
  const RegistryChanges changes = storage().GetRegistryChanges(6);
  ASSERT_EQ(changes.created.size(), 1u);
  EXPECT_EQ(changes.created[0].key, "K3");
  ASSERT_EQ(changes.modified.size(), 2u);
  EXPECT_EQ(changes.modified[0].key, "K2");
  EXPECT_EQ(changes.modified[0].data, "1");
  EXPECT_EQ(changes.modified[0].data_type, 4);
  EXPECT_EQ(changes.modified[1].key, "K4");
}

TEST_F(LookupTest, ConnectionsInjectionsAndThreatActions) {
  network_connection_table connection;
  connection.timestamp = kNow;
  connection.upid = 4;
  connection.ipv6 = true;
  connection.local_address = "::1";
  connection.local_port = 1;
  connection.remote_address = "fe80::2";
  connection.remote_port = 443;
  connection.direction = 2;
  storage().Insert(connection);
  const auto connections = storage().GetNetworkConnections(4);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].local_endpoint, "[::1]:1");
  EXPECT_EQ(connections[0].remote_endpoint, "[fe80::2]:443");
  EXPECT_EQ(connections[0].direction, 2);

  inject_table injection;
  injection.timestamp = kNow;
  injection.upid = 4;
  // The two upids differ so that the look-ups cannot be confused: GetInjections finds the row by
  // 4, GetInjectionsBySubject by 5, and 4 as a subject finds nothing.
  injection.subject_upid = 5;
  storage().Insert(injection);
  ASSERT_EQ(storage().GetInjections(4).size(), 1u);
  EXPECT_EQ(storage().GetInjections(4)[0].subject_upid, 5u);
  EXPECT_EQ(storage().GetInjectionsBySubject(5).size(), 1u);
  EXPECT_EQ(storage().GetInjectionsBySubject(4).size(), 0u);

  storage().Insert(threat_processing{kNow, "T1", 3});
  storage().Insert(threat_processing{kNow, "T2", 4});
  storage().Insert(threat_processing{kNow + 1, "T1", 5});
  EXPECT_EQ(storage().writer().GetThreatActions("T1"), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_TRUE(storage().writer().GetThreatActions("T3").empty());
}

TEST_F(LookupTest, AFailedReadReturnsTheRowsReadBeforeItAndTheNextInsertWorks) {
  for (std::uint64_t t = 0; t < 3; ++t) {
    inject_table row;
    row.timestamp = kNow + t;
    row.upid = 4;
    storage().Insert(row);
  }
  // 13 fixed columns, read in one call each: the 14th call is the second
  // row's first.
  test::FailNthCall("JetRetrieveColumn", 14, JET_errDiskIO);
  // Calls 1 to 13 read the first row whole. The second row fails at its first column, so the list
  // ends after one row and the failure is logged in place of an exception.
  EXPECT_EQ(storage().GetInjections(4).size(), 1u);
  EXPECT_EQ(CountWith({"300 ESE: failed to fetch data: ", ", upid = 4, table = inject_table"}), 1u);
  // The sixth value is the upid. The fault is used up, so this row and the three old ones must
  // come back together.
  storage().Insert(inject_table{kNow, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(storage().GetInjections(4).size(), 4u);
}

TEST_F(LookupTest, AFixedColumnShorterThanItsTypeEndsTheListThere) {
  for (std::uint64_t t = 0; t < 3; ++t) {
    inject_table row;
    row.timestamp = kNow + t;
    row.upid = 4;
    storage().Insert(row);
  }
  storage_.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HostPath().c_str(), &db), SQLITE_OK);
    // Columns are stored under names made of c and a column id, so the id of pid is taken from the
    // catalogue table instead of being fixed here.
    const auto id = Query(HostPath(),
                          "SELECT columnid FROM _jet_columns WHERE table_name = 'inject_table' "
                          "AND name = 'pid'");
    ASSERT_EQ(id.size(), 1u);
    const std::string sql =
        "UPDATE \"t:inject_table\" SET c" + id[0] + " = x'0102' WHERE _rowid = 2";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  storage_ = std::make_unique<EventStorage>(kFolder, 168);
  // The intact third row is not returned either: the list ends at the first row that cannot be
  // read.
  EXPECT_EQ(storage().GetInjections(4).size(), 1u);
  EXPECT_EQ(log().Count("300 ESE: failed to fetch data: "), 1u);
  storage().Insert(inject_table{kNow, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(storage().GetInjections(9).size(), 1u);
}

TEST_F(LookupTest, EachLookUpNamesItsKeyInTheFailureLine) {
  struct Case {
    const char* what;
    std::function<void(EventStorage&)> call;
    std::string context;
  };
  // A context is what the logged line must end with. The first four name the table after the key;
  // the MD5, subject and threat look-ups end with the key itself.
  const Case cases[] = {
      {"name", [](EventStorage& s) { s.GetFileChangesByName("C:\\n"); },
       ", name = C:\\n, table = file_change_table"},
      {"rename", [](EventStorage& s) { s.GetFileRenamesByName("C:\\n"); },
       ", name = C:\\n, table = file_rename_table"},
      {"parent", [](EventStorage& s) { s.GetChildProcesses(7); },
       ", parent upid = 7, table = process_start_table"},
      {"upid", [](EventStorage& s) { s.GetNetworkConnections(7); },
       ", upid = 7, table = network_connection_table"},
      {"md5", [](EventStorage& s) { s.GetHttpDownloadsByMd5("00ff"); }, ", md5 = 00ff"},
      {"subject", [](EventStorage& s) { s.GetInjectionsBySubject(7); }, ", upid = 7"},
      {"threat", [](EventStorage& s) { s.writer().GetThreatActions("T"); }, ", id = T"},
  };
  for (const auto& c : cases) {
    // The fault hits the first table the look-up opens and is used up there, so the next case
    // starts without one.
    test::FailNextCall("JetOpenTableA", JET_errDiskIO);
    c.call(storage());
    const auto lines = log().lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("300 ESE: failed to fetch data: ", 0), 0u) << c.what << ": " << last;
    EXPECT_EQ(last.substr(last.size() - c.context.size()), c.context) << c.what << ": " << last;
  }
}

// A record is identified by its time, upid and unique id. Name, MD5 and size are changed here
// without breaking equality, so == says nothing about the other fields.
TEST(FileRecordTest, EqualityIsTimeUpidAndUniqueIdAlone) {
  FileRecord a;
  a.timestamp = 5;
  a.upid = 6;
  a.unique_id = "abcd";
  a.name = "C:\\a";
  FileRecord b = a;
  b.name = "C:\\b";
  b.md5 = "00";
  b.size = 9;
  EXPECT_TRUE(a == b);
  struct Case {
    const char* what;
    std::uint64_t timestamp;
    std::uint64_t upid;
    std::string unique_id;
  };
  const Case unequal[] = {
      {"a unit later", 6, 6, "abcd"},        {"another upid", 5, 7, "abcd"},
      {"a prefix of the id", 5, 6, "abc"},   {"a longer id", 5, 6, "abcd0"},
      {"an id in upper case", 5, 6, "ABCD"},
  };
  for (const auto& c : unequal) {
    FileRecord other = a;
    other.timestamp = c.timestamp;
    other.upid = c.upid;
    other.unique_id = c.unique_id;
    EXPECT_FALSE(a == other) << c.what;
  }
}

TEST_F(LookupTest, AFileRecordWrittenBackReadsBackEqual) {
  for (std::uint32_t status : {0u, 1u, 2u}) {
    FileRecord record;
    // The time grows with the status, so the record just stored is the last one read back, and the
    // list has status + 1 entries.
    record.timestamp = kNow + status;
    record.upid = 20;
    record.unique_id = "0102ff";
    record.name = "C:\\w.exe";
    record.md5 = "aa";
    record.sha256 = "bb";
    record.type = 3;
    record.creation_time = 4;
    record.last_write_time = 5;
    record.size = 6;
    record.attributes = 0x20;
    record.vendor_name = "Signer";
    record.trust_status = status;
    record.zone_id = 3;
    storage().StoreFileChange(record);
    const auto back = storage().GetFileChanges(20);
    ASSERT_EQ(back.size(), status + 1);
    const FileRecord& read = back.back();
    EXPECT_TRUE(read == record);
    EXPECT_EQ(read.trust_status, status);
    EXPECT_EQ(read.name, record.name);
    EXPECT_EQ(read.md5, "aa");
    EXPECT_EQ(read.sha256, "bb");
    EXPECT_EQ(read.type, 3u);
    EXPECT_EQ(read.creation_time, 4u);
    EXPECT_EQ(read.last_write_time, 5u);
    EXPECT_EQ(read.size, 6u);
    EXPECT_EQ(read.attributes, 0x20u);
    EXPECT_EQ(read.vendor_name, "Signer");
    EXPECT_EQ(read.zone_id, 3u);
  }
  // StoreFileChange throws on the unknown status 3, unlike Insert, which logs its failures.
  // Nothing is written, as the empty list for process 21 shows.
  FileRecord bad;
  bad.upid = 21;
  bad.trust_status = 3;
  try {
    storage().StoreFileChange(bad);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown trusted status");
  }
  EXPECT_EQ(storage().GetFileChanges(21).size(), 0u);
  storage_.reset();
  const auto rows = Rows<file_change_table>();
  ASSERT_EQ(rows.size(), 3u);
  // Status 0, 1 and 2 are stored as the flags 0, 0x4 and 0x40, which the look-up turned back into
  // the same status above.
  EXPECT_EQ(rows[0].signature_flags, 0u);
  EXPECT_EQ(rows[1].signature_flags, 0x4u);
  EXPECT_EQ(rows[2].signature_flags, 0x40u);
  // The write-back stores code 1, the creation code, or GetFileChanges would not return the
  // record. The id text "0102ff" becomes its three bytes again.
  EXPECT_EQ(rows[2].change, 1);
  EXPECT_EQ(rows[2].unique_id, (bytes{1, 2, 0xFF}));
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
