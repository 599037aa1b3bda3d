/*
 * Drives the installer API through its public calls against a small SQLite package that is created
 * anew for each test. The fixture opens a session on that package, and the host functions play the
 * installer's side: they set modes and states, supply an action runner and read the log. Queries
 * follow the order open, execute, fetch, close, with records carrying parameters in and rows out.
 * The cases cover properties, formatting, records, views, temporary rows, conditions, other
 * packages and deferred sessions. Many of them pin the exact error code, since callers branch on
 * it.
 */
#include "platform/msi/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"

namespace platform::msi {
namespace {

// Reads one field as text. `size` goes in as the capacity with the terminator and comes back as
// the length without it, so values may have at most 255 characters.
std::wstring RecordString(MSIHANDLE record, UINT field) {
  wchar_t buffer[256];
  DWORD size = 256;
  EXPECT_EQ(MsiRecordGetStringW(record, field, buffer, &size), ERROR_SUCCESS);
  return std::wstring(buffer, size);
}

// Gives each test its own package with an empty MoveFile table and two Feature rows, plus a
// session open on it. The path is kept so that a test can open a second session on the same file.
class MsiInstall : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base class goes first because host_root() is used right after it.
    HostRootTest::SetUp();
    database_ = host_root() / "package.msi";
    // The EDR row has a null Title although Title is part of the key; SQLite permits this, and the
    // IS NULL queries rely on it.
    host::CreateDatabase(database_,
                         {"CREATE TABLE MoveFile (FileKey TEXT PRIMARY KEY, Component_ TEXT, "
                          "SourceName TEXT, DestName TEXT, SourceFolder TEXT, DestFolder TEXT, "
                          "Options INTEGER)",
                          "CREATE TABLE Feature (Feature TEXT, Title TEXT, PRIMARY KEY (Feature, "
                          "Title))",
                          "INSERT INTO Feature VALUES ('Core', 'Core files'), ('EDR', NULL)"});
    session_ = host::CreateSession(database_);
  }
  void TearDown() override {
    // The session goes before the base class tears down the root that holds its database file.
    MsiCloseHandle(session_);
    HostRootTest::TearDown();
  }

  std::filesystem::path database_;
  MSIHANDLE session_ = 0;
};

TEST_F(MsiInstall, PropertiesAnswerWithTheLengthProtocol) {
  ASSERT_EQ(MsiSetPropertyW(session_, L"INSTALLDIR", L"C:\\Program Files\\X\\"), ERROR_SUCCESS);
  // A buffer of one character with size 0 asks only for the length.
  wchar_t empty[1] = {L'\0'};
  DWORD size = 0;
  EXPECT_EQ(MsiGetPropertyW(session_, L"INSTALLDIR", empty, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 19u);
  wchar_t buffer[32];
  size = 32;
  EXPECT_EQ(MsiGetPropertyW(session_, L"INSTALLDIR", buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer, size), L"C:\\Program Files\\X\\");
  // Not set: empty, and still "more data" for a buffer without room for the terminator.
  size = 0;
  EXPECT_EQ(MsiGetPropertyW(session_, L"NOTSET", empty, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 0u);
  // Names are case-sensitive; an empty value removes the property.
  EXPECT_EQ(host::Property(session_, L"installdir"), L"");
  MsiSetPropertyW(session_, L"INSTALLDIR", L"");
  EXPECT_EQ(host::Property(session_, L"INSTALLDIR"), L"");
  // An unknown handle and an empty name give different codes, so a caller can tell which argument
  // was wrong.
  EXPECT_EQ(MsiGetPropertyW(0xFFFFFF, L"A", buffer, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiGetPropertyW(session_, L"", buffer, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(MsiInstall, ModesStatesAndActions) {
  // The mode is read before and after it is set, so the second check cannot pass by default.
  EXPECT_EQ(MsiGetMode(session_, MSIRUNMODE_MAINTENANCE), 0);
  host::SetMode(session_, MSIRUNMODE_MAINTENANCE, true);
  EXPECT_NE(MsiGetMode(session_, MSIRUNMODE_MAINTENANCE), 0);

  int installed = 0, action = 0;
  // A component is unknown until the host has given it a state; the same call succeeds after that.
  EXPECT_EQ(MsiGetComponentStateW(session_, L"C", &installed, &action), ERROR_UNKNOWN_COMPONENT);
  host::SetComponentState(session_, L"C", INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL);
  ASSERT_EQ(MsiGetComponentStateW(session_, L"C", &installed, &action), ERROR_SUCCESS);
  EXPECT_EQ(installed, INSTALLSTATE_ABSENT);
  EXPECT_EQ(action, INSTALLSTATE_LOCAL);

  host::SetFeatureState(session_, L"EDR", INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL);
  // Changes only what is to be done with the feature: `action` goes from LOCAL to ABSENT.
  EXPECT_EQ(MsiSetFeatureStateW(session_, L"EDR", INSTALLSTATE_ABSENT), ERROR_SUCCESS);
  ASSERT_EQ(MsiGetFeatureStateW(session_, L"EDR", &installed, &action), ERROR_SUCCESS);
  EXPECT_EQ(action, INSTALLSTATE_ABSENT);
  // Setting a state does not create the feature; an unknown name is an error.
  EXPECT_EQ(MsiSetFeatureStateW(session_, L"Nope", INSTALLSTATE_ABSENT), ERROR_UNKNOWN_FEATURE);

  // Without a runner the action is reported as not called, which differs from an action that ran
  // and failed.
  EXPECT_EQ(MsiDoActionW(session_, L"Deferred"), ERROR_FUNCTION_NOT_CALLED);
  std::vector<std::wstring> ran;
  // Captures `ran` by reference, so the vector has to live as long as actions may run in this
  // test. The runner's result is expected back from MsiDoActionW unchanged.
  host::SetActionRunner(session_, [&](std::wstring_view name) {
    ran.emplace_back(name);
    return name == L"Cancel" ? ERROR_INSTALL_USEREXIT : ERROR_SUCCESS;
  });
  EXPECT_EQ(MsiDoActionW(session_, L"Deferred"), ERROR_SUCCESS);
  EXPECT_EQ(MsiDoActionW(session_, L"Cancel"), ERROR_INSTALL_USEREXIT);
  EXPECT_EQ(ran, (std::vector<std::wstring>{L"Deferred", L"Cancel"}));
}

TEST_F(MsiInstall, FormatsTemplatesAndLogsMessages) {
  MsiSetPropertyW(session_, L"P", L"value");
  // The value of NAME is the name of another property. [[NAME]] first becomes [P] and then value,
  // which shows that inner brackets are resolved first.
  MsiSetPropertyW(session_, L"NAME", L"P");
  const MSIHANDLE record = MsiCreateRecord(2);
  MsiRecordSetStringW(record, 1, L"first");
  MsiRecordSetInteger(record, 2, 42);
  // The cases cover record fields, a missing property that formats to nothing, an escaped bracket,
  // and an unclosed bracket left as text. For [~] the expected string is built with length 3,
  // because it holds a null character that would otherwise end it.
  struct Case {
    const wchar_t* text;
    std::wstring expected;
  } cases[] = {
      {L"[1]-[2]", L"first-42"}, {L"[P]/[Missing]", L"value/"},
      {L"[[NAME]]", L"value"},   {L"a[~]b", std::wstring(L"a\0b", 3)},
      {L"[\\[]x", L"[x"},        {L"open [P", L"open [P"},
  };
  for (const Case& c : cases) {
    // Field 0 holds the template, and fields 1 and up are what [1] and [2] refer to.
    MsiRecordSetStringW(record, 0, c.text);
    DWORD size = 0;
    wchar_t empty[1];
    EXPECT_EQ(MsiFormatRecordW(session_, record, empty, &size), ERROR_MORE_DATA) << c.text;
    // The first call reported the length without the terminator, so the buffer needs one more.
    std::vector<wchar_t> buffer(size + 1);
    DWORD length = size + 1;
    ASSERT_EQ(MsiFormatRecordW(session_, record, buffer.data(), &length), ERROR_SUCCESS);
    // Compares by the returned length and not up to the first null, which the [~] case needs.
    EXPECT_EQ(std::wstring(buffer.data(), length), c.expected) << c.text;
  }
  MsiRecordSetStringW(record, 0, L"[1]");
  // The message is formatted from the record before it is logged, so the log shows first and not
  // [1].
  EXPECT_EQ(MsiProcessMessage(session_, INSTALLMESSAGE_INFO, record), 0);
  EXPECT_EQ(host::LogLines(session_), std::vector<std::wstring>{L"first"});
  // Without a template the fields are shown by number.
  MsiRecordSetStringW(record, 0, L"");
  EXPECT_EQ(MsiProcessMessage(session_, INSTALLMESSAGE_ERROR, record), 0);
  // Only the first 9 characters are compared, which are exactly the first field with its number
  // and the space after it.
  EXPECT_EQ(host::LogLines(session_).back().substr(0, 9), L"1: first ");
  MsiCloseHandle(record);
}

TEST_F(MsiInstall, RecordsKeepNullIntegerAndTextFields) {
  const MSIHANDLE record = MsiCreateRecord(3);
  EXPECT_EQ(MsiRecordGetFieldCount(record), 3u);
  // The record was created with 3 fields, so 4 is out of range; setting a field does not enlarge
  // the record.
  EXPECT_EQ(MsiRecordSetStringW(record, 4, L"x"), ERROR_INVALID_PARAMETER);
  MsiRecordSetStringW(record, 1, L"12");
  MsiRecordSetInteger(record, 2, -7);
  // Fields convert on reading: the text 12 is read as a number, and the integer -7 as text.
  EXPECT_EQ(MsiRecordGetInteger(record, 1), 12);
  EXPECT_EQ(RecordString(record, 2), L"-7");
  // Field 3 was never set and is null from the start.
  EXPECT_NE(MsiRecordIsNull(record, 3), 0);
  // Setting empty text makes the field null again, so null and empty cannot be told apart in a
  // record.
  MsiRecordSetStringW(record, 1, L"");
  EXPECT_NE(MsiRecordIsNull(record, 1), 0);
  EXPECT_EQ(MsiCloseHandle(record), ERROR_SUCCESS);
  // The first close ends the handle, so a second close and later reads must report it as invalid.
  // The field count has no error code to return and gives -1 cast to UINT.
  EXPECT_EQ(MsiCloseHandle(record), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiRecordGetFieldCount(record), static_cast<UINT>(-1));
}

TEST_F(MsiInstall, ViewsSelectRowsAndDescribeColumns) {
  const MSIHANDLE db = MsiGetActiveDatabase(session_);
  ASSERT_NE(db, 0u);
  MSIHANDLE view = 0;
  // Mixes lower-case and upper-case keywords and qualifies each selected column with the table,
  // both of which the query grammar accepts.
  ASSERT_EQ(MsiDatabaseOpenViewW(db,
                                 L"select `Feature`.`Feature`, `Feature`.`Title` from "
                                 L"`Feature` WHERE `Feature`='Core'",
                                 &view),
            ERROR_SUCCESS);
  MSIHANDLE row = 0;
  EXPECT_EQ(MsiViewFetch(view, &row), ERROR_FUNCTION_FAILED);  // not executed
  MSIHANDLE names = 0;
  // The column names are available before the view is executed, while a fetch is not.
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, &names), ERROR_SUCCESS);
  EXPECT_EQ(RecordString(names, 1), L"Feature");
  EXPECT_EQ(RecordString(names, 2), L"Title");
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view, &row), ERROR_SUCCESS);
  EXPECT_EQ(RecordString(row, 2), L"Core files");
  // The WHERE leaves one row, so the second fetch reports the end, with a code distinct from the
  // failure above.
  EXPECT_EQ(MsiViewFetch(view, &row), ERROR_NO_MORE_ITEMS);

  MSIHANDLE keys = 0;
  ASSERT_EQ(MsiDatabaseGetPrimaryKeysW(db, L"Feature", &keys), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordGetFieldCount(keys), 2u);
  // Field 0 names the table and the key columns start at field 1, so the field count of 2 does not
  // include the table name.
  EXPECT_EQ(RecordString(keys, 0), L"Feature");
  EXPECT_EQ(RecordString(keys, 2), L"Title");
  EXPECT_EQ(MsiDatabaseGetPrimaryKeysW(db, L"NoTable", &keys), ERROR_INVALID_TABLE);
  EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select * from `NoTable`", &view), ERROR_BAD_QUERY_SYNTAX);
  // The semicolon is outside the grammar, so the text is refused before a second statement could
  // be looked at.
  EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select 1; drop table Feature", &view),
            ERROR_BAD_QUERY_SYNTAX);
  MsiCloseHandle(db);
}

TEST_F(MsiInstall, TemporaryRowsLiveOnlyForTheSession) {
  // Opens and closes its own database handle and view on each call. A row that is still there on
  // the next call therefore belongs to the session and not to a view.
  auto insert = [&](const wchar_t* key) {
    const MSIHANDLE db = MsiGetActiveDatabase(session_);
    MSIHANDLE view = 0;
    EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select * from `MoveFile`", &view), ERROR_SUCCESS);
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    const MSIHANDLE row = MsiCreateRecord(7);
    // Fields follow the column order of MoveFile: 1 is FileKey, 2 is Component_ and 7 is Options.
    // Fields 3 to 6 stay null.
    MsiRecordSetStringW(row, 1, key);
    MsiRecordSetStringW(row, 2, L"CacheMsiPackage");
    MsiRecordSetInteger(row, 7, 0);
    const UINT status = MsiViewModify(view, MSIMODIFY_INSERT_TEMPORARY, row);
    MsiCloseHandle(row);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    return status;
  };
  // Takes the session as an argument so that the same count can run on the session opened later.
  auto count = [](MSIHANDLE session) {
    const MSIHANDLE db = MsiGetActiveDatabase(session);
    MSIHANDLE view = 0;
    MsiDatabaseOpenViewW(db, L"select `FileKey` from `MoveFile`", &view);
    MsiViewExecute(view, 0);
    int rows = 0;
    MSIHANDLE row = 0;
    while (MsiViewFetch(view, &row) == ERROR_SUCCESS) {
      ++rows;
      MsiCloseHandle(row);
    }
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    return rows;
  };
  EXPECT_EQ(insert(L"K1"), ERROR_SUCCESS);
  EXPECT_EQ(insert(L"K1"), ERROR_FUNCTION_FAILED);  // the key exists
  // The refused duplicate must leave the first row in place and add none.
  EXPECT_EQ(count(session_), 1);
  MsiCloseHandle(session_);
  // Stored in the fixture's member so that TearDown closes the new session. It opens the same
  // file, so a row written through to the file would be counted below.
  session_ = host::CreateSession(database_);
  EXPECT_EQ(count(session_), 0);
}

}  // namespace
}  // namespace platform::msi

namespace platform::msi {
namespace {

TEST_F(MsiInstall, ConditionsOverPropertiesLiteralsAndLogic) {
  MsiSetPropertyW(session_, L"VersionNT", L"603");
  MsiSetPropertyW(session_, L"INSTALLDIR", L"C:\\X");
  // 603 < 1000 is true only as a number; as text, 6 sorts after 1. An empty condition gives NONE,
  // which differs from false, and a property that is not set counts as false. The last three cases
  // break off in the middle of an operand, a parenthesis and a string, and must report an error
  // instead of a result.
  struct Case {
    const wchar_t* condition;
    int result;
  } cases[] = {
      {L"", MSICONDITION_NONE},
      {L"1", MSICONDITION_TRUE},
      {L"0", MSICONDITION_FALSE},
      {L"INSTALLDIR", MSICONDITION_TRUE},
      {L"NOT INSTALLDIR", MSICONDITION_FALSE},
      {L"REMOVE", MSICONDITION_FALSE},
      {L"VersionNT >= 601", MSICONDITION_TRUE},
      {L"VersionNT < 1000", MSICONDITION_TRUE},
      {L"INSTALLDIR = \"C:\\X\"", MSICONDITION_TRUE},
      {L"INSTALLDIR <> \"C:\\X\" OR (VersionNT = 603 AND NOT REMOVE)", MSICONDITION_TRUE},
      {L"REMOVE = \"ALL\" and VersionNT", MSICONDITION_FALSE},
      {L"VersionNT =", MSICONDITION_ERROR},
      {L"(VersionNT", MSICONDITION_ERROR},
      {L"\"open", MSICONDITION_ERROR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MsiEvaluateConditionW(session_, c.condition), c.result) << c.condition;
}

}  // namespace
}  // namespace platform::msi

namespace platform::msi {
namespace {

TEST_F(MsiInstall, OtherPackagesOpenReadOnlyByWindowsPath) {
  // The database is placed under the host's drive C so that it can be opened by its Windows path,
  // backslashes included.
  std::filesystem::create_directories(drive_c() / "Windows" / "Installer");
  host::CreateDatabase(drive_c() / "Windows" / "Installer" / "old.msi",
                       {"CREATE TABLE Directory (Directory TEXT PRIMARY KEY, DefaultDir TEXT)",
                        "INSERT INTO Directory VALUES ('ProductFolder', 'Velta')"});
  MSIHANDLE db = 0;
  // The file exists, so this refusal comes from the open mode and not from the path.
  EXPECT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\old.msi", L"x", &db),
            ERROR_INVALID_PARAMETER);
  // Here the mode is valid and the file is missing, which gives a code of its own.
  EXPECT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\missing.msi", MSIDBOPEN_READONLY, &db),
            ERROR_OPEN_FAILED);
  ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\old.msi", MSIDBOPEN_READONLY, &db),
            ERROR_SUCCESS);
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"select * from Directory", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  MSIHANDLE row = 0;
  ASSERT_EQ(MsiViewFetch(view, &row), ERROR_SUCCESS);
  // The row comes from the other package: the session's own database has no Directory table.
  EXPECT_EQ(RecordString(row, 2), L"Velta");
  MsiCloseHandle(row);
  MsiCloseHandle(view);
  MsiCloseHandle(db);
}

}  // namespace
}  // namespace platform::msi

namespace platform::msi {
namespace {

// Only opens the view and returns that status. Nothing is executed, so INSERT and DELETE texts can
// be tried without changing a table.
UINT OpenView(MSIHANDLE session, const std::wstring& query) {
  const MSIHANDLE db = MsiGetActiveDatabase(session);
  MSIHANDLE view = 0;
  const UINT status = MsiDatabaseOpenViewW(db, query.c_str(), &view);
  MsiCloseHandle(view);
  MsiCloseHandle(db);
  return status;
}

// Runs a query to its end and returns one string per row, with the fields joined by a bar. A null
// field reads as empty, so the EDR row becomes `EDR|`. `parameters` is a record whose fields fill
// the markers, or 0 for none.
std::vector<std::wstring> Select(MSIHANDLE session, const std::wstring& query,
                                 MSIHANDLE parameters = 0) {
  const MSIHANDLE db = MsiGetActiveDatabase(session);
  MSIHANDLE view = 0;
  std::vector<std::wstring> rows;
  EXPECT_EQ(MsiDatabaseOpenViewW(db, query.c_str(), &view), ERROR_SUCCESS) << query;
  EXPECT_EQ(MsiViewExecute(view, parameters), ERROR_SUCCESS) << query;
  MSIHANDLE row = 0;
  while (MsiViewFetch(view, &row) == ERROR_SUCCESS) {
    std::wstring text;
    for (UINT i = 1; i <= MsiRecordGetFieldCount(row); ++i)
      text += (i > 1 ? L"|" : L"") + RecordString(row, i);
    rows.push_back(text);
    MsiCloseHandle(row);
  }
  MsiCloseHandle(view);
  MsiCloseHandle(db);
  return rows;
}

// Only the installer's SQL subset over the package's own tables and columns
// reaches the database; everything else is a syntax error before SQLite sees it.
TEST_F(MsiInstall, QueriesAreTheInstallersSubsetOverThePackagesOwnColumns) {
  // The refused queries fail at different stages. A semicolon, double quote, `||` or `--` is no
  // token, and the large integer is out of range. UNION, a second table and 'it''s' leave tokens
  // unread. Nope and MoveFile.FileKey do not resolve, and sqlite_master is refused by its prefix.
  // `1 = 1` has no column on either side.
  struct Case {
    const wchar_t* query;
    UINT status;
  } cases[] = {
      {L"SELECT * FROM Feature", ERROR_SUCCESS},
      {L"select DISTINCT `Title` from `Feature` where `Feature`.`Feature` <> 'x' order by Title",
       ERROR_SUCCESS},
      {L"SELECT Feature FROM Feature WHERE (Title IS NULL OR Title = ?) AND Feature = 'Core'",
       ERROR_SUCCESS},
      {L"SELECT Feature FROM Feature WHERE Title IS NOT NULL AND 3 < Feature", ERROR_SUCCESS},
      {L"INSERT INTO Feature (Feature, Title) VALUES ('New', ?) TEMPORARY", ERROR_SUCCESS},
      {L"DELETE FROM Feature WHERE Feature = 'Core'", ERROR_SUCCESS},
      // Not the subset, or not this package's.
      {L"SELECT Feature FROM Feature WHERE Feature = 'x' UNION SELECT name FROM sqlite_master",
       ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT name, sql FROM sqlite_master", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM `sqlite_master`", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT Nope FROM Feature", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT MoveFile.FileKey FROM Feature", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature, MoveFile", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature WHERE 1 = 1", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature WHERE Feature = 'a' || 'b'", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature WHERE Feature = 'it''s'", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature WHERE Feature = \"Core\"", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature -- comment", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature; DROP TABLE Feature", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT lower(Feature) FROM Feature", ERROR_BAD_QUERY_SYNTAX},
      {L"INSERT INTO Feature (Feature) VALUES ('a', 'b')", ERROR_BAD_QUERY_SYNTAX},
      {L"UPDATE Feature SET Title = 'x'", ERROR_BAD_QUERY_SYNTAX},
      {L"DROP TABLE Feature", ERROR_BAD_QUERY_SYNTAX},
      {L"PRAGMA table_info(Feature)", ERROR_BAD_QUERY_SYNTAX},
      {L"SELECT * FROM Feature WHERE Feature = 99999999999", ERROR_BAD_QUERY_SYNTAX},
  };
  // All cases share one session, which works because they are opened and not executed: the DELETE
  // leaves its row for the cases after it.
  for (const Case& c : cases) EXPECT_EQ(OpenView(session_, c.query), c.status) << c.query;

  // 64 parentheses deep is a query; 65 and 100,000 are not.
  auto nested = [](int depth) {
    return L"SELECT * FROM Feature WHERE " + std::wstring(depth, L'(') + L"Feature = 'Core'" +
           std::wstring(depth, L')');
  };
  EXPECT_EQ(OpenView(session_, nested(63)), ERROR_SUCCESS);
  EXPECT_EQ(OpenView(session_, nested(65)), ERROR_BAD_QUERY_SYNTAX);
  // At more than 200,000 characters this is over the 65,536 limit on query length, so it is
  // refused before any parenthesis is parsed.
  EXPECT_EQ(OpenView(session_, nested(100000)), ERROR_BAD_QUERY_SYNTAX);
}

TEST_F(MsiInstall, MarkersAndLiteralsAreBoundValues) {
  EXPECT_EQ(Select(session_, L"SELECT Feature, Title FROM Feature ORDER BY Feature"),
            (std::vector<std::wstring>{L"Core|Core files", L"EDR|"}));
  EXPECT_EQ(Select(session_, L"SELECT Feature FROM Feature WHERE Title IS NULL"),
            std::vector<std::wstring>{L"EDR"});
  const MSIHANDLE values = MsiCreateRecord(2);
  // Pasted into the statement, this text would make the condition true for all rows. Bound as a
  // value it matches none, so only Core comes back from the second marker.
  MsiRecordSetStringW(values, 1, L"x' OR '1'='1");
  MsiRecordSetStringW(values, 2, L"Core");
  // The quote is text of the first value, never part of the statement.
  EXPECT_EQ(Select(session_, L"SELECT Feature FROM Feature WHERE Feature = ? OR Feature = ?",
                   values),
            std::vector<std::wstring>{L"Core"});
  // Too few values for the markers.
  const MSIHANDLE db = MsiGetActiveDatabase(session_);
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT * FROM Feature WHERE Feature = ?", &view),
            ERROR_SUCCESS);
  // Opening succeeded, since the marker is valid syntax; the missing value shows only at
  // execution.
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_INVALID_FIELD);
  MsiCloseHandle(view);
  // INSERT and DELETE run at MsiViewExecute.
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"INSERT INTO Feature (Feature, Title) VALUES (?, 'x')",
                                 &view),
            ERROR_SUCCESS);
  // The quote and the DROP must be stored as plain text. The final SELECT proves it: the table
  // still exists and holds this string as a Feature.
  MsiRecordSetStringW(values, 1, L"Added');DROP TABLE Feature;--");
  EXPECT_EQ(MsiViewExecute(view, values), ERROR_SUCCESS);
  MsiCloseHandle(view);
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"DELETE FROM Feature WHERE Feature = 'EDR'", &view),
            ERROR_SUCCESS);
  EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  MsiCloseHandle(view);
  MsiCloseHandle(db);
  // Checks both changes at once: the added row is there and EDR is gone.
  EXPECT_EQ(Select(session_, L"SELECT Feature FROM Feature ORDER BY Feature"),
            (std::vector<std::wstring>{L"Added');DROP TABLE Feature;--", L"Core"}));
  MsiCloseHandle(values);
}

// Conditions and templates come from packages and properties: a deep nesting
// is refused or left as text, never a stack overflow.
TEST_F(MsiInstall, ConditionsAndTemplatesAreBoundedInDepthAndLength) {
  MsiSetPropertyW(session_, L"P", L"1");
  auto parenthesised = [](int depth) {
    return std::wstring(depth, L'(') + L"P" + std::wstring(depth, L')');
  };
  // The limit is tested on both sides, with 64 levels evaluated and 65 refused. The 100,000 levels
  // below stand for input that would exhaust the stack if each level recursed.
  EXPECT_EQ(MsiEvaluateConditionW(session_, parenthesised(64).c_str()), MSICONDITION_TRUE);
  EXPECT_EQ(MsiEvaluateConditionW(session_, parenthesised(65).c_str()), MSICONDITION_ERROR);
  EXPECT_EQ(MsiEvaluateConditionW(session_, parenthesised(100000).c_str()), MSICONDITION_ERROR);
  // NOT nests without parentheses, so a long chain of them needs a bound as well.
  std::wstring nots;
  for (int i = 0; i < 100000; ++i) nots += L"NOT ";
  EXPECT_EQ(MsiEvaluateConditionW(session_, (nots + L"P").c_str()), MSICONDITION_ERROR);
  // Apart from its 70,001 characters this is the plain condition P, so the error shows a limit on
  // length and not on depth.
  EXPECT_EQ(MsiEvaluateConditionW(session_, (std::wstring(70000, L' ') + L"P").c_str()),
            MSICONDITION_ERROR);

  const MSIHANDLE record = MsiCreateRecord(1);
  // Measures first and then formats into a buffer of the right size. If measuring gives anything
  // but ERROR_MORE_DATA, that status is returned and `out` keeps its earlier text.
  auto format = [&](const std::wstring& text, std::wstring* out) {
    MsiRecordSetStringW(record, 0, text.c_str());
    DWORD size = 0;
    wchar_t empty[1];
    UINT status = MsiFormatRecordW(session_, record, empty, &size);
    if (status != ERROR_MORE_DATA) return status;
    std::vector<wchar_t> buffer(size + 1);
    DWORD length = size + 1;
    status = MsiFormatRecordW(session_, record, buffer.data(), &length);
    *out = std::wstring(buffer.data(), length);
    return status;
  };
  std::wstring out;
  // 64 pairs deep resolve; a deeper pair stays as it is written (and here
  // names no property).
  MsiSetPropertyW(session_, L"N", L"P");
  // Resolves from the inside out: N gives P, and [P] gives 1.
  ASSERT_EQ(format(L"[[N]]", &out), ERROR_SUCCESS);
  EXPECT_EQ(out, L"1");
  // N becomes P, then 1, and [1] then names the record's first field, which is still null, so
  // nothing is left inside. The angle brackets show that the text around the pairs is kept.
  ASSERT_EQ(format(L"<" + std::wstring(64, L'[') + L"N" + std::wstring(64, L']') + L">", &out),
            ERROR_SUCCESS);
  EXPECT_EQ(out, L"<>");
  const std::wstring deep = std::wstring(100000, L'[') + L"P" + std::wstring(100000, L']');
  // Deep nesting is no error in a template, unlike in a condition: the call succeeds with an empty
  // result.
  ASSERT_EQ(format(deep, &out), ERROR_SUCCESS);
  EXPECT_EQ(out, L"");
  // A result beyond 1 Mi characters is refused.
  MsiRecordSetStringW(record, 1, std::wstring(1 << 19, L'x').c_str());
  EXPECT_EQ(format(L"[1][1]", &out), ERROR_SUCCESS);
  EXPECT_EQ(format(L"[1][1][1]", &out), ERROR_INVALID_PARAMETER);
  MsiCloseHandle(record);
}

TEST_F(MsiInstall, DeferredSessionsRefuseToSetPropertiesAndHandlesAreCounted) {
  // Counts are compared with this starting value because the fixture's session is already open.
  const std::size_t before = host::OpenHandles();
  const MSIHANDLE deferred = host::CreateDeferredSession(L"A=1");
  EXPECT_EQ(host::OpenHandles(), before + 1);
  EXPECT_EQ(MsiSetPropertyW(deferred, L"X", L"1"), ERROR_FUNCTION_FAILED);
  // Clearing is refused like setting, and the check below shows that the data handed to the action
  // is still A=1.
  EXPECT_EQ(MsiSetPropertyW(deferred, L"CustomActionData", L""), ERROR_FUNCTION_FAILED);
  EXPECT_EQ(host::Property(deferred, L"CustomActionData"), L"A=1");
  EXPECT_EQ(host::Property(deferred, L"X"), L"");
  // The installer's own side still sets what it hands the action.
  host::SetProperty(deferred, L"UserSID", L"S-1-5-18");
  EXPECT_EQ(host::Property(deferred, L"UserSID"), L"S-1-5-18");
  const MSIHANDLE record = MsiCreateRecord(1);
  // Records count as handles just as sessions do, so a record left open would show in the final
  // count.
  EXPECT_EQ(host::OpenHandles(), before + 2);
  MsiCloseHandle(record);
  MsiCloseHandle(deferred);
  EXPECT_EQ(host::OpenHandles(), before);
}

}  // namespace
}  // namespace platform::msi
