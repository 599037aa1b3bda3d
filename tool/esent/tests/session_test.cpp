// Instances, sessions, compaction and the order in which handles go.
#include <functional>
#include <regex>
#include <set>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/rpc/uuid.h"
#include "tool/esent/tests/fixture.h"
#include "tool/system/error.h"

namespace JetBlue::testing {
namespace {

namespace fs = ::platform::fs;

class CompactTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    Fill({Event(1, 10), Event(2, 20), Event(3, 30)});
    // A stale copy of an earlier compaction, a neighbour whose name only
    // starts like the database's, and another database of the folder.
    for (const char* name : {"events.db.12345", "events.dbx", "other.db"})
      ASSERT_EQ(fs::WriteFileBytes(platform::Utf8ToWide(std::string(kFolder) + name), "x", 1),
                ERROR_SUCCESS);
  }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    // Subfolders are passed over, among them those StartInstance names for the engine's system,
    // log and temp files.
    for (const auto& entry : std::filesystem::directory_iterator(drive_c() / "kc"))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }
  std::vector<event_row> Rows() {
    // Database, table and recordset are released on return, so this helper leaves nothing open on
    // the file when a compaction follows.
    auto database = session_->OpenDatabase(kPath);
    return All(database->OpenTable<event_row>(JET_bitTableReadOnly).SelectAll());
  }
  // events.db.12345 is missing on purpose: the tests expect the leftover to go after a compaction
  // that works and after one that fails. events.dbx lacks the dot after the name and has to stay.
  const std::set<std::string> kAfter{"events.db", "events.dbx", "other.db"};
};

TEST_F(CompactTest, ReplacesTheFileAndDropsOnlyItsLeftovers) {
  const auto before = Rows();
  session_->CompactDatabase(kPath);
  EXPECT_EQ(Files(), kAfter);
  // SQLite checks the new file itself, which would show damage that reading a few rows through the
  // wrapper could miss.
  EXPECT_EQ(Query(HostPath(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Whole rows are compared, so the autoincrement ids must survive the copy as well.
  EXPECT_EQ(Rows(), before);
  session_->CompactDatabase(kPath, nullptr, true);
  EXPECT_EQ(Rows(), before);
}

TEST_F(CompactTest, AFailedCompactionLeavesTheDatabaseInPlace) {
  const auto before = Rows();
  platform::esent::test::FailNextCall("JetCompactA", JET_errDiskFull);
  try {
    session_->CompactDatabase(kPath);
    ADD_FAILURE();
  } catch (const Error::Exception& e) {
    EXPECT_EQ(e.code(), JET_errDiskFull);
    EXPECT_EQ(e.line(), 99u);
  }
  // The folder holds neither the old leftover nor a part-written copy.
  EXPECT_EQ(Files(), kAfter);
  EXPECT_EQ(Rows(), before);
}

TEST_F(CompactTest, AFileThatCannotBeReplacedNamesBothFiles) {
  const auto before = Rows();
  // An open without delete sharing makes MoveFileExA and every ReplaceFileA fail.
  auto held = fs::File::Open(L"C:\\kc\\events.db", fs::GENERIC_READ,
                             fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE, fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  try {
    // Compaction itself gets through here; the replacement afterwards fails. That is a Windows
    // file call, so the exception is a win32exception and not the engine's Error::Exception.
    session_->CompactDatabase(kPath);
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 140);
    EXPECT_STREQ(e.file(), "tool/esent/Session");
    const std::string what = e.what();
    // The temporary name carries a suffix that the test cannot know, so only the text on either
    // side of it is checked.
    EXPECT_NE(what.find("Unable to replace file: 'C:\\kc\\events.db."), std::string::npos) << what;
    EXPECT_NE(what.find("' to 'C:\\kc\\events.db'"), std::string::npos) << what;
  }
  held = fs::File();
  EXPECT_EQ(Files(), kAfter);
  EXPECT_EQ(Rows(), before);
}

TEST_F(WrapperTest, TwoInstancesRunSideBySideUnderTheirOwnNames) {
  std::string first_name, second_name;
  InstancePtr first = StartInstance("C:\\one\\", &first_name);
  InstancePtr second = StartInstance("C:\\two\\", &second_name);
  EXPECT_NE(first_name, second_name);
  // 36 characters of UUID text and two braces.
  EXPECT_EQ(first_name.size(), 38u);
  EXPECT_EQ(first_name.front(), '{');
  EXPECT_EQ(first_name.back(), '}');
  // Locals are destroyed in reverse order: databases, then sessions, then the instances they
  // depend on.
  Session a(first), b(second);
  ASSERT_TRUE(a.CreateDatabase<EventSchema>("C:\\one\\a.db"));
  ASSERT_TRUE(b.CreateDatabase<EventSchema>("C:\\two\\b.db"));
  auto da = a.OpenDatabase("C:\\one\\a.db");
  auto db = b.OpenDatabase("C:\\two\\b.db");
  // Different upids, so a session that reached the other instance's file would show in the two
  // reads below.
  da->OpenTable<event_row>(JET_bitTableUpdatable).Insert(Event(1, 1));
  db->OpenTable<event_row>(JET_bitTableUpdatable).Insert(Event(2, 2));
  EXPECT_EQ(All(da->OpenTable<event_row>(JET_bitTableReadOnly).SelectAll()).at(0).upid, 1u);
  EXPECT_EQ(All(db->OpenTable<event_row>(JET_bitTableReadOnly).SelectAll()).at(0).upid, 2u);
  const DatabaseInfo info = da->GetInfo();
  EXPECT_EQ(info.page_size, 8192u);
  EXPECT_EQ(info.file_size % 8192, 0u);
  // Owned space counts the available part too.
  EXPECT_GE(info.owned, info.available);
}

// The name is the text UuidToStringA gives, in braces; when that text cannot
// be made, no instance is asked for.
TEST_F(WrapperTest, AnInstanceWhoseNameCannotBeWrittenIsNotCreated) {
  namespace rpc = platform::rpc;
  rpc::testing::FailNextUuidToString(rpc::RPC_S_OUT_OF_MEMORY);
  // A second failure lies in wait for JetCreateInstanceA. The wrapper must fail before that call,
  // so the direct probe further down has to be the one that draws -4714.
  platform::esent::test::FailNextCall("JetCreateInstanceA", -4714);
  try {
    Instance::Create();
    ADD_FAILURE() << "the instance was created without a name";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), rpc::RPC_S_OUT_OF_MEMORY);
    EXPECT_STREQ(e.file(), "tool/system/winapi");
    EXPECT_EQ(e.line(), 1062);
  }
  JET_INSTANCE probe = JET_instanceNil;
  EXPECT_EQ(JetCreateInstanceA(&probe, "probe"), -4714) << "an instance was asked for";
  std::string name;
  // Both injections are used up by now, so the same call goes through.
  InstancePtr instance = Instance::Create(&name);
  // The pattern asks for a random UUID of version 4: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      name,
      std::regex("\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}")))
      << name;
}

// The kill chain's private read-only sessions read beside the storage's
// writing session without turning its attachment read-only.
TEST_F(WrapperTest, APrivateReadOnlySessionLeavesTheWriterReadWrite) {
  Fill({Event(1, 10)});
  auto storage = session_->OpenDatabase(kPath);
  auto writer = storage->OpenTable<event_row>(JET_bitTableUpdatable);
  {
    // Scoped so that the reader's database and session are gone before the writer's last inserts.
    Session reader(instance_);
    auto database = reader.OpenDatabase(kPath, JET_bitDbReadOnly);
    auto table = database->OpenTable<event_row>(JET_bitTableReadOnly);
    writer.RunInTransaction([](auto& t) { t.Insert(Event(2, 20)); });
    // The reader's table was opened before the insert, but its walk begins after the commit and so
    // finds both rows.
    EXPECT_EQ(All(table.SelectAll()).size(), 2u);
    // A second attach is answered with a warning, and the detach after it is refused because the
    // database is still open.
    EXPECT_EQ(JetAttachDatabaseA(reader.id(), kPath, JET_bitDbReadOnly), JET_wrnDatabaseAttached);
    EXPECT_EQ(JetDetachDatabaseA(reader.id(), kPath), JET_errDatabaseInUse);
  }
  // This insert would fail if closing the reader had detached the file or left it read-only.
  writer.RunInTransaction([](auto& t) { t.Insert(Event(3, 30)); });
  auto again = session_->OpenDatabase(kPath);
  again->OpenTable<event_row>(JET_bitTableUpdatable).Insert(Event(4, 40));
  // Row 1 from Fill, row 2 beside the reader, rows 3 and 4 after it.
  EXPECT_EQ(All(writer.SelectAll()).size(), 4u);
}

// Handles released out of order make no call with a dead handle and release
// nothing twice: an injected failure of the release calls stays unused.
TEST_F(WrapperTest, ReleasingAfterTheOwnerIsGoneMakesNoCall) {
  Fill({Event(1, 10)});
  auto database = session_->OpenDatabase(kPath);
  // An optional lets the test destroy the table while the recordset lives on.
  std::optional<Table<event_row>> table = database->OpenTable<event_row>(JET_bitTableReadOnly);
  auto recordset = table->SelectAll();
  table.reset();  // the recordset still holds the cursor
  // The recordset shares ownership of the JetTable, so dropping the typed table does not close the
  // cursor.
  EXPECT_EQ(recordset.Get().upid, 1u);
  database.reset();  // closes and detaches; the cursor goes with it
  session_.reset();  // ends the session
  namespace et = platform::esent::test;
  // Set before the recordset dies. If its destruction called JetCloseTable, that call would take
  // the -4711 and the direct call below would not get it.
  et::FailNextCall("JetCloseTable", -4711);
  { auto gone = std::move(recordset); }
  EXPECT_EQ(JetCloseTable(JET_sesidNil, 0), -4711) << "the dead table was closed again";

  Session session(instance_);
  auto reopened = session.OpenDatabase(kPath);
  { Session copy = session; }
  // Set before the session ends, so that neither the end of the session nor the later reset of the
  // database may call JetCloseDatabase.
  et::FailNextCall("JetCloseDatabase", -4712);
  SessionPtr kept = session.handle();
  kept.reset();
  session = Session(instance_);  // the first session ends here
  reopened.reset();
  EXPECT_EQ(JetCloseDatabase(JET_sesidNil, 0, 0), -4712) << "the dead database was closed again";
}

TEST_F(WrapperTest, CacheSizeMaxMakesNoCallBeforeWindows6) {
  auto os = platform::GetOsIdentity();
  os.major_version = 5;
  os.minor_version = 2;
  platform::SetOsIdentity(os);
  Parameters parameters(instance_);
  // The failure goes to the next JetSetSystemParameterA, whichever setter makes it.
  // SetCacheSizeMax must leave it alone, and SetCircularLog then raises it, which proves that the
  // skipped setter made no call.
  platform::esent::test::FailNextCall("JetSetSystemParameterA", JET_errInvalidParameter);
  EXPECT_NO_THROW(parameters.SetCacheSizeMax(1024));
  EXPECT_FALSE(parameters.GetEnableFileCache());
  EXPECT_FALSE(parameters.GetEnableViewCache());
  try {
    parameters.SetCircularLog(true);
    ADD_FAILURE() << "the injected failure was used up by the skipped call";
  } catch (const Error::Exception& e) {
    EXPECT_EQ(e.line(), 135u);
    EXPECT_STREQ(e.source(), "tool/esent/Parameters");
  }
  parameters.SetCheckpointDepthMax(20 * 1024 * 1024);
  EXPECT_EQ(parameters.GetCheckpointDepthMax(), 20u * 1024 * 1024);
}

}  // namespace
}  // namespace JetBlue::testing

namespace JetBlue::testing {
namespace {

// Every failing call raises the wrapper exception with the engine's code and
// the position of the raising call.
TEST_F(WrapperTest, EachFailingCallNamesItsPlace) {
  Fill({Event(1, 10)});
  auto database = session_->OpenDatabase(kPath);
  // Database and cursor stay open through all cases, so each case also shows that earlier failures
  // did not spoil them.
  std::optional<Table<event_row>> table = database->OpenTable<event_row>(JET_bitTableUpdatable);
  // source and line are the position the exception carries, given by the raising call and not by
  // the compiler; they tell equal calls apart. JetSetCurrentIndexA is 177 when raised from Select
  // and 193 from SelectRange.
  struct Case {
    const char* call;
    const char* source;
    std::uint32_t line;
    const char* message;
    std::function<void()> action;
    // SelectRange makes two keys, for example: a failure of the first call gives 194 for the left
    // key, one of the second gives 200 for the right key.
    int nth = 1;  // which call of the function from now on fails
  } cases[] = {
      {"JetCreateInstanceA", kTypesSource, 125, "JetCreateInstace failed",
       [] { Instance::Create(); }},
      {"JetInit", kInstanceSource, 21, "JetInit failed",
       [] { Instance::Init(Instance::Create()); }},
      {"JetBeginSessionA", kTypesSource, 132, "JetBeginSession failed",
       [&] { Session s(instance_); }},
      {"JetAttachDatabaseA", kSessionSource, 48, "JetAttachDatabase failed",
       [&] { Session(instance_).OpenDatabase(kPath); }},
      {"JetOpenDatabaseA", kSessionSource, 51, "JetOpenDatabase failed",
       [&] { Session(instance_).OpenDatabase(kPath); }},
      {"JetCreateDatabaseA", kSessionSource, 37, "JetCreateDatabase failed",
       [&] { session_->CreateDatabase<EventSchema>("C:\\kc\\new.db"); }},
      {"JetGetDatabaseInfoA", kDatabaseSource, 74,
       "JetGetDatabaseInfo failed: Unable to get JET_DbInfoPageSize", [&] { database->GetInfo(); }},
      {"JetOpenTableA", kDatabaseSource, 28, "JetOpenTable failed",
       [&] { database->OpenTable<event_row>(0); }},
      {"JetGetColumnInfoA", kColumnInfoSource, 17, "JetGetColumnInfo failed",
       [&] { database->OpenTable<event_row>(0); }},
      {"JetPrepareUpdate", kTableSource, 248, "JetPrepareUpdate(0) failed",
       [&] { table->Insert(Event(5, 5)); }},
      {"JetSetColumn", kColumnInfoSource, 48, "JetSetColumn failed",
       [&] { table->Insert(Event(5, 5)); }},
      {"JetSetCurrentIndexA", kTableSource, 177, "cannot set the current index of a cursor",
       [&] { table->Select("upid_idx", Equal, std::uint64_t{1}); }},
      {"JetMakeKey", kTableSource, 178, "cannot construct a search key",
       [&] { table->Select("upid_idx", Equal, std::uint64_t{1}); }},
      {"JetBeginTransaction", kTransactionSource, 49, "JetBeginTransaction failed",
       [&] { table->RunInTransaction([](auto&) {}); }},
      {"JetCommitTransaction", kTransactionSource, 59, "JetCommitTransaction failed",
       [&] { table->RunInTransaction([](auto&) {}); }},
      {"JetRetrieveColumn", kColumnInfoSource, 70, "JetRetrieveColumn failed",
       [&] { table->SelectAll().Get(); }},
      {"JetCreateTableA", kSchemaSource, 68, "JetCreateTable failed",
       [&] { session_->CreateDatabase<EventSchema>("C:\\kc\\bare.db"); }},
      {"JetAddColumnA", kSchemaSource, 36, "JetAddColumn failed",
       [&] { session_->CreateDatabase<EventSchema>("C:\\kc\\bare.db"); }, 3},
      {"JetCreateIndexA", kSchemaSource, 54, "JetCreateIndex failed",
       [&] { session_->CreateDatabase<EventSchema>("C:\\kc\\bare.db"); }, 2},
      {"JetGetDatabaseInfoA", kDatabaseSource, 76,
       "JetGetDatabaseInfo failed: Unable to get JET_DbInfoFilesize", [&] { database->GetInfo(); },
       2},
      {"JetGetDatabaseInfoA", kDatabaseSource, 78,
       "JetGetDatabaseInfo failed: Unable to get JET_DbInfoSpaceAvailable",
       [&] { database->GetInfo(); }, 3},
      {"JetGetDatabaseInfoA", kDatabaseSource, 80,
       "JetGetDatabaseInfo failed: Unable to get JET_DbInfoSpaceOwned",
       [&] { database->GetInfo(); }, 4},
      {"JetGetSystemParameterA", kDatabaseSource, 82,
       "JetGetSystemParameter(JET_paramCacheSize) failed", [&] { database->GetInfo(); }},
      {"JetAttachDatabaseA", kSessionSource, 79, "JetAttachDatabase failed",
       [&] { Session(instance_).CompactDatabase(kPath); }},
      {"JetSetCurrentIndexA", kTableSource, 193, "cannot set the current index of a cursor",
       [&] { table->SelectRange(0, 100); }},
      {"JetMakeKey", kTableSource, 194, "cannot construct a left search key",
       [&] { table->SelectRange(0, 100); }},
      {"JetMakeKey", kTableSource, 200, "cannot construct a right search key",
       [&] { table->SelectRange(0, 100); }, 2},
      {"JetRollback", kTransactionSource, 65, "JetRollback failed",
       [&] {
         Transaction transaction(session_->handle());
         try {
           transaction.Rollback();
         } catch (...) {
           // The failed call did nothing: end the transaction for the next case.
           JetRollback(session_->id(), 0);
           throw;
         }
       }},
  };
  for (const Case& c : cases) {
    // One code for all cases: what differs between them is the place and the message.
    platform::esent::test::FailNthCall(c.call, c.nth, JET_errDiskIO);
    try {
      c.action();
      ADD_FAILURE() << c.call << " raised nothing";
    } catch (const Error::Exception& e) {
      EXPECT_EQ(e.code(), JET_errDiskIO) << c.call << " " << c.line;
      EXPECT_STREQ(e.source(), c.source) << c.call << " " << c.line;
      EXPECT_EQ(e.line(), c.line) << c.call << " " << c.line;
      // The quotes are part of the search, so the whole message has to match and not only its
      // beginning.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.message + "'"), std::string::npos)
          << e.what();
    }
    // A case that never reached its nth call would otherwise leave the failure for the next one.
    platform::esent::test::ClearInjectedFailures();
  }
  // A schema that failed half-way left no file that would count as created.
  EXPECT_FALSE(std::filesystem::exists(HostPath("bare.db")));
  // True means newly created, so the failed attempts left nothing that passes for a finished
  // database.
  EXPECT_TRUE(session_->CreateDatabase<EventSchema>("C:\\kc\\bare.db"));
  // The cursor still works.
  table->RunInTransaction([](auto& t) { t.Insert(Event(6, 6)); });
  // Row 1 from Fill and row 6. The failed inserts of upid 5 left no record.
  EXPECT_EQ(All(table->SelectAll()).size(), 2u);
}

}  // namespace
}  // namespace JetBlue::testing
