#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "installer/ca/common/database.h"
#include "installer/ca/common/tables.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/msi/install.h"

namespace setup {
namespace {

namespace msi = platform::msi;

class Tables : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    msi::host::CreateDatabase(
        host_root() / "p.msi",
        {"CREATE TABLE Registry (Registry TEXT PRIMARY KEY, Root INTEGER, Key TEXT)",
         "CREATE TABLE Component (Component TEXT PRIMARY KEY, ComponentId TEXT, Directory_ TEXT)",
         "CREATE TABLE File (File TEXT PRIMARY KEY, Component_ TEXT, FileName TEXT)",
         "CREATE TABLE MoveFile (FileKey TEXT PRIMARY KEY, Component_ TEXT, SourceName TEXT, "
         "DestName TEXT, SourceFolder TEXT, DestFolder TEXT, Options INTEGER)",
         "INSERT INTO Component VALUES ('Main', '{X}', 'INSTALLDIR'), ('Late', '{Y}', 'LATEDIR')",
         "INSERT INTO File VALUES ('f1', 'Main', 'VELTA~1.EXE|velta.exe'), "
         "('f2', 'Main', 'plain.dll'), ('f3', 'Late', 'late.txt')"});
    install_ = msi::host::CreateSession(host_root() / "p.msi");
    msi::MsiSetPropertyW(install_, L"INSTALLDIR", L"C:\\Program Files\\Velta");
  }
  void TearDown() override {
    msi::MsiCloseHandle(install_);
    HostRootTest::TearDown();
  }
  MSIHANDLE install_ = 0;
};

TEST_F(Tables, TableInfoDescribesColumnsKeysAndTheSelectQuery) {
  Session session(install_, L"Test");
  const TableInfo info(session.GetDatabase(), L"Registry");
  EXPECT_EQ(info.columns(), (std::vector<std::wstring>{L"Registry", L"Root", L"Key"}));
  EXPECT_EQ(info.primary_keys(), std::vector<std::wstring>{L"Registry"});
  EXPECT_EQ(info.select_query(),
            L"select `Registry`.`Registry`, `Registry`.`Root`, `Registry`.`Key` from `Registry`");
  EXPECT_EQ(info.ColumnIndex(L"Registry"), 1u);
  EXPECT_EQ(info.ColumnIndex(L"Key"), 3u);
  try {
    info.ColumnIndex(L"key");
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), kInvalidArgCode);
  }
  try {
    TableInfo(session.GetDatabase(), L"");
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), static_cast<HRESULT>(0x800700A0u));
  }
  try {
    tables::Table(session, L"Nope");
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), static_cast<HRESULT>(0x8007065Cu));
    EXPECT_EQ(std::string(error.what()).rfind("There is no 'Nope' table.", 0), 0u);
  }
}

TEST_F(Tables, RecordsCheckTheirFieldRange) {
  Record record = Record::Create(2);
  record.CheckField(0);
  record.CheckField(2);
  EXPECT_THROW(record.CheckField(3), Exception);
  EXPECT_EQ(record.GetString(1), L"");
  record.SetInteger(1, 5);
  EXPECT_EQ(record.GetString(1), L"5");
  Record empty(0);
  EXPECT_FALSE(empty.TrySetString(1, L"x"));
}

TEST_F(Tables, FileReaderResolvesLongNamesAndFolders) {
  Session session(install_, L"Test");
  tables::File files(session, tables::Table::Condition(L"Component_", L"Main"));
  ASSERT_EQ(files.entries.size(), 2u);
  EXPECT_EQ(files.entries[0].file_name, L"velta.exe");
  EXPECT_EQ(files.entries[0].full_path, L"C:\\Program Files\\Velta\\velta.exe");
  EXPECT_EQ(files.entries[1].file_name, L"plain.dll");
  // A directory not resolved yet gives the file name alone.
  tables::File late(session, tables::Table::Condition(L"Component_", L"Late"));
  ASSERT_EQ(late.entries.size(), 1u);
  EXPECT_EQ(late.entries[0].full_path, L"late.txt");

  msi::MSIHANDLE db = msi::MsiGetActiveDatabase(install_);
  msi::MSIHANDLE view = 0;
  msi::MsiDatabaseOpenViewW(db, L"INSERT INTO File VALUES ('f4', 'Gone', 'x')", &view);
  msi::MsiViewExecute(view, 0);
  msi::MsiCloseHandle(view);
  msi::MsiCloseHandle(db);
  try {
    tables::File all(session);
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), kInvalidDataCode);
  }
}

TEST_F(Tables, MoveFileRowsAreTemporary) {
  {
    Session session(install_, L"Test");
    tables::MoveFileW move(session);
    move.AddRow(
        {L"K", L"CacheMsiPackage", L"p.msi", L"p.msi", L"SourceFolder", L"CachePackageFolder", 0});
    tables::Table check(session, L"MoveFile");
    auto row = check.Next();
    ASSERT_TRUE(row);
    EXPECT_EQ(check.Text(*row, L"DestFolder"), L"CachePackageFolder");
    EXPECT_EQ(check.Text(*row, L"Options"), L"0");
    EXPECT_FALSE(check.Next());
    EXPECT_THROW(move.AddRow({L"K", L"C", L"a", L"a", L"S", L"D", 0}), Exception);
  }
  msi::MsiCloseHandle(install_);
  install_ = msi::host::CreateSession(host_root() / "p.msi");
  Session again(install_, L"Test");
  tables::Table check(again, L"MoveFile");
  EXPECT_FALSE(check.Next());
}

TEST(TemporaryRowKeys, AreDistinctUpperCaseHex) {
  std::set<std::wstring> keys;
  for (int i = 0; i < 20; ++i) {
    const std::wstring key = tables::NewTemporaryRowKey();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 20u);
}

TEST(ComponentActionClass, ClassifiesStatePairs) {
  using namespace platform::msi;
  struct Case {
    int installed, action, expected;
  } cases[] = {
      {INSTALLSTATE_LOCAL, INSTALLSTATE_LOCAL, 3},
      {INSTALLSTATE_SOURCE, INSTALLSTATE_DEFAULT, 3},
      {INSTALLSTATE_LOCAL, INSTALLSTATE_ABSENT, 2},
      {INSTALLSTATE_SOURCE, INSTALLSTATE_REMOVED, 2},
      {INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL, 1},
      {INSTALLSTATE_UNKNOWN, INSTALLSTATE_SOURCE, 1},
      {INSTALLSTATE_LOCAL, INSTALLSTATE_UNKNOWN, 0},
      {INSTALLSTATE_ABSENT, INSTALLSTATE_ABSENT, 0},
      {INSTALLSTATE_ABSENT, INSTALLSTATE_DEFAULT, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tables::ClassifyComponentStates(c.installed, c.action), c.expected)
        << c.installed << "/" << c.action;
}

TEST_F(Tables, FailCodeReadsSixteenBitNumbers) {
  EXPECT_EQ(tables::GetComponentActionClass(install_, L"Unknown"), 0);
  EXPECT_EQ(GetFailCode(install_), 0);
  struct Case {
    const wchar_t* value;
    unsigned short code;
  } cases[] = {{L"1603", 1603}, {L" 42 ", 42}, {L"-1", 65535}, {L"40000", 900}, {L"12a", 900}};
  for (const Case& c : cases) {
    msi::MsiSetPropertyW(install_, L"SetupResultCode", c.value);
    EXPECT_EQ(GetFailCode(install_), c.code) << c.value;
  }
  SetFailCode(install_, 1602);
  EXPECT_EQ(msi::host::Property(install_, L"SetupResultCode"), L"1602");
}

}  // namespace
}  // namespace setup

namespace setup {
namespace {

// A reader's value is bound to a marker of the view, never pasted into its
// text; one holding a quote or a control character is no key of a package
// table and is refused before a view opens.
TEST_F(Tables, ConditionValuesAreBoundAndQuotesAreRefusedBeforeTheViewOpens) {
  Session session(install_, L"Test");
  const std::size_t handles = msi::host::OpenHandles();
  const std::wstring refused[] = {
      L"Main' OR '1'='1",
      L"x' UNION SELECT name, sql, type FROM sqlite_master WHERE '1'='1",
      L"Main\"", L"Main`", L"Main\n", std::wstring(L"Main\0x", 6)};
  for (const std::wstring& value : refused) {
    try {
      tables::File files(session, tables::Table::Condition(L"Component_", value));
      ADD_FAILURE() << "accepted";
    } catch (const Exception& error) {
      EXPECT_EQ(error.code(), kInvalidDataCode);
    }
  }
  EXPECT_EQ(msi::host::OpenHandles(), handles);

  const tables::Filter filter = tables::Table::Condition(L"Component_", L"Main");
  EXPECT_EQ(filter.clause, L" WHERE `Component_`=?");
  EXPECT_EQ(filter.values, std::vector<std::wstring>{L"Main"});
  // Other characters are plain text of a key: no row, no error.
  tables::File none(session, tables::Table::Condition(L"Component_", L"Main OR 1=1 --"));
  EXPECT_TRUE(none.entries.empty());
  tables::Component one(session, tables::Table::Condition(L"Component", L"Late"));
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].directory, L"LATEDIR");
}

}  // namespace
}  // namespace setup
