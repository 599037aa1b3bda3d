/*
 * Checks how record types become SQL tables, from the generated statement texts up to rows in a
 * real database file. The OplMapping and OplExpressions tests need no database: they compare
 * rendered text, look up fields and check the errors raised. The OplDatabase tests open a store,
 * create the tables of a schema through it, write records, and then read the result with the
 * sqlite3 command-line shell, so the layer under test is not its own witness. The records and
 * their mappings come from opl_test_schema.h, and changing a column there changes the texts
 * expected here.
 */
#include "extlib/cctool/include/cctool/opl/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "extlib/cctool/include/cctool/opl/query.h"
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

// One mapping with the exact texts expected of it. The pointers are borrowed: the table is the
// mapping's shared instance and the texts are literals.
struct StatementCase {
  const table_base* table;
  const char* create;
  const char* insert;
  const char* update;
  const char* remove;
};

// The three cases differ in how a row is selected. A text key and an integer key each put their
// own column in the where clause, while a table with no key falls back to rowid, which then
// appears as a parameter although it is not among the created columns.
TEST(OplMapping, GeneratesTheStatementTextsOfEachKindOfKey) {
  const StatementCase cases[] = {
      {&store_schema::mapping<stored_object>::instance(),
       "create table objects (uuid text primary key,path text,name text,virname text,virtype "
       "int,level int,time int,size int,status int,sent int,user text);",
       "insert into objects (uuid,path,name,virname,virtype,level,time,size,status,sent,user) "
       "values(:uuid,:path,:name,:virname,:virtype,:level,:time,:size,:status,:sent,:user);",
       "update objects set "
       "uuid=:uuid,path=:path,name=:name,virname=:virname,virtype=:virtype,level=:level,time=:"
       "time,size=:size,status=:status,sent=:sent,user=:user where uuid=:uuid;",
       "delete from objects where uuid=:uuid;"},
      {&log_schema::mapping<journal_entry>::instance(),
       "create table journal (source text,flagged int,stamp int,payload blob);",
       "insert into journal (source,flagged,stamp,payload) "
       "values(:source,:flagged,:stamp,:payload);",
       "update journal set source=:source,flagged=:flagged,stamp=:stamp,payload=:payload where "
       "rowid=:rowid;",
       "delete from journal where rowid=:rowid;"},
      {&log_schema::mapping<counter>::instance(),
       "create table counters (id int primary key,small int,total int);",
       "insert into counters (id,small,total) values(:id,:small,:total);",
       "update counters set id=:id,small=:small,total=:total where id=:id;",
       "delete from counters where id=:id;"},
  };
  for (const auto& c : cases) {
    // Names the table in a failure message, since the expectations are shared by all the cases.
    SCOPED_TRACE(c.table->table_name());
    EXPECT_EQ(c.table->create_sql(), c.create);
    EXPECT_EQ(c.table->insert_sql(), c.insert);
    EXPECT_EQ(c.table->update_sql(), c.update);
    EXPECT_EQ(c.table->delete_sql(), c.remove);
  }
  // The "_in" forms qualify only the table name. The column list and the parameter names must stay
  // the same, so a record binds to either form in the same way.
  const table_base& counters = log_schema::mapping<counter>::instance();
  EXPECT_EQ(counters.create_sql_in("inmem"),
            "create table inmem.counters (id int primary key,small int,total int);");
  EXPECT_EQ(counters.insert_sql_in("inmem"),
            "insert into inmem.counters (id,small,total) values(:id,:small,:total);");
}

// The list follows the order of store_schema::table_types, not the alphabet, which would put
// "objattrs" first.
TEST(OplMapping, TablesKeepDeclarationOrder) {
  const auto& tables = store_schema::tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_STREQ(tables[0]->table_name(), "objects");
  EXPECT_STREQ(tables[1]->table_name(), "objattrs");
  EXPECT_EQ(&store_schema::tables(), &tables) << "one list per process";
}

// Runs f and checks the category name, code and text of the error it raises. Tag selects the one
// exception type caught here; an error of a different type leaves the helper and fails the calling
// test. Returning without an error is recorded as a failure, and the calling test goes on.
template <class Tag>
void ExpectError(const std::function<void()>& f, const char* category, std::uint32_t code,
                 const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const opl_error<Tag>& e) {
    EXPECT_STREQ(e.context()->name(), category);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.description(), text);
  }
}

// The row id is not declared by the mapping, yet a lookup finds it in whatever case it is written
// and gives it as an integer key. Declared columns must match exactly, which is why "STATUS" fails
// further down although "status" is found.
TEST(OplMapping, FieldLookupByName) {
  const table_base& objects = store_schema::mapping<stored_object>::instance();
  for (const char* rowid : {"rowid", "ROWID", "RowId"}) {
    const field_base& f = objects.field_by_name(rowid);
    EXPECT_EQ(f.name(), "rowid");
    EXPECT_EQ(f.sql_type(), "int");
    EXPECT_TRUE(f.is_key());
  }
  EXPECT_EQ(objects.field_by_name("status").name(), "status");
  EXPECT_EQ(objects.field_by_name("uuid").sql_type(), "text");
  EXPECT_TRUE(objects.field_by_name("uuid").is_key());
  EXPECT_FALSE(objects.field_by_name("size").is_key());
  EXPECT_EQ(store_schema::mapping<object_attributes>::instance().field_by_name("rights").sql_type(),
            "blob");
  ExpectError<opl_runtime_error_type>([&] { objects.field_by_name("STATUS"); }, "opl_runtime_error",
                                      0xFFFFFFFF, "not found");
  ExpectError<opl_invalid_argument_error_type>([&] { objects.field_by_name(nullptr); },
                                               "opl_invalid_argument_error", 0xFFFFFFFF,
                                               "wrong field name");
  ExpectError<opl_invalid_argument_error_type>([] { table_base t(nullptr); },
                                               "opl_invalid_argument_error", 0xFFFFFFFF,
                                               "wrong mapping name");
  // The row id field can be described but not moved through a link: transfer raises an error
  // whatever record the link holds.
  ExpectError<opl_runtime_error_type>(
      [&] {
        counter c;
        typed_link<counter> link(c);
        objects.field_by_name("rowid").transfer(link);
      },
      "opl_runtime_error", 0xFFFFFFFF, "not implemented");
}

// A plain typed_link has no handling for the kind of the first field, the wide string uuid, so the
// transfer must raise an error that names the field. The code expected has six F digits, not the
// eight of the errors above.
TEST(OplMapping, ALinkWithoutTheMembersKindIsReported) {
  stored_object o;
  typed_link<stored_object> bare(o);
  ExpectError<opl_unexpected_filed_type>(
      [&] { store_schema::mapping<stored_object>::instance().fields()[0]->transfer(bare); },
      "opl_unexpected_filed_type", 0xFFFFFF, "unknown type for field 'uuid'");
}

// Gives each test its own store under the host root. Tests write through Open and check through
// Shell, which both reach the same file by kPath.
class OplDatabase : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // SQLite creates a missing database file but not a missing folder, so the folder must exist
    // before Open.
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Db"), ERROR_SUCCESS);
  }
  dblite::connection Open() {
    return dblite::connection(std::wstring(kPath), dblite::open_readwrite | dblite::open_create,
                              dblite::sync_off);
  }
  // Runs the sqlite3 program on the store and returns what it printed, errors included. It is a
  // separate process with its own connection, so it sees committed data only. The commands are
  // placed inside double quotes on a shell command line and must hold no double quote, dollar sign
  // or backquote. A non-zero exit fails the test but still returns the output.
  std::string Shell(const std::string& commands) {
    const std::string file = (host_root() / "shell.out").string();
    const std::string line = "sqlite3 '" + platform::fs::ToHostPath(kPath).string() + "' \"" +
                             commands + "\" > '" + file + "' 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    std::string out;
    // An output file that cannot be opened gives an empty string, which then fails the caller's
    // comparison.
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
      std::fclose(f);
    }
    return out;
  }
  static constexpr const wchar_t* kPath = L"C:\\Db\\store.db";
};

TEST_F(OplDatabase, CreateMakesEveryTableOnceAndTheShellSeesTheGeneratedTexts) {
  database db(Open());
  EXPECT_FALSE(store_schema::exists(db.connection()));
  store_schema::create(db);
  EXPECT_TRUE(store_schema::exists(db.connection()));
  store_schema::create(db);  // nothing to do the second time
  // SQLite keeps the text as written, except the leading keywords.
  auto stored = [](const table_base& t) {
    // "create table" is 12 characters long, so substr(12) keeps the text from the space before the
    // table name, and the keywords are put back in the capitals SQLite stores.
    return "CREATE TABLE" + t.create_sql().substr(12) + "\n";
  };
  EXPECT_EQ(Shell(".schema"), stored(store_schema::mapping<stored_object>::instance()) +
                                  stored(store_schema::mapping<object_attributes>::instance()));
  EXPECT_EQ(Shell("pragma page_size;"), "4096\n");
}

TEST_F(OplDatabase, AOneTableDatabaseIsNotCreatedAndCreateFailsWithoutChangingIt) {
  database db(Open());
  db.connection().execute(store_schema::mapping<object_attributes>::instance().create_sql());
  // One table of the two is not enough: exists is true only when the whole schema is there, so
  // create goes on to try.
  EXPECT_FALSE(store_schema::exists(db.connection()));
  try {
    store_schema::create(db);
    FAIL() << "created over a foreign table";
  } catch (const dblite::dblite_error& e) {
    // Code 1 is SQLite's general SQL error, used for many failures, so the text is checked as
    // well.
    EXPECT_EQ(e.code(), 1);
    EXPECT_NE(e.context()->description().find("already exists"), std::string::npos);
  }
  // The objects table created before the failure was rolled back with it, and
  // the connection is usable (no transaction left open).
  EXPECT_EQ(Shell(".tables"), "objattrs\n");
  // SQLite refuses to begin a transaction inside another, so this pair would raise an error if the
  // failed create had left one open.
  db.connection().begin_transaction();
  db.connection().commit_transaction();
}

// Covers both ways of selecting a row, by the record's key and by the row id passed in, along with
// values at the edges of their column types.
TEST_F(OplDatabase, WritesByKeyAndByRowId) {
  database db(Open());
  store_schema::create(db);
  log_schema::create(db);

  stored_object a;
  a.uuid = L"{a}";
  // One character outside ASCII and one beyond the 16-bit range, so that the conversion from wide
  // text to the database's UTF-8 is checked for both.
  a.name = L"caf\u00e9 \U0001F600.exe";
  // 0xFFFFFFF0 is 4294967280, and an unsigned 32-bit field is stored as the signed number with the
  // same bits: 4294967280 - 4294967296 = -16, the size the shell prints below.
  a.size = 0xFFFFFFF0u;
  a.time = 1LL << 40;
  std::int64_t id = 0;
  EXPECT_EQ(db.insert(a, &id), 1);
  EXPECT_EQ(id, 1);
  stored_object b = a;
  b.uuid = L"{b}";
  // The row id comes back as the return value; the pointer used for the first record is optional.
  EXPECT_EQ(db.insert(b), 2);

  a.status = 105;
  EXPECT_TRUE(db.update(a, 999)) << "the uuid, not the row id, selects the row";
  // The second row keeps status 4, the record's default, because b was copied before a.status
  // became 105.
  EXPECT_EQ(Shell("select rowid,status,size,time,name,typeof(name) from objects order by rowid;"),
            "1|105|-16|1099511627776|caf\u00e9 \U0001F600.exe|text\n"
            "2|4|-16|1099511627776|caf\u00e9 \U0001F600.exe|text\n");
  stored_object missing;
  missing.uuid = L"{none}";
  // A key that matches no row gives false rather than an error, even though row 1 exists.
  EXPECT_FALSE(db.update(missing, 1));
  EXPECT_FALSE(db.remove(missing, 1));
  // Row id 1 belongs to a, yet b is the row removed, because the record's uuid decides.
  EXPECT_TRUE(db.remove(b, 1));
  EXPECT_EQ(Shell("select uuid from objects;"), "{a}\n");

  journal_entry j;
  j.source = "probe";
  j.flagged = true;
  // SQLite integers are signed 64-bit, so all bits set is stored as -1.
  j.stamp = ~0ULL;
  // The zero byte in the middle shows that the blob is bound by its length: hex gives 780079, not
  // 78.
  j.payload = {'x', '\0', 'y'};
  const std::int64_t first = db.insert(j);
  j.source = "second";
  const std::int64_t second = db.insert(j);
  j.source = "changed";
  EXPECT_TRUE(db.update(j, first)) << "without keys the row id selects the row";
  EXPECT_EQ(Shell("select rowid,source,flagged,stamp,hex(payload) from journal order by rowid;"),
            std::to_string(first) + "|changed|1|-1|780079\n" + std::to_string(second) +
                "|second|1|-1|780079\n");
  EXPECT_TRUE(db.remove(j, second));
  EXPECT_FALSE(db.remove(j, second));
}

TEST_F(OplDatabase, RemoveWhereWithAndWithoutCondition) {
  database db(Open());
  log_schema::create(db);
  // Fills ids 1 to 5 with totals 10, 20, 30, 40 and 50.
  for (int i = 1; i <= 5; ++i) {
    counter c;
    c.id = i;
    c.total = i * 10;
    db.insert(c);
  }
  const table_base& counters = log_schema::mapping<counter>::instance();
  // The first condition takes id 1 (10 < 20) and the second id 4, so two rows go. Id 2 stays
  // because its total of 20 is not less than 20.
  EXPECT_EQ(
      db.remove_where<counter>(or_expr(less<std::int64_t>(counters.field_by_name("total"), 20),
                                       equal<std::int32_t>(counters.field_by_name("id"), 4))),
      2);
  EXPECT_EQ(Shell("select id from counters order by id;"), "2\n3\n5\n");
  EXPECT_EQ(db.remove_where<counter>(nullptr), 3) << "no condition: \"where 1\"";
  EXPECT_EQ(Shell("select count(*) from counters;"), "0\n");
}

TEST_F(OplDatabase, BindingSkipsParametersTheStatementLacksAndMatchesNamesWithoutCase) {
  database db(Open());
  store_schema::create(db);
  stored_object o;
  o.uuid = L"{u}";
  o.name = L"it's";
  o.level = 7;
  // The statement names three of the record's eleven columns, two of them in a different case from
  // the mapping.
  dblite::command<char> cmd(
      db.connection(), "insert into objects (uuid, name, level) values (:UUID, :Name, :level);");
  detail::makeup_query<stored_object> link(o, cmd);
  // Every field is offered to the statement, and those without a matching parameter must be passed
  // over. The path is therefore never bound and stays NULL, which quote tells apart from empty
  // text. The apostrophe in the name needs no escaping because it travels as a bound value.
  for (const auto& f : store_schema::mapping<stored_object>::instance().fields()) f->transfer(link);
  EXPECT_EQ(cmd.execute(), 1);
  EXPECT_EQ(Shell("select uuid,name,level,quote(path) from objects;"), "{u}|it's|7|NULL\n");
}

TEST_F(OplDatabase, AFailedBindIsReportedWithSqlitesCode) {
  database db(Open());
  log_schema::create(db);
  // The limit belongs to this one connection and is set after the tables are made. The source of
  // 100 characters exceeds it, so the insert fails while binding, before a row is written.
  sqlite3_limit(db.connection().native_handle(), SQLITE_LIMIT_LENGTH, 16);
  journal_entry j;
  j.source = std::string(100, 'x');
  try {
    db.insert(j);
    FAIL();
  } catch (const dblite::dblite_error& e) {
    EXPECT_EQ(e.code(), SQLITE_TOOBIG);
    EXPECT_EQ(e.context()->description(), "bind_param_value failed.");
  }
}

// Expected texts are put together from parameter(), because each operand makes its own parameter
// name and the test must not depend on how it looks.
TEST(OplExpressions, RenderCloneAndCopyKeepTheirOwnOperands) {
  const field_base& status = opl_test::objects().field_by_name("status");
  const field_base& name = opl_test::objects().field_by_name("name");
  const equal<std::int64_t> a(status, 1);
  const like<std::wstring> b(name, L"%x%");
  const or_expr either(a, b);
  EXPECT_EQ(either.render(),
            "(status=:" + a.parameter() + ") or (name like :" + b.parameter() + ")");
  // The operand a appears here twice, once inside either and once alone, and both places must
  // render the same parameter name so that one bound value serves both.
  const and_expr both(either, a);
  EXPECT_EQ(both.render(), "(" + either.render() + ") and (status=:" + a.parameter() + ")");
  const auto copy = both.clone();
  EXPECT_EQ(copy->render(), both.render()) << "a clone keeps the parameter names";
  const and_expr copied(both);
  EXPECT_EQ(copied.render(), both.render());
  EXPECT_STREQ(not_equal<std::int64_t>(status, 0).sql_operator(), "!=");
  EXPECT_STREQ(great_eq<std::wstring>(name, L"").sql_operator(), ">=");
  EXPECT_STREQ(less_eq<std::int64_t>(status, 0).sql_operator(), "<=");
}

// The first insert succeeds and the second breaks the key, so commit is never reached. Leaving the
// try block destroys guard, and the count of 0 shows that the first row went too.
TEST_F(OplDatabase, TransactionRollsBackWhenLeftActive) {
  database db(Open());
  log_schema::create(db);
  try {
    transaction guard(db.connection());
    guard.begin();
    counter c;
    c.id = 1;
    db.insert(c);
    db.insert(c);  // same key: fails
    guard.commit();
    FAIL();
  } catch (const dblite::dblite_error& e) {
    // Extended result codes keep the primary code in the low byte. For example 1555, a primary key
    // violation, is 0x613, and its low byte 0x13 is 19.
    EXPECT_EQ(e.code() & 0xFF, 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_EQ(Shell("select count(*) from counters;"), "0\n");
}

}  // namespace
}  // namespace cctool::opl
