/*
 * Tests the store against a real SQLite file under a temporary host root, with the sqlite3 command
 * line program as an independent second view. Shell checks what the store wrote, and also plants
 * rows that the store has no method to add, such as patching runs. The fixture makes the directory
 * but not the file, so a test that needs tables calls Create first. The failure tests cover a
 * missing directory, a damaged file, a duplicate key and an unknown runtime id.
 */
#include "storages/nelmorstorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extlib/cctool/include/cctool/opl/schema.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/win_types.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system/velta_error.h"

namespace VELTA::Storages {
namespace {

class NelmorStorageTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base class has to set up the host root first, because the directory is created below it.
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Data"), ERROR_SUCCESS);
  }
  std::string Host() const { return platform::fs::ToHostPath(kPath).string(); }
  // What the sqlite3 program prints for `sql` on the store's file.
  std::string Shell(const std::string& sql) const {
    // The statement sits in double quotes for the shell, so SQL passed here must use single
    // quotes. Error output is merged in, so a failing statement shows up in the compared text.
    const std::string line = "sqlite3 -separator '|' '" + Host() + "' \"" + sql + "\" 2>&1";
    return platform::testing::CommandOutput(line.c_str()).value_or("<failed>");
  }
  // The text fields are derived from uid, so a test can rebuild the expected record from the same
  // two arguments.
  static _Nelmor Patch(const wchar_t* uid, std::int32_t type) {
    _Nelmor n;
    n.uid = uid;
    n.type = type;
    n.file_name = std::wstring(uid) + L".msp";
    n.display_name = L"Patch " + std::wstring(uid);
    n.more_info_url = L"https://example.invalid/" + std::wstring(uid);
    n.install_date = 20261219;
    return n;
  }
  static constexpr const wchar_t* kPath = L"C:\\Data\\nelmor.dat";
  NelmorStorage store_{kPath};
};

TEST_F(NelmorStorageTest, TheTablesAreDeclaredInOrderWithTheirKeys) {
  const auto& tables = NelmorStorageSchema::tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_STREQ(tables[0]->table_name(), "patches");
  EXPECT_STREQ(tables[1]->table_name(), "available");
  store_.Create(false);
  // The tables appear in the order of the schema's table_types tuple, not in the order of the
  // describe functions.
  EXPECT_EQ(Shell(".schema"),
            "CREATE TABLE patches (rtid text primary key,stime int,ftime int,stage int,reboot "
            "int,err_code int,ierr_code int,patch text,antipatch text);\n"
            "CREATE TABLE available (uid text primary key,type int,file_name text,display_name "
            "text,more_info_url text,install_date int);\n");
  // The last 11 characters are the update's condition, which shows that rows are matched by key
  // and not by row id.
  EXPECT_EQ(tables[0]->update_sql().substr(tables[0]->update_sql().size() - 11), "rtid=:rtid;");
  EXPECT_EQ(Shell("pragma page_size;"), "4096\n");
}

TEST_F(NelmorStorageTest, OpenFindsTheSchemaOnlyWhenBothTablesExist) {
  // This first call creates the empty file that the next three checks rely on.
  EXPECT_FALSE(store_.Open(true)) << "no file: opening makes an empty one";
  EXPECT_TRUE(platform::fs::PathExists(kPath));
  EXPECT_TRUE(platform::fs::GetFileAttributes(kPath) & platform::fs::FILE_ATTRIBUTE_HIDDEN)
      << "hidden whatever the result";
  EXPECT_TRUE(store_.ReadPatching().empty()) << "no tables: an empty list, no error";
  store_.Create(true);
  EXPECT_TRUE(store_.Open(false));

  // Dropping a table through the other program leaves a valid database, so Open answers false here
  // because of the schema check and not because of an error.
  Shell("drop table available;");
  EXPECT_FALSE(store_.Open(false)) << "one table of two";
}

TEST_F(NelmorStorageTest, ADamagedFileOpensAsNoStoreAndCreateRaisesItsDatabaseError) {
  const std::string junk(8192, 'x');
  // The content lacks SQLite's file header, so it is refused once the file is actually read.
  ASSERT_EQ(platform::fs::WriteFileBytes(kPath, junk.data(), junk.size()), ERROR_SUCCESS);
  EXPECT_FALSE(store_.Open(false));
  EXPECT_TRUE(store_.ReadAvailable().empty());
  try {
    store_.Create(false);
    FAIL();
  } catch (const StorageError& e) {
    // 26 is SQLITE_NOTADB; Create passes SQLite's code through, while Open and the read hide the
    // same failure.
    EXPECT_EQ(e.result(), 26) << "not a database";
    EXPECT_STREQ(e.file(), "storages\\nelmorstorage");
  }
}

TEST_F(NelmorStorageTest, OpenThatCannotOpenTheFileLogsAndAnswersFalse) {
  NelmorStorage nowhere(L"C:\\Missing\\nelmor.dat");
  EXPECT_FALSE(nowhere.Open(false));  // the channel takes its configuration on first use
  logging::testing::ScopedCapture log("storage");
  EXPECT_FALSE(nowhere.Open(true));
  // Exactly one line is expected, so trying to hide the file that does not exist must not log
  // anything.
  EXPECT_EQ(log->lines(),
            std::vector<std::string>{"300 NelmorStorage::Open: failed to open data storage "
                                     "C:\\Missing\\nelmor.dat, error: unable to open database"});
}

TEST_F(NelmorStorageTest, AvailablePatchesRoundTripAndClear) {
  store_.Create(true);
  store_.ClearAvailable();  // empty table
  store_.AddAvailable(Patch(L"{B}", 2));
  // Stored after {B} although it sorts before it, so that the later check can tell insertion order
  // from key order.
  store_.AddAvailable(Patch(L"{A}", 1));
  try {
    store_.AddAvailable(Patch(L"{A}", 3));
    FAIL() << "a uid stored twice";
  } catch (const StorageError& e) {
    // The low byte of an extended SQLite code is the primary code. For example, 1555 for a primary
    // key conflict gives 1555 & 0xff = 19, so the check holds with or without extended codes.
    EXPECT_EQ(e.result() & 0xff, 19) << "constraint";
  }
  const auto read = store_.ReadAvailable();
  // Also shows that the refused third insert left no row and did not alter {A}.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].uid, L"{B}") << "natural order";
  const _Nelmor expected = Patch(L"{A}", 1);
  EXPECT_EQ(read[1].uid, expected.uid);
  EXPECT_EQ(read[1].type, 1);
  EXPECT_EQ(read[1].file_name, expected.file_name);
  EXPECT_EQ(read[1].display_name, expected.display_name);
  EXPECT_EQ(read[1].more_info_url, expected.more_info_url);
  EXPECT_EQ(read[1].install_date, 20261219);
  EXPECT_EQ(Shell("select uid,type,file_name,install_date from available order by uid;"),
            "{A}|1|{A}.msp|20261219\n{B}|2|{B}.msp|20261219\n");

  store_.ClearAvailable();
  EXPECT_TRUE(store_.ReadAvailable().empty());
}

// The patch program writes the runs; the store reads, updates and removes them.
TEST_F(NelmorStorageTest, PatchingRecordsWrittenByAnotherProgramAreReadUpdatedAndRemoved) {
  store_.Create(true);
  // The values follow the column order of the table, so a change to the order in describe breaks
  // this insert.
  Shell(
      "insert into patches values ('{r1}',10,20,3,1,1603,7,'{p1};{p2}','{a1}');"
      "insert into patches values ('{r2}',11,21,0,0,0,0,'','');");
  auto runs = store_.ReadPatching();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].rtid, L"{r1}");
  EXPECT_EQ(runs[0].stime, 10);
  EXPECT_EQ(runs[0].ftime, 20);
  EXPECT_EQ(runs[0].stage, 3u);
  EXPECT_TRUE(runs[0].reboot);
  EXPECT_EQ(runs[0].err_code, 1603u);
  EXPECT_EQ(runs[0].ierr_code, 7u);
  EXPECT_EQ(runs[0].patch, L"{p1};{p2}");
  EXPECT_EQ(runs[0].antipatch, L"{a1}");

  runs[0].stage = 5;
  runs[0].reboot = false;
  // The record comes from a read and has a real row id, which UpdatePatching resets before it
  // matches by rtid.
  store_.UpdatePatching(runs[0]);
  _PatchingInfo stranger;
  stranger.rtid = L"{nobody}";
  store_.UpdatePatching(stranger);  // nothing stored under it: no effect, no error
  EXPECT_EQ(Shell("select rtid,stage,reboot from patches order by rtid;"), "{r1}|5|0\n{r2}|0|0\n");

  try {
    store_.RemovePatching(L"{nobody}");
    FAIL();
  } catch (const StorageError&) {
    FAIL() << "not a database error";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
    EXPECT_EQ(e.context()->description(), "eof query<R,DBTypes>::top");
  }
  store_.RemovePatching(L"{r1}");
  // {r2} must survive, which proves that the removal is limited to the one run.
  EXPECT_EQ(Shell("select rtid from patches;"), "{r2}\n");
}

TEST_F(NelmorStorageTest, ARecordMadeWithoutARuntimeIdCarriesTheNilGuid) {
  EXPECT_EQ(_PatchingInfo().rtid, L"00000000-0000-0000-0000-000000000000");
}

TEST_F(NelmorStorageTest, ClearEmptiesBothTables) {
  store_.Create(true);
  store_.AddAvailable(Patch(L"{A}", 1));
  // Columns other than the key stay null; that is enough here, because the rows are counted and
  // not read back.
  Shell("insert into patches (rtid) values ('{r1}');");
  store_.Clear();
  // One query counts both tables, so a single line shows that neither was missed.
  EXPECT_EQ(Shell("select (select count(*) from patches),(select count(*) from available);"),
            "0|0\n");
}

}  // namespace
}  // namespace VELTA::Storages
