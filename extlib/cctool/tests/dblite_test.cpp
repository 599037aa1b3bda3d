/*
 * Exercises the SQLite wrapper against a real database file: SQL is compiled into commands, values
 * are bound, rows are read through recordsets, and failures are checked by code, text and source.
 * The Dblite fixture creates table t through db_, and several tests open the same file a second
 * time to see how connections affect each other or what an open sets. The lock tests run the
 * sqlite3 shell as a second process, with marker files that tell when its lock is held and when
 * its transaction is over.
 */
#include "extlib/cctool/include/cctool/dblite/dblite.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <thread>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace cctool::dblite {
namespace {

class Dblite : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Db"), ERROR_SUCCESS);
    db_ = connection(std::wstring(kPath), open_readwrite | open_create, sync_full);
    // The declared types matter to the type checks: bigint has no entry in the wrapper's type
    // table, so a null in big has no class to fall back on, while a null in name still counts as
    // text.
    db_.execute(
        "create table t (id integer primary key, name varchar(255), big bigint, data blob);");
  }
  static constexpr const wchar_t* kPath = L"C:\\Db\\store.db";
  connection db_;
};

TEST_F(Dblite, TwoStatementsCompileIntoTwoRecords) {
  command<char> cmd(db_, "select 1; select 2;");
  ASSERT_EQ(cmd.statement_count(), 2u);
  EXPECT_EQ(cmd.statement_text(0), "select 1;");
  // Each record keeps its own slice of the text, so the space between the statements belongs to
  // the second one.
  EXPECT_EQ(cmd.statement_text(1), " select 2;");
  // What follows the last semicolon is only a comment and yields no statement.
  EXPECT_EQ(command<char>(db_, "select 1; -- trailing comment").statement_count(), 1u);
}

TEST_F(Dblite, ThreeStatementRecordsetRunsEachStatementOnce) {
  auto rs = db_.query(
      "select 'first' as Word; insert into t (name) values ('a'); insert into t (name) values "
      "('b');");
  EXPECT_FALSE(rs.eof());
  EXPECT_EQ(rs.get_field("WORD").get_string(), "first");
  // Two rows while rs still stands on its select row: the inserts ran when the query was opened,
  // not when the reader moved on.
  EXPECT_EQ(db_.query("select count(*) as n from t;").get_field("n").get_int64(), 2);
  rs.move_next();
  EXPECT_TRUE(rs.eof());
}

TEST_F(Dblite, FieldsByNameAndTypeChecks) {
  command<char> insert(db_, "insert into t (name, big, data) values (:name, :big, :data);");
  insert.bind(":name", std::string_view("x"))
      .bind(":big", std::int64_t{1} << 40)
      .bind(":data", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(insert.execute(), 1);
  // Rebinding after execute reuses the compiled insert; this second row is all null and feeds the
  // null checks below.
  insert.bind_null(":name").bind_null(":big").bind_null(":data");
  EXPECT_EQ(insert.execute(), 1);

  auto rs = db_.query("select id, name, big, data from t order by id;");
  EXPECT_EQ(rs.get_field("Name").get_string(), "x");
  // The value is 1099511627776, so a cut to 32 bits on the way in or out would show.
  EXPECT_EQ(rs.get_field("BIG").get_int64(), std::int64_t{1} << 40);
  EXPECT_EQ(rs.get_field("data").get_blob(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_THROW(rs.get_field("missing"), std::out_of_range);
  // A text value is not converted to a number: the read raises a cast error with the wrapper's own
  // code -1.
  try {
    rs.get_field("name").get_int64();
    FAIL();
  } catch (const dblite_cast_error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.context()->description(), "wrong internal type");
  }
  rs.move_next();
  // Null reads as zero or empty text instead of failing. The class does not always reveal it
  // either: the null in name reports its declared text class, while big, whose declared type is
  // unknown, reports null_class.
  EXPECT_EQ(rs.get_field("big").get_int64(), 0);
  EXPECT_EQ(rs.get_field("name").get_string(), "");
  EXPECT_EQ(rs.get_field("name").get_type_class(), text_class);
  EXPECT_EQ(rs.get_field("big").get_type_class(), null_class);  // "bigint" maps to nothing
  EXPECT_EQ(rs.get_field("id").get_type_class(), integer_class);
}

TEST_F(Dblite, OutsideTextIsBoundNotPasted) {
  // The quote in this text would end a literal if it were pasted into the SQL. Bound to a
  // parameter it is stored and compared as plain data, so the lookup finds the row by the same
  // text.
  const std::string hostile = "x'); drop table t; --";
  command<char>(db_, "insert into t (name) values (?);")
      .bind(1, std::string_view(hostile))
      .execute();
  command<char> find(db_, "select name from t where name = ?;");
  find.bind(1, std::string_view(hostile));
  EXPECT_EQ(recordset(find).get_field("name").get_string(), hostile);
}

TEST_F(Dblite, ParameterNamesRowIdsAndChangeCounts) {
  command<char> insert(db_, "insert into t (name, big) values (:name, ?);");
  // The unnamed parameter gets an empty name but still takes a position. Binding by index starts
  // at 1 and counts both kinds, so :name is 1 and the question mark is 2.
  EXPECT_EQ(insert.parameter_names(), (std::vector<std::string>{":name", ""}));
  insert.bind(1, std::u16string_view(u"\u00e9t\u00e9 \U0001F600")).bind(2, std::int32_t{-2});
  EXPECT_EQ(insert.execute(), 1);
  EXPECT_EQ(db_.last_insert_rowid(), 1);
  insert.execute();
  EXPECT_EQ(db_.last_insert_rowid(), 2);
  EXPECT_EQ(db_.execute("update t set big = 5;"), 2);
  EXPECT_EQ(db_.changes(), 2);

  auto rs = db_.query("select name, big, length(name) as chars from t;");
  EXPECT_EQ(rs.get_field("name").get_u16string(), u"\u00e9t\u00e9 \U0001F600");
  // Three letters, a space and one emoji make 5 characters; the emoji takes two UTF-16 units, so
  // counting units would give 6.
  EXPECT_EQ(rs.get_field("chars").get_int64(), 5);
  EXPECT_TRUE(rs.find_field("BIG").has_value());
  // The beginning of a column name is no match. A miss is an empty result here, where get_field
  // throws.
  EXPECT_FALSE(rs.find_field("bi").has_value());
  EXPECT_FALSE(rs.find_field("missing").has_value());
  EXPECT_THROW(rs.get_field("big").get_u16string(), dblite_cast_error);
}

TEST(DbliteTypes, DeclaredTypeTable) {
  // Case, a length in brackets and words after the type name do not matter. BIGINT is not taken
  // for an integer, unlike SQLite's own affinity rule, which looks for INT anywhere in the name.
  EXPECT_EQ(declared_type_class("VARCHAR(255)"), text_class);
  EXPECT_EQ(declared_type_class("BIGINT"), unknown_class);
  EXPECT_EQ(declared_type_class("INTEGER PRIMARY KEY"), integer_class);
  EXPECT_EQ(declared_type_class("Timestamp"), integer_class);
  EXPECT_EQ(declared_type_class("numeric(10,2)"), float_class);
  EXPECT_EQ(declared_type_class("blob"), blob_class);
  EXPECT_EQ(declared_type_class(""), unknown_class);
}

TEST_F(Dblite, Errors) {
  try {
    // The constructor compiles the text, so bad SQL throws before any execute.
    command<char>(db_, "selec nothing;");
    FAIL();
  } catch (const dblite_error& e) {
    EXPECT_EQ(e.code(), 1);  // SQLITE_ERROR with SQLite's message
    EXPECT_NE(e.context()->description().find("syntax error"), std::string::npos);
  }
  connection closed;
  EXPECT_THROW(closed.query("select 1;"), dblite_error);
  EXPECT_THROW(connection(std::wstring(L"C:\\NoSuchFolder\\x.db"), open_readonly, sync_off),
               dblite_error);
}

// Each synchronous mode runs its pragma once right after the open; a second
// open of an open database changes nothing.
TEST_F(Dblite, TheSynchronousModeIsSetAtOpenAndAnOpenDatabaseIsNotOpenedAgain) {
  const std::int64_t kExpected[] = {0, 1, 2};
  for (int mode : {sync_off, sync_normal, sync_full}) {
    database db(std::wstring(kPath), open_readwrite, mode);
    // Indexing by the mode relies on sync_off, sync_normal and sync_full being 0, 1 and 2, the
    // numbers SQLite reports for them.
    EXPECT_EQ(db.create_command("pragma synchronous;").get_field(0).get_int64(), kExpected[mode]);
    db.open(L"C:\\Db\\other.db", open_readwrite | open_create, sync_full);
    EXPECT_EQ(db.path(), kPath);
    EXPECT_EQ(db.create_command("pragma synchronous;").get_field(0).get_int64(), kExpected[mode]);
  }
  // The second open passed open_create, so the missing file shows that it did nothing.
  EXPECT_FALSE(std::filesystem::exists(platform::fs::ToHostPath(L"C:\\Db\\other.db")));
}

TEST_F(Dblite, ExecuteSumsTheChangesOfEveryStatementAndRefusesARow) {
  db_.execute("insert into t (name) values ('a'); insert into t (name) values ('b');");
  command<char> three(db_,
                      "insert into t (name) values ('c'); update t set big = 1; "
                      "delete from t where name = 'a';");
  // One insert, an update of the three rows a, b and c, and one delete give 5.
  EXPECT_EQ(three.execute(), 1 + 3 + 1);
  // A query without rows is no error; its recordset opens at the end.
  EXPECT_TRUE(db_.create_command("select * from t where name = 'none';").eof());

  command<char> with_row(db_, "insert into t (name) values ('d'); select name from t;");
  try {
    // The statements run in order until one yields a row. Code 100 is SQLITE_ROW, passed on as the
    // error's code.
    with_row.execute();
    FAIL();
  } catch (const dblite_error& e) {
    EXPECT_EQ(e.code(), 100);
    EXPECT_EQ(e.context()->description(), "move_next failed.");
    EXPECT_STREQ(e.context()->file(), "extlib\\cctool\\include\\cctool\\dblite\\command");
  }
  // The insert before the select keeps its effect.
  EXPECT_EQ(db_.create_command("select count(*) from t where name = 'd';").get_field(0).get_int64(),
            1);
  ASSERT_EQ(with_row.statement_count(), 2u);
  // The records form a chain: null asks for the first, a record for the one after it, and the last
  // one gives null.
  auto* first = with_row.next_statement(nullptr);
  auto* second = with_row.next_statement(first);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(with_row.next_statement(second), nullptr);
}

// Every error the wrapper raises names its source and text.
TEST(DbliteErrors, TextsCodesAndSources) {
  struct Case {
    std::function<void()> call;
    int code;
    const char* text;
    const char* source;
  };
  const Case cases[] = {
      {[] { connection().create_command("select 1;"); }, -1, "database is not open",
       "extlib\\cctool\\include\\cctool/dblite/connection"},
      {[] { connection(std::wstring(L"C:\\NoSuchFolder\\x.db"), open_readonly, sync_off); }, 14,
       "unable to open database", "extlib\\cctool\\include\\cctool/dblite/connection"},
      {[] {
         connection db(std::wstring(L":memory:"), open_readwrite, sync_off);
         command<char>(db, "  ").execute();
       },
       -1, "command should be compiled", "extlib\\cctool\\include\\cctool\\dblite\\command"},
      {[] {
         connection db(std::wstring(L":memory:"), open_readwrite, sync_off);
         // Text that holds only a comment still makes a command; the error comes from the
         // recordset opened on it, as the expected source shows.
         recordset rs(command<char>(db, " -- nothing"));
       },
       -1, "command should be opened", "extlib\\cctool\\include\\cctool/dblite/recordset"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const dblite_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.text;
      EXPECT_EQ(e.context()->description(), c.text);
      EXPECT_STREQ(e.context()->file(), c.source) << c.text;
    }
  }
}

// Another connection alters the table after the statement was compiled: the
// statement is compiled again and gives the new table's rows.
TEST_F(Dblite, AStatementOfATableAlteredElsewhereIsPreparedAgainAndStepped) {
  db_.execute("insert into t (name) values ('a');");
  command<char> select(db_, "select * from t;");
  // A separate connection is needed: the change then reaches db_ only through the file, and the
  // select compiled above still holds the old columns.
  connection other(std::wstring(kPath), open_readwrite, sync_full);
  other.execute("alter table t add column extra integer default 7;");
  recordset rs(select);
  ASSERT_FALSE(rs.eof());
  // The star is expanded when a statement is compiled, so this column can be found only after a
  // second compile. The row is older than the column and shows its default.
  EXPECT_EQ(rs.get_field("extra").get_int64(), 7);
  rs.next();
  EXPECT_TRUE(rs.eof());
}

// A file made by someone else is read under restrictions in force before
// anything runs, and a query that runs past its budget is interrupted.
TEST_F(Dblite, AnUntrustedFileIsReadRestrictedAndWithinItsBudget) {
  db_.execute("insert into t (name) values ('a');");
  // Passing untrusted_file chooses the restricted open; its 50 is the budget that the endless
  // query below uses up.
  database db(std::wstring(kPath), sync_full, untrusted_file{50});
  int value = -1;
  sqlite3* handle = db.native_handle();
  // An argument of -1 changes nothing and only reports the present setting in value.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, -1, &value);
  EXPECT_EQ(value, 1);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &value);
  EXPECT_EQ(value, 0);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(db.create_command("pragma cell_size_check;").get_field(0).get_int64(), 1);
  EXPECT_EQ(db.create_command("select name from t;").get_field("name").get_string(), "a");
  EXPECT_THROW(db.execute("insert into t (name) values ('b');"), dblite_error);
  try {
    // The recursion counts up without a limit, and the count has no result until all rows are
    // read. Only the interrupt can end it, and it strikes inside create_command, before a
    // recordset is returned.
    db.create_command(
        "with recursive c(x) as (select 1 union all select x + 1 from c) "
        "select count(*) from c where x < 0;");
    FAIL();
  } catch (const dblite_error& e) {
    EXPECT_EQ(e.code(), SQLITE_INTERRUPT);
  }
  // The budget is per compiled text: the next query runs.
  EXPECT_EQ(db.create_command("select count(*) from t;").get_field(0).get_int64(), 1);
}

// A second process (the sqlite3 shell) holds an exclusive lock for a while.
class DbliteLock : public Dblite {
 protected:
  // Pipes SQL into the sqlite3 shell: take the exclusive lock, insert a row, touch ready, sleep,
  // commit, touch done. The pipeline runs in the background, so system returns at once, and
  // waiting for ready ensures that the lock is held before the test goes on.
  void HoldLock(int milliseconds) {
    const auto db = platform::fs::ToHostPath(kPath);
    ready_ = host_root() / "ready";
    done_ = host_root() / "done";
    // The sleep sits between the SQL lines, so the transaction stays open meanwhile; 300
    // milliseconds become "sleep 0.300000".
    const std::string script =
        "(echo 'begin exclusive;'; echo 'insert into t (name) values (1);'; "
        "echo '.shell touch \"" +
        ready_.string() + "\"'; sleep " + std::to_string(milliseconds / 1000.0) +
        "; echo 'commit;'; "
        "echo '.shell touch \"" +
        done_.string() + "\"') | sqlite3 \"" + db.string() + "\" >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(script.c_str()), 0);
    ASSERT_TRUE(WaitFor(ready_));
  }
  static bool WaitFor(const std::filesystem::path& file) {
    // At most 1000 waits of 5 ms, about five seconds; the check after the loop decides the result.
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::filesystem::exists(file);
  }
  void TearDown() override {
    // Lets the other process end its transaction before the base fixture is torn down. done_ is
    // empty if HoldLock was not called.
    if (!done_.empty()) WaitFor(done_);
    Dblite::TearDown();
  }
  std::filesystem::path ready_, done_;
};

TEST_F(DbliteLock, BusyRetriesSucceedAfterTheLockIsReleased) {
  HoldLock(300);
  db_.set_busy_limit(std::chrono::seconds(10));
  // The one row is the shell's own insert, visible only after its commit, so the query must have
  // waited for the lock.
  EXPECT_EQ(db_.query("select count(*) as n from t;").get_field("n").get_int64(), 1);
}

TEST_F(DbliteLock, BusyRetriesAreBounded) {
  HoldLock(400);
  // 50 ms is far less than the 400 ms of the lock, so the retries must run out first.
  db_.set_busy_limit(std::chrono::milliseconds(50));
  try {
    db_.execute("insert into t (name) values ('late');");
    FAIL();
  } catch (const dblite_error& e) {
    // SQLite's extended result codes keep the basic code in the low byte, so the mask accepts each
    // variety of busy.
    EXPECT_EQ(e.code() & 0xFF, 5);  // SQLITE_BUSY
  }
}

}  // namespace
}  // namespace cctool::dblite
