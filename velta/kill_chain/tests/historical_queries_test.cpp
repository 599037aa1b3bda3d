#include "velta/kill_chain/historical_queries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/esent/test_control.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace test = platform::esent::test;
using bytes = std::vector<std::uint8_t>;

TEST(ImageFileName, IsTheFileNameWithItsExtension) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\Windows\\System32\\cmd.exe", L"cmd.exe"},
      {L"C:/tools/run.sh", L"run.sh"},
      {L"C:\\a.b\\name", L"name"},
      {L"C:\\dir\\trailing.", L"trailing"},
      {L"C:\\dir\\archive.tar.gz", L"archive.tar.gz"},
      {L"C:\\dir\\.profile", L".profile"},
      {L"C:name.exe", L"name.exe"},
      {L"plain", L"plain"},
      {L"C:\\dir\\", L""},
      {L"", L""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ImageFileName(path), name) << path.size();
}

class HistoricalTest : public OpenStorageTest {
 protected:
  // A process with its image row, started at kNow.
  void AddProcess(std::uint64_t upid, const std::string& image, bool with_image = true) {
    process_start_table p;
    p.timestamp = kNow;
    p.pid = static_cast<std::uint32_t>(upid + 1000);
    p.upid = upid;
    p.command_line = "\"" + image + "\" -run";
    storage().Insert(p);
    if (!with_image) return;
    process_image_table i;
    i.timestamp = kNow;
    i.upid = upid;
    i.name = image;
    storage().Insert(i);
  }
};

TEST_F(HistoricalTest, AnEmptyIntervalGivesFiveEmptyResultsWithoutALogLine) {
  AddProcess(1, "C:\\a.exe");
  file_change_table c;
  c.timestamp = kNow + 100;
  c.upid = 1;
  storage().Insert(c);
  const std::size_t before = log().lines().size();
  const std::uint64_t from = kNow + 1, to = kNow + 99;
  EXPECT_TRUE(storage().GetHistoricalProcesses(from, to).empty());
  EXPECT_TRUE(storage().GetHistoricalConnections(from, to).empty());
  EXPECT_TRUE(storage().GetHistoricalHttpRequests(from, to).empty());
  EXPECT_TRUE(storage().GetHistoricalRegistry(from, to).empty());
  EXPECT_TRUE(storage().GetHistoricalFiles(from, to).empty());
  // An interval whose ends are the wrong way round holds nothing either.
  EXPECT_TRUE(storage().GetHistoricalFiles(kNow + 200, kNow).empty());
  EXPECT_EQ(log().lines().size(), before);
}

TEST_F(HistoricalTest, BothEndsBelongToTheIntervalAndEqualTimesKeepTheirOrder) {
  const std::uint64_t from = kNow + 10, to = kNow + 20;
  const std::pair<std::uint64_t, std::string> rows[] = {
      {to + 1, "after"}, {to, "at to"},          {from + 5, "middle 1"},
      {from, "at from"}, {from + 5, "middle 2"}, {from - 1, "before"},
  };
  for (const auto& [timestamp, name] : rows) {
    file_change_table c;
    c.timestamp = timestamp;
    c.name = name;
    storage().Insert(c);
  }
  std::vector<std::wstring> names;
  for (const auto& item : storage().GetHistoricalFiles(from, to)) names.push_back(item.path);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"at from", L"middle 1", L"middle 2", L"at to"}));
}

TEST_F(HistoricalTest, ConnectionsCarryTheirProcessWhenItIsStillKnown) {
  AddProcess(7, "C:\\Program Files\\App\\app.exe");
  network_connection_table known;
  known.timestamp = kNow + 1;
  known.upid = 7;
  known.protocol = 6;
  known.direction = 2;
  known.local_address = "10.0.0.1";
  known.local_port = 50000;
  known.remote_address = "fe80::1";
  known.remote_port = 443;
  storage().Insert(known);
  network_connection_table gone = known;
  gone.timestamp = kNow + 2;
  gone.upid = 8;
  gone.protocol = 200;
  storage().Insert(gone);

  const auto items = storage().GetHistoricalConnections(kNow, kNow + 2);
  ASSERT_EQ(items.size(), 2u);
  system_audit::port_entry expected;
  expected.process = L"app.exe";
  expected.path = L"C:\\Program Files\\App\\app.exe";
  expected.state = 5;
  expected.local_ip = L"10.0.0.1";
  expected.local_port = 50000;
  expected.remote_ip = L"fe80::1";
  expected.remote_port = 443;
  expected.protocol = L"TCP";
  expected.pid = 1007;
  expected.creation_time = kNow + 1;
  expected.direction = 2;
  expected.upid = 7;
  EXPECT_EQ(items[0], expected);
  expected.process.clear();
  expected.path.clear();
  expected.pid = 0;
  expected.protocol = L"OTHER";
  expected.creation_time = kNow + 2;
  expected.upid = 8;
  EXPECT_EQ(items[1], expected);
}

TEST_F(HistoricalTest, HttpRequestsCarryTheirProcessAndTexts) {
  AddProcess(3, "C:\\browser.");
  AddProcess(4, "C:\\imageless.exe", false);
  http_request_table q;
  q.timestamp = kNow + 5;
  q.upid = 3;
  q.url = "http://example.test/\xC3\xA4";
  q.referrer = "http://ref.test/";
  q.user_agent = "agent/1";
  q.host = "example.test";
  storage().Insert(q);
  q.upid = 4;
  storage().Insert(q);

  const auto items = storage().GetHistoricalHttpRequests(kNow, kNow + 5);
  ASSERT_EQ(items.size(), 2u);
  const system_audit::network_activity expected{L"browser",
                                                L"C:\\browser.",
                                                L"http://ref.test/",
                                                L"http://example.test/\u00E4",
                                                L"agent/1",
                                                L"example.test",
                                                1003,
                                                3,
                                                kNow + 5};
  EXPECT_EQ(items[0], expected);
  // Without its image row the process side stays empty, the item remains.
  const system_audit::network_activity imageless{L"",
                                                 L"",
                                                 L"http://ref.test/",
                                                 L"http://example.test/\u00E4",
                                                 L"agent/1",
                                                 L"example.test",
                                                 0,
                                                 4,
                                                 kNow + 5};
  EXPECT_EQ(items[1], imageless);
}

TEST_F(HistoricalTest, ProcessesNeedTheirImageRow) {
  process_start_table p;
  p.timestamp = kNow;
  p.pid = 10;
  p.upid = 100;
  p.flags = 0x8;
  p.dynamic_flags = 0x11;
  p.user = "S-1-5-18";
  p.command_line = "svc -k";
  p.current_directory = "C:\\Windows\\";
  p.start_time = kNow - 50;
  p.usn = 77;
  p.integrity_level = 0x3000;
  p.terminal_session_id = 1;
  p.logon_session_id = 0x3E7;
  p.logon_session_type = 5;
  p.parent_pid = 4;
  p.parent_upid = 99;
  p.parent_image_name = "C:\\parent.exe";
  p.parent_command_line = "parent";
  p.parent_image_sha256 = bytes(32, 0xAB);
  p.grandparent_upid = 98;
  p.grandparent_image_name = "C:\\grand.exe";
  p.grandparent_command_line = "grand";
  p.grandparent_image_sha256 = bytes(32, 0xCD);
  storage().Insert(p);
  process_image_table i;
  i.timestamp = kNow;
  i.upid = 100;
  i.name = "C:\\Windows\\svc.exe";
  i.md5 = bytes(16, 0x11);
  i.sha256 = bytes(32, 0x22);
  storage().Insert(i);
  AddProcess(101, "C:\\no-image.exe", false);

  const auto items = storage().GetHistoricalProcesses(kNow, kNow);
  ASSERT_EQ(items.size(), 1u);
  const auto& r = *items[0];
  EXPECT_EQ(r.pid(), 10u);
  EXPECT_EQ(r.unique_pid(), 100u);
  EXPECT_EQ(r.image_path(), L"C:\\Windows\\svc.exe");
  EXPECT_EQ(r.user_sid(), L"S-1-5-18");
  EXPECT_EQ(r.image_hash_md5(), bytes(16, 0x11));
  EXPECT_EQ(r.image_hash_sha256(), bytes(32, 0x22));
  EXPECT_EQ(r.command_line(), L"svc -k");
  EXPECT_EQ(r.start_time(), kNow - 50);
  EXPECT_EQ(r.image_usn(), 77);
  EXPECT_EQ(r.integrity_level(), 0x3000);
  EXPECT_EQ(r.session_id(), 1);
  EXPECT_EQ(r.logon_id(), 0x3E7);
  EXPECT_EQ(r.logon_type(), 5);
  EXPECT_EQ(r.process_flags(), 0x8u);
  EXPECT_EQ(r.dynamic_flags(), 0x11u);
  EXPECT_EQ(r.parent_pid(), 4u);
  EXPECT_EQ(r.parent_unique_pid(), 99u);
  EXPECT_EQ(r.parent_image_path(), L"C:\\parent.exe");
  EXPECT_EQ(r.parent_command_line(), L"parent");
  EXPECT_EQ(r.parent_sha256(), bytes(32, 0xAB));
  EXPECT_EQ(r.grandparent_unique_pid(), 98u);
  EXPECT_EQ(r.grandparent_image_path(), L"C:\\grand.exe");
  EXPECT_EQ(r.grandparent_command_line(), L"grand");
  EXPECT_EQ(r.grandparent_sha256(), bytes(32, 0xCD));
  EXPECT_EQ(r.current_directory(), L"C:\\Windows\\");
}

TEST_F(HistoricalTest, RegistryItemsGetTheirBytesAndADamagedTextGoesWithoutData) {
  AddProcess(5, "C:\\reg.exe");
  struct Row {
    std::string key;
    std::uint8_t type;
    std::string data;
  };
  const Row rows[] = {
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\A", 4, "258"},
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Damaged", 4, "x12"},
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Large", 11, "99999999999999999999"},
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Binary", 3, "not base64!"},
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Multi", 7, "x\\0y\\0"},
  };
  std::uint64_t t = kNow;
  for (const auto& r : rows) {
    registry_table g;
    g.timestamp = ++t;
    g.upid = r.key.ends_with("Multi") ? 6 : 5;
    g.key = r.key;
    g.value = "v";
    g.data_type = r.type;
    g.data = r.data;
    storage().Insert(g);
  }
  const auto items = storage().GetHistoricalRegistry(kNow, t);
  ASSERT_EQ(items.size(), 5u);
  system_audit::registry_key_info first;
  first.path = L"\\REGISTRY\\MACHINE\\SOFTWARE\\A";
  first.value_name = L"v";
  first.data = {2, 1, 0, 0};
  first.last_write_time = kNow + 1;
  first.type = 4;
  first.pid = 1005;
  first.upid = 5;
  EXPECT_EQ(items[0], first);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(items[i].data.empty()) << i;
    EXPECT_EQ(items[i].type, rows[i].type);
    EXPECT_EQ(CountWith({"300 ", "key = " + rows[i].key}), 1u) << rows[i].key;
  }
  EXPECT_EQ(items[4].data, (bytes{'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}));
  // The writer of the last change is no longer known.
  EXPECT_EQ(items[4].pid, 0u);
}

TEST_F(HistoricalTest, FileItemsTakeTheirColumns) {
  AddProcess(9, "C:\\writer.exe");
  file_change_table c;
  c.timestamp = kNow + 3;
  c.upid = 9;
  c.name = "C:\\out\\file.bin";
  c.md5 = bytes(16, 1);
  c.sha256 = bytes(32, 2);
  c.size = 4096;
  c.creation_time = 11;
  c.modification_time = 22;
  c.change_time = 33;
  c.last_write_time = 44;
  c.attributes = 0x20;
  storage().Insert(c);
  const auto items = storage().GetHistoricalFiles(kNow + 3, kNow + 3);
  ASSERT_EQ(items.size(), 1u);
  const auto& f = items[0];
  EXPECT_EQ(f.path, L"C:\\out\\file.bin");
  EXPECT_EQ(f.size, 4096u);
  EXPECT_EQ(f.creation_time, 11u);
  EXPECT_EQ(f.last_write_time, 22u);
  EXPECT_EQ(f.change_time, 33u);
  EXPECT_EQ(f.last_access_time, 44u);
  EXPECT_EQ(f.attributes, 0x20u);
  EXPECT_EQ(f.md5, bytes(16, 1));
  EXPECT_EQ(f.sha256, bytes(32, 2));
  EXPECT_EQ(f.pid, 1009u);
  EXPECT_EQ(f.upid, 9u);
}

TEST_F(HistoricalTest, FailedRangeReadsLeaveNoSessionBehind) {
  for (std::uint64_t t = 1; t <= 3; ++t) {
    file_change_table c;
    c.timestamp = kNow + t;
    storage().Insert(c);
  }
  // Failures at every step of the read; the instance allows 128 sessions.
  const char* const steps[] = {"JetAttachDatabaseA", "JetOpenDatabaseA", "JetOpenTableA",
                               "JetBeginTransaction", "JetSeek",          "JetMove"};
  for (int i = 0; i < 200; ++i) {
    test::FailNextCall(steps[i % std::size(steps)], JET_errDiskIO);
    const auto rows = storage().database().FetchRange<file_change_table>(kNow, kNow + 3);
    // A failed move keeps the first row.
    EXPECT_EQ(rows.size(), i % std::size(steps) == 5 ? 1u : 0u) << steps[i % std::size(steps)];
  }
  test::ClearInjectedFailures();
  EXPECT_EQ(storage().database().FetchRange<file_change_table>(kNow, kNow + 3).size(), 3u);
  // A seek or a move that fails ends the recordset as the end of the rows
  // would, without an exception: the other four steps are logged (34, 34,
  // 33 and 33 times).
  EXPECT_EQ(CountWith({"300 ESE: failed to fetch data from the storage: ",
                       ", timestamp = [" + std::to_string(kNow) + ", " + std::to_string(kNow + 3) +
                           "], table = file_change_table"}),
            134u);
  // The writer's own attachment is untouched: inserts still work.
  file_change_table later;
  later.timestamp = kNow + 2;
  storage().Insert(later);
  EXPECT_EQ(storage().GetHistoricalFiles(kNow, kNow + 3).size(), 4u);
}

TEST_F(HistoricalTest, AnInsertCompletesWhileARangeIsRead) {
  for (std::uint64_t t = 1; t <= 3; ++t) {
    registry_table g;
    g.timestamp = kNow + t;
    g.data_type = 4;
    g.data = "1";
    storage().Insert(g);
  }
  std::atomic<bool> inserted{false};
  bool completed_during_read = false;
  std::thread writer;
  test::BeforeNthCall("JetMove", 1, [&] {
    writer = std::thread([&] {
      file_change_table c;
      c.timestamp = kNow;
      storage().Insert(c);
      inserted = true;
    });
    // Were the storage mutex held here, the insert could not finish.
    completed_during_read = WaitUntil([&] { return inserted.load(); }, std::chrono::seconds(30));
  });
  const auto rows = storage().database().FetchRange<registry_table>(kNow, kNow + 3);
  if (writer.joinable()) writer.join();
  EXPECT_TRUE(completed_during_read);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(storage().GetHistoricalFiles(kNow, kNow).size(), 1u);
}

// The rows of a range are those of one moment: a row the writer stores into
// the range while it is read comes with the next read.
TEST_F(HistoricalTest, ARangeReadGivesTheRowsOfOneMoment) {
  for (std::uint64_t t : {1, 3}) {
    registry_table g;
    g.timestamp = kNow + t;
    storage().Insert(g);
  }
  test::BeforeNthCall("JetMove", 1, [&] {
    registry_table g;
    g.timestamp = kNow + 2;
    storage().Insert(g);
  });
  std::vector<std::uint64_t> times;
  for (const auto& g : storage().database().FetchRange<registry_table>(kNow, kNow + 3))
    times.push_back(g.timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{kNow + 1, kNow + 3}));
  times.clear();
  for (const auto& g : storage().database().FetchRange<registry_table>(kNow, kNow + 3))
    times.push_back(g.timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{kNow + 1, kNow + 2, kNow + 3}));
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
