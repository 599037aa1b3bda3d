/*
 * Exercises queries and cursors against a real SQLite file, from the generated SELECT text to the
 * values read back. A query is refined by where and order_by, which return new queries, and is
 * then run by count, first, top, snapshot, snapshot_ids or range; the last three give cursors that
 * are walked with eof, current and next. Two tests use the sqlite3 shell as a second process, to
 * write a row and to hold a lock.
 */
#include "extlib/cctool/include/cctool/opl/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extlib/cctool/tests/opl_test_schema.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace cctool::opl {
namespace {

using opl_test::counter;
using opl_test::journal_entry;
using opl_test::log_schema;
using opl_test::object_attributes;
using opl_test::store_schema;
using opl_test::stored_object;

class OplQuery : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Db"), ERROR_SUCCESS);
    db_ = std::make_unique<database>(dblite::connection(
        std::wstring(kPath), dblite::open_readwrite | dblite::open_create, dblite::sync_off));
    store_schema::create(*db_);
    log_schema::create(*db_);
  }
  void TearDown() override {
    db_.reset();
    HostRootTest::TearDown();
  }
  // Returns the new row id, which tests keep to compare with what cursors report. Callers pass a
  // different uuid for each row.
  std::int64_t Add(const wchar_t* uuid, const wchar_t* name, std::int64_t time,
                   std::int32_t status = 4) {
    stored_object o;
    o.uuid = uuid;
    o.name = name;
    o.time = time;
    o.status = status;
    return db_->insert(o);
  }
  // Takes the cursor by value, so walking it to the end leaves the caller's cursor where it was.
  static std::vector<std::wstring> Names(cursor<stored_object> c) {
    std::vector<std::wstring> names;
    for (; !c.eof(); c.next()) {
      stored_object o;
      c.current(o);
      names.push_back(o.name);
    }
    return names;
  }
  // Shared with the tests that pass the same file to the sqlite3 shell, which needs it converted
  // by ToHostPath.
  static constexpr const wchar_t* kPath = L"C:\\Db\\store.db";
  std::unique_ptr<database> db_;
};

TEST_F(OplQuery, SelectTexts) {
  const auto all = db_->query<stored_object>();
  EXPECT_EQ(all.select_sql("count(*)"), "SELECT count(*) FROM objects  ") << "no \"where\"";

  // where leaves its source query alone, so "all" can be checked again below after two refinements
  // were derived from it.
  const auto one = all.where(equal<std::int64_t>(opl_test::objects().field_by_name("status"), 105));
  const auto two = one.where(equal<std::int64_t>(opl_test::objects().field_by_name("status"), 106));
  const std::string text = two.select_sql("rowid");
  EXPECT_EQ(opl_test::mask_suffixes(text),
            "SELECT rowid FROM objects where (status=:status_#) and (status=:status_#) ");
  const auto names = opl_test::parameters(text);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]) << "two comparisons on one column bind two parameters";
  EXPECT_EQ(all.select_sql("rowid"), "SELECT rowid FROM objects  ") << "refining left it alone";

  const auto ordered = two.order_by(opl_test::objects().field_by_name("name"), true);
  EXPECT_EQ(ordered.order(), "order by name collate nocase desc , rowid  desc ");
  EXPECT_EQ(ordered.order_by(opl_test::objects().field_by_name("time"), false).order(),
            "order by time collate nocase asc , rowid  asc ")
      << "a second order replaces the first";
  // The offset comes first in the call but last in the SQL: (20, 10) skips 20 rows and returns up
  // to 10.
  EXPECT_EQ(detail::paging_suffix(20, 10), " LIMIT 10 OFFSET 20 ");
}

TEST_F(OplQuery, ParameterNamesNeverRepeat) {
  const field_base& time = opl_test::objects().field_by_name("time");
  std::set<std::string> names;
  // Each comparison is a temporary that is gone before the next one is made, so a name derived
  // from its address could come up again. The set drops duplicates, so its size reveals a repeat.
  for (int i = 0; i < 10000; ++i) names.insert(great<std::int64_t>(time, i).parameter());
  EXPECT_EQ(names.size(), 10000u);
  for (const auto& n : names) ASSERT_EQ(opl_test::mask_suffixes(":" + n), ":time_#");
}

// Times run from 0 to 10 and both bounds are strict, so 1 and 9 drop out and the seven rows 2 to 8
// remain.
TEST_F(OplQuery, TwoComparisonsOnOneColumnSelectTheRowsBetween) {
  for (int t = 0; t <= 10; ++t) Add((L"{" + std::to_wstring(t) + L"}").c_str(), L"n", t);
  const field_base& time = opl_test::objects().field_by_name("time");
  const auto between = db_->query<stored_object>()
                           .where(great<std::int64_t>(time, 1))
                           .where(less<std::int64_t>(time, 9))
                           .order_by(time, false);
  EXPECT_EQ(between.count(), 7);
  std::vector<std::int64_t> times;
  for (auto c = between.snapshot(); !c.eof(); c.next()) {
    stored_object o;
    c.current(o);
    times.push_back(o.time);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8}));
}

// On no rows, first reports false while top throws. A cursor over nothing is at its end from the
// start, and reading an object or an id from it throws as well.
TEST_F(OplQuery, EmptyTable) {
  const auto q = db_->query<stored_object>();
  EXPECT_EQ(q.count(), 0);
  stored_object o;
  EXPECT_FALSE(q.first(o));
  try {
    q.top(o);
    FAIL();
  } catch (const opl_error<opl_out_of_range_error_type>& e) {
    EXPECT_STREQ(e.context()->name(), "opl_out_of_range_error");
    EXPECT_EQ(e.description(), "eof query<R,DBTypes>::top");
  }
  for (auto c : {q.snapshot(), q.snapshot_ids(), q.range(0, 10)}) {
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(c.size(), 0);
    try {
      c.current(o);
      FAIL();
    } catch (const opl_error<opl_out_of_range_error_type>& e) {
      EXPECT_EQ(e.description(), "eof cursor<R>");
    }
    EXPECT_THROW(c.current_id(), opl_error<opl_out_of_range_error_type>);
  }
}

// Ignoring case, the names sort as A, a, b, B, C: "A" was added before "a", and "b" before "B".
// Descending turns the row ids round too, so the result is the exact reverse, C, B, b, a, A.
TEST_F(OplQuery, SnapshotsRangesAndIds) {
  std::vector<std::int64_t> ids;
  const wchar_t* names[] = {L"b", L"A", L"a", L"C", L"B"};
  for (int i = 0; i < 5; ++i)
    ids.push_back(Add((L"{" + std::to_wstring(i) + L"}").c_str(), names[i], i));
  const auto by_name =
      db_->query<stored_object>().order_by(opl_test::objects().field_by_name("name"), false);
  EXPECT_EQ(Names(by_name.snapshot()), (std::vector<std::wstring>{L"A", L"a", L"b", L"B", L"C"}))
      << "letter case ignored, row ids break ties";
  const auto descending =
      db_->query<stored_object>().order_by(opl_test::objects().field_by_name("name"), true);
  EXPECT_EQ(Names(descending.snapshot()),
            (std::vector<std::wstring>{L"C", L"B", L"b", L"a", L"A"}));

  // Offset 1 skips "A", and three rows follow. An offset at or past the row count gives an empty
  // cursor, and a count that is too large gives what is left, here 2 of 5.
  auto page = by_name.range(1, 3);
  EXPECT_EQ(page.size(), 3);
  EXPECT_EQ(Names(page), (std::vector<std::wstring>{L"a", L"b", L"B"}));
  EXPECT_EQ(by_name.range(5, 3).size(), 0) << "offset past the end";
  EXPECT_TRUE(by_name.range(7, 3).eof());
  EXPECT_EQ(by_name.range(3, 100).size(), 2);

  std::vector<std::int64_t> walked;
  for (auto c = descending.snapshot_ids(); !c.eof(); c.next()) walked.push_back(c.current_id());
  EXPECT_EQ(walked, (std::vector<std::int64_t>{ids[3], ids[4], ids[0], ids[2], ids[1]}));

  stored_object o;
  std::int64_t rowid = 0;
  ASSERT_TRUE(descending.first(o, &rowid));
  EXPECT_EQ(o.name, L"C");
  EXPECT_EQ(rowid, ids[3]);
  auto c = by_name.snapshot();
  c.current(o, &rowid);
  EXPECT_EQ(rowid, ids[1]);
}

// The query is a temporary that is gone once the cursor exists. A row added later does not appear,
// and the three names can still be read after remove_where with a null condition has emptied the
// table.
TEST_F(OplQuery, ASnapshotIsFixedAndOutlivesItsQuery) {
  for (int i = 0; i < 3; ++i) Add((L"{" + std::to_wstring(i) + L"}").c_str(), L"x", i);
  auto c = db_->query<stored_object>().snapshot();
  Add(L"{late}", L"late", 9);
  db_->remove_where<stored_object>(nullptr);
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(Names(c).size(), 3u);
  EXPECT_EQ(db_->query<stored_object>().count(), 0);
}

TEST_F(OplQuery, EveryValueKindComesBackAsWritten) {
  journal_entry j;
  j.source = "s\xC3\xA9";
  j.flagged = true;
  // Above the signed 64-bit maximum, while SQLite integers are signed, so the bits must survive
  // the conversion both ways.
  j.stamp = 0xFEDCBA9876543210ULL;
  // Starts with a zero byte, so a payload treated as a C string would come back empty.
  j.payload = {'\0', 'a', '\xFF'};
  const std::int64_t id = db_->insert(j);
  journal_entry read;
  std::int64_t rowid = 0;
  ASSERT_TRUE(db_->query<journal_entry>().first(read, &rowid));
  EXPECT_EQ(rowid, id);
  EXPECT_EQ(read.source, j.source);
  EXPECT_EQ(read.flagged, true);
  EXPECT_EQ(read.stamp, j.stamp);
  EXPECT_EQ(read.payload, j.payload);

  object_attributes a;
  a.uuid = L"\U0001F600\u00e9";
  a.attrs = -5;
  a.rights = {1, 2, 250};
  a.write_time = -(1LL << 50);
  db_->insert(a);
  object_attributes b;
  db_->query<object_attributes>().top(b);
  EXPECT_EQ(b.uuid, a.uuid);
  EXPECT_EQ(b.attrs, -5);
  EXPECT_EQ(b.rights, a.rights);
  EXPECT_EQ(b.write_time, a.write_time);

  stored_object big;
  big.uuid = L"{big}";
  big.size = 0xFFFFFFFFu;
  db_->insert(big);
  stored_object back;
  db_->query<stored_object>().top(back);
  EXPECT_EQ(back.size, 0xFFFFFFFFu) << "32-bit members round-trip through their 32-bit form";
}

TEST_F(OplQuery, NullsReadAsZeroAndEmptyAndWrongKindsFail) {
  // Raw SQL puts in what typed members cannot hold: nulls, and a text in small. SQLite keeps
  // 'text' as text even in an integer column, since it does not convert to a number.
  db_->connection().execute(
      "insert into objects (uuid, level, name) values ('{n}', null, null);"
      "insert into counters (id, small, total) values (1, 'text', 2);");
  stored_object o;
  // Preset so that the checks show a NULL overwriting the member with 0 or an empty string instead
  // of leaving it as it was.
  o.level = 9;
  o.name = L"kept?";
  db_->query<stored_object>().top(o);
  EXPECT_EQ(o.level, 0);
  EXPECT_EQ(o.name, L"");
  counter c;
  try {
    db_->query<counter>().top(c);
    FAIL();
  } catch (const dblite::dblite_cast_error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.context()->description(), "wrong internal type");
  }
}

TEST_F(OplQuery, RowsOfTheSqliteShellComeBackThroughCursors) {
  const std::string line =
      "sqlite3 '" + platform::fs::ToHostPath(kPath).string() +
      "' \"insert into objects (uuid,name,time,status) values ('{s}','sh\u00e9ll.exe',42,106);\"";
  ASSERT_EQ(std::system(line.c_str()), 0);
  const auto q = db_->query<stored_object>().where(
      equal<std::wstring>(opl_test::objects().field_by_name("uuid"), L"{s}"));
  auto c = q.snapshot();
  // Asserted because current would throw on an empty cursor.
  ASSERT_EQ(c.size(), 1);
  stored_object o;
  c.current(o);
  EXPECT_EQ(o.name, L"sh\u00e9ll.exe");
  EXPECT_EQ(o.time, 42);
  EXPECT_EQ(o.status, 106);
  EXPECT_EQ(o.level, 0) << "a column the shell left unset is NULL and reads as 0";
}

// Reads open connections of their own; each keeps the wrapper's bounded wait
// on a locked database instead of failing at once.
TEST_F(OplQuery, ReadsWaitForAnotherProcesssLock) {
  const auto ready = host_root() / "ready";
  const auto done = host_root() / "done";
  // The shell reads its input in order, so "ready" appears once the exclusive lock is held and the
  // row is inserted, and "done" after the commit about 0.3 seconds later. The trailing & lets
  // std::system return while the writer still runs.
  const std::string script =
      "(echo 'begin exclusive;'; echo \"insert into objects (uuid) values ('{locked}');\"; "
      "echo '.shell touch \"" +
      ready.string() + "\"'; sleep 0.3; echo 'commit;'; echo '.shell touch \"" + done.string() +
      "\"') | sqlite3 '" + platform::fs::ToHostPath(kPath).string() + "' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(script.c_str()), 0);
  // Polls every 5 ms for up to 2000 rounds, at least 10 seconds in all, then reports whether the
  // file exists.
  auto wait_for = [](const std::filesystem::path& file) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::filesystem::exists(file);
  };
  // Without this wait the count could run before the writer has its lock, and the test would show
  // nothing about waiting.
  ASSERT_TRUE(wait_for(ready));
  EXPECT_EQ(db_->query<stored_object>().count(), 1) << "counted after the writer's commit";
  // Keeps the test from ending while the writer still uses the database and the host root.
  EXPECT_TRUE(wait_for(done));
}

}  // namespace
}  // namespace cctool::opl
