#include "platform/msi/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"

namespace platform::msi {
namespace {

std::wstring RecordString(MSIHANDLE record, UINT field) {
  wchar_t buffer[256];
  DWORD size = 256;
  EXPECT_EQ(MsiRecordGetStringW(record, field, buffer, &size), ERROR_SUCCESS);
  return std::wstring(buffer, size);
}

class MsiInstall : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    database_ = host_root() / "package.msi";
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
    MsiCloseHandle(session_);
    HostRootTest::TearDown();
  }

  std::filesystem::path database_;
  MSIHANDLE session_ = 0;
};

TEST_F(MsiInstall, PropertiesAnswerWithTheLengthProtocol) {
  ASSERT_EQ(MsiSetPropertyW(session_, L"INSTALLDIR", L"C:\\Program Files\\X\\"), ERROR_SUCCESS);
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
  EXPECT_EQ(MsiGetPropertyW(0xFFFFFF, L"A", buffer, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiGetPropertyW(session_, L"", buffer, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(MsiInstall, ModesStatesAndActions) {
  EXPECT_EQ(MsiGetMode(session_, MSIRUNMODE_MAINTENANCE), 0);
  host::SetMode(session_, MSIRUNMODE_MAINTENANCE, true);
  EXPECT_NE(MsiGetMode(session_, MSIRUNMODE_MAINTENANCE), 0);

  int installed = 0, action = 0;
  EXPECT_EQ(MsiGetComponentStateW(session_, L"C", &installed, &action), ERROR_UNKNOWN_COMPONENT);
  host::SetComponentState(session_, L"C", INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL);
  ASSERT_EQ(MsiGetComponentStateW(session_, L"C", &installed, &action), ERROR_SUCCESS);
  EXPECT_EQ(installed, INSTALLSTATE_ABSENT);
  EXPECT_EQ(action, INSTALLSTATE_LOCAL);

  host::SetFeatureState(session_, L"EDR", INSTALLSTATE_ABSENT, INSTALLSTATE_LOCAL);
  EXPECT_EQ(MsiSetFeatureStateW(session_, L"EDR", INSTALLSTATE_ABSENT), ERROR_SUCCESS);
  ASSERT_EQ(MsiGetFeatureStateW(session_, L"EDR", &installed, &action), ERROR_SUCCESS);
  EXPECT_EQ(action, INSTALLSTATE_ABSENT);
  EXPECT_EQ(MsiSetFeatureStateW(session_, L"Nope", INSTALLSTATE_ABSENT), ERROR_UNKNOWN_FEATURE);

  EXPECT_EQ(MsiDoActionW(session_, L"Deferred"), ERROR_FUNCTION_NOT_CALLED);
  std::vector<std::wstring> ran;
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
  MsiSetPropertyW(session_, L"NAME", L"P");
  const MSIHANDLE record = MsiCreateRecord(2);
  MsiRecordSetStringW(record, 1, L"first");
  MsiRecordSetInteger(record, 2, 42);
  struct Case {
    const wchar_t* text;
    std::wstring expected;
  } cases[] = {
      {L"[1]-[2]", L"first-42"}, {L"[P]/[Missing]", L"value/"},
      {L"[[NAME]]", L"value"},   {L"a[~]b", std::wstring(L"a\0b", 3)},
      {L"[\\[]x", L"[x"},        {L"open [P", L"open [P"},
  };
  for (const Case& c : cases) {
    MsiRecordSetStringW(record, 0, c.text);
    DWORD size = 0;
    wchar_t empty[1];
    EXPECT_EQ(MsiFormatRecordW(session_, record, empty, &size), ERROR_MORE_DATA) << c.text;
    std::vector<wchar_t> buffer(size + 1);
    DWORD length = size + 1;
    ASSERT_EQ(MsiFormatRecordW(session_, record, buffer.data(), &length), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer.data(), length), c.expected) << c.text;
  }
  MsiRecordSetStringW(record, 0, L"[1]");
  EXPECT_EQ(MsiProcessMessage(session_, INSTALLMESSAGE_INFO, record), 0);
  EXPECT_EQ(host::LogLines(session_), std::vector<std::wstring>{L"first"});
  // Without a template the fields are shown by number.
  MsiRecordSetStringW(record, 0, L"");
  EXPECT_EQ(MsiProcessMessage(session_, INSTALLMESSAGE_ERROR, record), 0);
  EXPECT_EQ(host::LogLines(session_).back().substr(0, 9), L"1: first ");
  MsiCloseHandle(record);
}

TEST_F(MsiInstall, RecordsKeepNullIntegerAndTextFields) {
  const MSIHANDLE record = MsiCreateRecord(3);
  EXPECT_EQ(MsiRecordGetFieldCount(record), 3u);
  EXPECT_EQ(MsiRecordSetStringW(record, 4, L"x"), ERROR_INVALID_PARAMETER);
  MsiRecordSetStringW(record, 1, L"12");
  MsiRecordSetInteger(record, 2, -7);
  EXPECT_EQ(MsiRecordGetInteger(record, 1), 12);
  EXPECT_EQ(RecordString(record, 2), L"-7");
  EXPECT_NE(MsiRecordIsNull(record, 3), 0);
  MsiRecordSetStringW(record, 1, L"");
  EXPECT_NE(MsiRecordIsNull(record, 1), 0);
  EXPECT_EQ(MsiCloseHandle(record), ERROR_SUCCESS);
  EXPECT_EQ(MsiCloseHandle(record), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiRecordGetFieldCount(record), static_cast<UINT>(-1));
}

TEST_F(MsiInstall, ViewsSelectRowsAndDescribeColumns) {
  const MSIHANDLE db = MsiGetActiveDatabase(session_);
  ASSERT_NE(db, 0u);
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(db,
                                 L"select `Feature`.`Feature`, `Feature`.`Title` from "
                                 L"`Feature` WHERE `Feature`='Core'",
                                 &view),
            ERROR_SUCCESS);
  MSIHANDLE row = 0;
  EXPECT_EQ(MsiViewFetch(view, &row), ERROR_FUNCTION_FAILED);  // not executed
  MSIHANDLE names = 0;
  ASSERT_EQ(MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, &names), ERROR_SUCCESS);
  EXPECT_EQ(RecordString(names, 1), L"Feature");
  EXPECT_EQ(RecordString(names, 2), L"Title");
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view, &row), ERROR_SUCCESS);
  EXPECT_EQ(RecordString(row, 2), L"Core files");
  EXPECT_EQ(MsiViewFetch(view, &row), ERROR_NO_MORE_ITEMS);

  MSIHANDLE keys = 0;
  ASSERT_EQ(MsiDatabaseGetPrimaryKeysW(db, L"Feature", &keys), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordGetFieldCount(keys), 2u);
  EXPECT_EQ(RecordString(keys, 0), L"Feature");
  EXPECT_EQ(RecordString(keys, 2), L"Title");
  EXPECT_EQ(MsiDatabaseGetPrimaryKeysW(db, L"NoTable", &keys), ERROR_INVALID_TABLE);
  EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select * from `NoTable`", &view), ERROR_BAD_QUERY_SYNTAX);
  EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select 1; drop table Feature", &view),
            ERROR_BAD_QUERY_SYNTAX);
  MsiCloseHandle(db);
}

TEST_F(MsiInstall, TemporaryRowsLiveOnlyForTheSession) {
  auto insert = [&](const wchar_t* key) {
    const MSIHANDLE db = MsiGetActiveDatabase(session_);
    MSIHANDLE view = 0;
    EXPECT_EQ(MsiDatabaseOpenViewW(db, L"select * from `MoveFile`", &view), ERROR_SUCCESS);
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    const MSIHANDLE row = MsiCreateRecord(7);
    MsiRecordSetStringW(row, 1, key);
    MsiRecordSetStringW(row, 2, L"CacheMsiPackage");
    MsiRecordSetInteger(row, 7, 0);
    const UINT status = MsiViewModify(view, MSIMODIFY_INSERT_TEMPORARY, row);
    MsiCloseHandle(row);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    return status;
  };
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
  EXPECT_EQ(count(session_), 1);
  MsiCloseHandle(session_);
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
  std::filesystem::create_directories(drive_c() / "Windows" / "Installer");
  host::CreateDatabase(drive_c() / "Windows" / "Installer" / "old.msi",
                       {"CREATE TABLE Directory (Directory TEXT PRIMARY KEY, DefaultDir TEXT)",
                        "INSERT INTO Directory VALUES ('ProductFolder', 'Velta')"});
  MSIHANDLE db = 0;
  EXPECT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\old.msi", L"x", &db),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\missing.msi", MSIDBOPEN_READONLY, &db),
            ERROR_OPEN_FAILED);
  ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Windows\\Installer\\old.msi", MSIDBOPEN_READONLY, &db),
            ERROR_SUCCESS);
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"select * from Directory", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  MSIHANDLE row = 0;
  ASSERT_EQ(MsiViewFetch(view, &row), ERROR_SUCCESS);
  EXPECT_EQ(RecordString(row, 2), L"Velta");
  MsiCloseHandle(row);
  MsiCloseHandle(view);
  MsiCloseHandle(db);
}

}  // namespace
}  // namespace platform::msi
