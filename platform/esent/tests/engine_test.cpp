// Instances, parameters, databases, transactions across sessions, threads
// and processes, and the recovery rule.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/base/testing/file_mode.h"
#include "platform/esent/tests/jet_fixture.h"
#include "platform/fs/path.h"

namespace platform::esent::testing {
namespace {

using platform::testing::ModeOf;

// The code goes in through the value argument and its text comes back in the string buffer.
// Instance 0 and JET_sesidNil are passed, so the lookup works without a running instance.
std::string ErrorString(JET_ERR code, JET_ERR* result) {
  // Errors are negative, so the code is widened as a signed number first and keeps its sign bits
  // at pointer width.
  JET_API_PTR value = static_cast<JET_API_PTR>(static_cast<std::intptr_t>(code));
  // Zero-filled, so a failed call that writes nothing yields an empty string.
  char text[1024] = {};
  *result =
      JetGetSystemParameterA(0, JET_sesidNil, JET_paramErrorToString, &value, text, sizeof text);
  return text;
}

// Runs without the fixture, as the texts need no instance or session. A list line "code|name|text"
// must come back as "name, text", and lines that are empty or start with '#' are skipped.
TEST(JetErrorText, MatchesThePublishedList) {
  std::ifstream list(std::string(std::getenv("VELTA_TEST_DATA")) + "/jet_errors.txt");
  ASSERT_TRUE(list);
  std::string line;
  int checked = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The second search starts behind the first bar. The text is taken from the second bar to the
    // end of the line, so it may contain bars itself.
    auto first = line.find('|'), second = line.find('|', first + 1);
    JET_ERR code = std::stoi(line.substr(0, first));
    std::string expected =
        line.substr(first + 1, second - first - 1) + ", " + line.substr(second + 1);
    JET_ERR result = 0;
    EXPECT_EQ(ErrorString(code, &result), expected) << code;
    EXPECT_EQ(result, JET_errSuccess);
    ++checked;
  }
  // The lower bound keeps an empty or cut-off list from passing with nothing compared.
  EXPECT_GE(checked, 40);
  JET_ERR result = 0;
  // A code without a text is an error to the caller, not a success with some general wording.
  ErrorString(-4242, &result);
  EXPECT_EQ(result, JET_errInvalidParameter);
}

// Each numeric id gets the same value and must return exactly that value. Paths, the current cache
// size and an unknown id follow their own rules and are checked after the loop.
TEST_F(JetTest, ParametersAreStoredAndReadBack) {
  for (std::uint32_t id : {JET_paramMaxInstances, JET_paramMaxSessions, JET_paramEnableFileCache,
                           JET_paramEnableViewCache, JET_paramDisablePerfmon,
                           JET_paramEventLoggingLevel, JET_paramCacheSizeMax}) {
    ASSERT_EQ(JetSetSystemParameterA(&instance_, JET_sesidNil, id, 77, nullptr), JET_errSuccess);
    JET_API_PTR value = 0;
    ASSERT_EQ(JetGetSystemParameterA(instance_, JET_sesidNil, id, &value, nullptr, 0),
              JET_errSuccess);
    EXPECT_EQ(value, 77u) << id;
  }
  char text[260] = {};
  ASSERT_EQ(JetGetSystemParameterA(instance_, JET_sesidNil, JET_paramSystemPath, nullptr, text,
                                   sizeof text),
            JET_errSuccess);
  // The path is expected back with its trailing backslash.
  EXPECT_EQ(std::string(text), std::string(kFolder) + "system\\");
  JET_API_PTR cache = 0;
  EXPECT_EQ(JetGetSystemParameterA(instance_, JET_sesidNil, JET_paramCacheSize, &cache, nullptr, 0),
            JET_errSuccess);
  // The loop set JET_paramCacheSizeMax to 77, so the current size reported here may not exceed
  // that limit. The exact size is left open.
  EXPECT_LE(cache, 77u);
  // The current cache size can be read but not set on this instance. Setting it gives the same
  // error as an id the engine doesn't know.
  EXPECT_EQ(JetSetSystemParameterA(&instance_, JET_sesidNil, JET_paramCacheSize, 1, nullptr),
            JET_errInvalidParameter);
  EXPECT_EQ(JetSetSystemParameterA(&instance_, JET_sesidNil, 9999, 1, nullptr),
            JET_errInvalidParameter);
}

// The second argument of StartInstance decides whether folders may be made. Without it a start on
// the removed tree fails with JET_errInvalidPath, and with it the start builds the tree.
TEST_F(JetTest, MissingFoldersNeedCreatePathIfNotExist) {
  JetTerm(instance_);
  // The handle is cleared once its instance has ended, so instance_ doesn't go on naming an ended
  // one until the next start fills it.
  instance_ = 0;
  std::filesystem::remove_all(drive_c() / "ProgramData");
  JET_INSTANCE other = 0;
  EXPECT_EQ(StartInstance(&other, false), JET_errInvalidPath);
  // The failed start is ended too, so that whatever it still holds is gone before the second
  // start.
  JetTerm(other);
  ASSERT_EQ(StartInstance(&instance_, true), JET_errSuccess);
  EXPECT_TRUE(std::filesystem::is_directory(drive_c() / "ProgramData/Velta/db/system"));
  // The start makes its log file as well as the folders.
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "ProgramData/Velta/db/log/edb.log"));
}

// A name belongs to one running instance at a time, and a second create with it is refused. Only
// the first handle has to be ended, since the second create made no instance.
TEST_F(JetTest, InstanceNamesAreUnique) {
  JET_INSTANCE a = 0, b = 0;
  ASSERT_EQ(JetCreateInstanceA(&a, "{name}"), JET_errSuccess);
  EXPECT_EQ(JetCreateInstanceA(&b, "{name}"), JET_errInstanceNameInUse);
  JetTerm(a);
}

TEST_F(JetTest, CreateTwiceGivesDatabaseDuplicate) {
  CreateDatabase();
  JET_DBID other = 0;
  // No flags are given, so an existing database is reported and not overwritten.
  EXPECT_EQ(JetCreateDatabaseA(sesid_, kDatabase, nullptr, &other, 0), JET_errDatabaseDuplicate);
  // Attaching does not create: a path with no file behind it is an error of its own, distinct from
  // the duplicate above.
  EXPECT_EQ(JetAttachDatabaseA(sesid_, "C:\\nowhere\\x.db", 0), JET_errDatabaseNotFound);
}

// Names of 1 to 64 printable ASCII characters without a leading space and
// none of . ! [ ] " ` are taken; a table opened by a refused name is not found.
TEST_F(JetTest, TableNamesFollowTheEnginesRules) {
  CreateDatabase();
  // The two long names sit on the limit: 64 characters pass and 65 fail. The last two cases are
  // refused for single bytes outside printable ASCII: the two bytes of an accented letter in
  // UTF-8, and the control character 0x7F.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"events", true},
      {"two words", true},
      {"~{}|#$%&'()*+,-/:;<=>?@^_", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'b'), false},
      {"", false},
      {" lead", false},
      {"a.b", false},
      {"a!b", false},
      {"a[b", false},
      {"a]b", false},
      {"a\"b", false},
      {"a`b", false},
      {"tab\tname", false},
      {"caf\xC3\xA9", false},
      {"del\x7F", false},
  };
  for (const auto& c : cases) {
    JET_TABLEID table = 0;
    EXPECT_EQ(JetCreateTableA(sesid_, dbid_, c.name.c_str(), 1, 100, &table),
              c.valid ? JET_errSuccess : JET_errInvalidName)
        << c.name;
    if (c.valid) {
      EXPECT_EQ(JetCloseTable(sesid_, table), JET_errSuccess);
      // The creating cursor was closed first, so this open has to find the table again by its
      // name.
      EXPECT_EQ(JetOpenTableA(sesid_, dbid_, c.name.c_str(), nullptr, 0, 0, &table), JET_errSuccess)
          << c.name;
      JetCloseTable(sesid_, table);
    } else {
      EXPECT_EQ(JetOpenTableA(sesid_, dbid_, c.name.c_str(), nullptr, 0, 0, &table),
                JET_errObjectNotFound)
          << c.name;
    }
  }
}

TEST_F(JetTest, InjectedFailureHitsTheNextCallOnly) {
  // The injected error is used up by one call, and that call must open no transaction level. The
  // single commit at the end therefore balances the second begin alone.
  test::FailNextCall("JetBeginTransaction", JET_errOutOfMemory);
  EXPECT_EQ(JetBeginTransaction(sesid_), JET_errOutOfMemory);
  EXPECT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  EXPECT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
}

// A database with table "t" (primary "+id" over a Long, and a LongBinary
// column), created and left attached by `sesid`.
class TwoSessionTest : public JetTest {
 protected:
  // Leaves the database open in dbid_ and an updatable cursor in table_ for the test body. A test
  // that wants to detach the file has to close these first.
  void SetUp() override {
    JetTest::SetUp();
    CreateDatabase();
    ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "t", 1, 100, &table_), JET_errSuccess);
    id_ = AddColumn(table_, "id", JET_coltypLong);
    data_ = AddColumn(table_, "data", JET_coltypLongBinary);
    ASSERT_EQ(CreateIndex(table_, "id_idx", JET_bitIndexPrimary, "+id"), JET_errSuccess);
  }
  // Runs the three steps of an insert and stops at the first error, which is what the caller gets
  // back. The data column is not set and so stays null. The key is passed as the 4 bytes of a
  // Long.
  JET_ERR InsertRow(JET_SESID sesid, JET_TABLEID table, std::int32_t id) {
    JET_ERR err = JetPrepareUpdate(sesid, table, JET_prepInsert);
    if (err == JET_errSuccess) err = JetSetColumn(sesid, table, id_, &id, 4, 0, nullptr);
    if (err == JET_errSuccess) err = JetUpdate(sesid, table, nullptr, 0, nullptr);
    // Cancelling takes the cursor out of its pending insert, so the same cursor can be used for
    // another try. The result of the cancel is dropped in favour of the first error.
    if (err != JET_errSuccess) JetPrepareUpdate(sesid, table, JET_prepCancel);
    return err;
  }
  JET_TABLEID table_ = 0;
  // Tests use these ids with cursors of other sessions, in forked children and after a restart, so
  // they rely on a column keeping its id for as long as the file exists.
  JET_COLUMNID id_ = 0, data_ = 0;
};

// The instance holds one attachment per file: a private read-only reader's
// attach only reports the attachment (1007) and keeps its mode, and its
// detach while the writer's session has the file open is refused (-1202),
// so the writer keeps writing and its next open is still read-write.
TEST_F(TwoSessionTest, ReaderAttachKeepsTheWritersAttachment) {
  // A detach is refused while the file is open, so the cursor and the database id go first. The
  // attach that follows then sets the writer's mode explicitly, where before the attachment came
  // from creating the database.
  ASSERT_EQ(JetCloseTable(sesid_, table_), JET_errSuccess);
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "t", nullptr, 0, JET_bitTableUpdatable, &table_),
            JET_errSuccess);

  JET_SESID reader = 0;
  JET_DBID reader_db = 0;
  ASSERT_EQ(JetBeginSessionA(instance_, &reader, nullptr, nullptr), JET_errSuccess);
  EXPECT_EQ(JetAttachDatabaseA(reader, kDatabase, JET_bitDbReadOnly), JET_wrnDatabaseAttached);
  // The attach above gave a warning, not an error, so the reader can still open the file, with its
  // own read-only id.
  ASSERT_EQ(JetOpenDatabaseA(reader, kDatabase, nullptr, &reader_db, JET_bitDbReadOnly),
            JET_errSuccess);
  EXPECT_EQ(InsertRow(sesid_, table_, 1), JET_errSuccess);
  EXPECT_EQ(JetCloseDatabase(reader, reader_db, 0), JET_errSuccess);
  // The reader has closed its own id by now. The user that blocks the detach is the writer, which
  // still holds dbid_.
  EXPECT_EQ(JetDetachDatabaseA(reader, kDatabase), JET_errDatabaseInUse);
  EXPECT_EQ(JetEndSession(reader, 0), JET_errSuccess);

  // The cursor opened before the refused detach must still write.
  EXPECT_EQ(InsertRow(sesid_, table_, 2), JET_errSuccess);
  JET_DBID again = 0;
  JET_TABLEID table = 0;
  // A second open by the same session gives another id beside dbid_. The insert through it shows
  // that the reader's read-only attach did not turn the shared attachment read-only.
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &again, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenTableA(sesid_, again, "t", nullptr, 0, JET_bitTableUpdatable, &table),
            JET_errSuccess);
  EXPECT_EQ(InsertRow(sesid_, table, 3), JET_errSuccess);
  EXPECT_EQ(JetCloseTable(sesid_, table), JET_errSuccess);
  EXPECT_EQ(JetCloseDatabase(sesid_, again, 0), JET_errSuccess);
  // With no other user left the owner detaches as before.
  EXPECT_EQ(JetCloseTable(sesid_, table_), JET_errSuccess);
  EXPECT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  EXPECT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  // The cursor is closed, so the field no longer holds its handle.
  table_ = 0;
}

// Two threads hand over through promises in a fixed order: the other session reads, this one
// commits row 1, the other tries to write on its old snapshot, rolls back and tries again. Errors
// in the other thread's setup are not asserted there; they surface through the two results it
// hands back.
TEST_F(TwoSessionTest, StaleSnapshotWriteConflictsAndRetrySucceeds) {
  std::promise<void> reader_ready, writer_done;
  std::future<void> writer_done_future = writer_done.get_future();
  std::future<JET_ERR> first_try, retry;
  std::promise<JET_ERR> first_try_promise, retry_promise;
  first_try = first_try_promise.get_future();
  retry = retry_promise.get_future();
  std::thread other([&] {
    JET_SESID sesid = 0;
    JET_DBID dbid = 0;
    JET_TABLEID table = 0;
    JetBeginSessionA(instance_, &sesid, nullptr, nullptr);
    JetOpenDatabaseA(sesid, kDatabase, nullptr, &dbid, 0);
    JetOpenTableA(sesid, dbid, "t", nullptr, 0, JET_bitTableUpdatable, &table);
    JetBeginTransaction(sesid);
    // The table is still empty, so this move finds no record. Its result is ignored because only
    // the read itself matters. Without a read before reader_ready there would be no old snapshot
    // to conflict with.
    JetMove(sesid, table, JET_MoveFirst, 0);  // takes the snapshot
    reader_ready.set_value();
    writer_done_future.wait();
    // Row 1 was committed after this transaction's snapshot. The keys differ, so the conflict
    // comes from the age of the snapshot and not from a duplicate.
    first_try_promise.set_value(InsertRow(sesid, table, 2));
    // The snapshot lasts as long as its transaction, so trying again inside the same one would
    // meet the same conflict.
    JetRollback(sesid, 0);
    // The retry loop: a fresh transaction sees the other commit.
    JetBeginTransaction(sesid);
    JET_ERR err = InsertRow(sesid, table, 2);
    if (err == JET_errSuccess) err = JetCommitTransaction(sesid, 0);
    retry_promise.set_value(err);
    JetEndSession(sesid, 0);
  });
  reader_ready.get_future().wait();
  // No transaction is open in this session, so the insert is committed by the time it returns and
  // before the other thread is let go.
  EXPECT_EQ(InsertRow(sesid_, table_, 1), JET_errSuccess);
  writer_done.set_value();
  EXPECT_EQ(first_try.get(), JET_errWriteConflict);
  EXPECT_EQ(retry.get(), JET_errSuccess);
  other.join();
  // In "+id" order row 2 is the last one, so landing on it shows that the retried insert was
  // committed.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveLast, 0), JET_errSuccess);
  EXPECT_EQ(RetrieveLong(table_, id_), 2);
}

TEST_F(TwoSessionTest, HeldWriteLockGivesWriteConflictUntilReleased) {
  // The refused insert waits this long for the lock before it gives up, so a short limit keeps the
  // test quick. It is set back to 2000 ms at the end.
  test::SetWriteLockTimeout(std::chrono::milliseconds(50));
  JET_SESID sesid = 0;
  JET_TABLEID table = 0;
  ASSERT_EQ(BeginOtherSession("t", 0, &sesid, &table), JET_errSuccess);
  {
    // The holder keeps the write lock until the end of this block, and the insert behind the block
    // relies on that release.
    test::WriteLockHolder holder(kDatabase);
    ASSERT_TRUE(holder.holding());
    // InsertRow cancels its update after the refusal, which lets the same cursor insert the same
    // key again below.
    EXPECT_EQ(InsertRow(sesid, table, 5), JET_errWriteConflict);
  }
  EXPECT_EQ(InsertRow(sesid, table, 5), JET_errSuccess);
  test::SetWriteLockTimeout(std::chrono::milliseconds(2000));
  JetEndSession(sesid, 0);
}

// The first half ends a session in the middle of a transaction, and the second half writes through
// a read-only database id.
TEST_F(TwoSessionTest, EndingASessionRollsBackAndReadOnlyOpenRefusesWrites) {
  JET_SESID sesid = 0;
  JET_DBID dbid = 0;
  JET_TABLEID table = 0;
  ASSERT_EQ(BeginOtherSession("t", JET_bitTableUpdatable, &sesid, &table), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid), JET_errSuccess);
  ASSERT_EQ(InsertRow(sesid, table, 9), JET_errSuccess);
  // Neither commit nor rollback was called for row 9, so ending the session has to undo it.
  ASSERT_EQ(JetEndSession(sesid, 0), JET_errSuccess);
  // The table was empty before the transaction, so the first session must find no record at all.
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errNoCurrentRecord);
  // A call on a cursor of an ended session gives JET_errInvalidParameter, whereas calls on the
  // session itself give JET_errInvalidSesid in the tests further down.
  EXPECT_EQ(JetMove(sesid, table, JET_MoveFirst, 0), JET_errInvalidParameter);

  ASSERT_EQ(JetBeginSessionA(instance_, &sesid, nullptr, nullptr), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(sesid, kDatabase, nullptr, &dbid, JET_bitDbReadOnly), JET_errSuccess);
  // Asking for an updatable cursor succeeds even on a read-only id; the refusal comes with the
  // write.
  ASSERT_EQ(JetOpenTableA(sesid, dbid, "t", nullptr, 0, JET_bitTableUpdatable, &table),
            JET_errSuccess);
  EXPECT_EQ(InsertRow(sesid, table, 9), JET_errPermissionDenied);
  // Creating a table counts as a write too and gives the same error as the insert.
  EXPECT_EQ(JetCreateTableA(sesid, dbid, "u", 1, 100, &table), JET_errPermissionDenied);
  JetEndSession(sesid, 0);
}

// Reads one byte from `fd` within 10 s.
bool WaitForByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  // If the writing process dies without sending, the closed pipe also wakes poll, and read then
  // returns 0 bytes. The result is false at once instead of after the full wait, provided the
  // caller has closed its own copy of the write end.
  return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
}

// In a forked child: its own instance with kDatabase attached and "t" open
// for update.
bool OpenTableInChild(JET_SESID* sesid, JET_DBID* dbid, JET_TABLEID* table) {
  // The handle is not given back: the instance simply lives until the child exits.
  JET_INSTANCE instance = 0;
  // Each step needs the handle made by the one before, and the chain stops at the first result
  // that isn't 0. A warning counts as failure as well, so an attach that merely reports an
  // existing attachment is not accepted.
  return StartInstance(&instance) == 0 &&
         JetBeginSessionA(instance, sesid, nullptr, nullptr) == 0 &&
         JetAttachDatabaseA(*sesid, kDatabase, 0) == 0 &&
         JetOpenDatabaseA(*sesid, kDatabase, nullptr, dbid, 0) == 0 &&
         JetOpenTableA(*sesid, *dbid, "t", nullptr, 0, JET_bitTableUpdatable, table) == 0;
}

// The child commits row 1, leaves rows 2 to 49 in an open transaction and is killed there. The
// parent then attaches the file and must find row 1 and nothing else.
TEST_F(TwoSessionTest, KilledWriterLosesOnlyItsOpenTransaction) {
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  // One process at a time can attach the file, so the parent lets go of it before the child
  // starts.
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JET_SESID sesid = 0;
    JET_DBID dbid = 0;
    JET_TABLEID table = 0;
    // The child leaves through _exit, so it doesn't run the parent's test teardown or exit
    // handlers. Each exit code marks a different failed step.
    if (!OpenTableInChild(&sesid, &dbid, &table)) ::_exit(2);
    JetBeginTransaction(sesid);
    if (InsertRow(sesid, table, 1) != 0 || JetCommitTransaction(sesid, 0) != 0) ::_exit(3);
    JetBeginTransaction(sesid);
    // Ids 2 to 49 make 48 uncommitted rows.
    for (int id = 2; id < 50; ++id) {
      if (InsertRow(sesid, table, id) != 0) ::_exit(4);
    }
    // The byte is sent after the last insert, so the kill can't hit a child that is still setting
    // up.
    if (::write(ready[1], "x", 1) != 1) ::_exit(5);
    // The child waits here to be killed and never reaches a commit, a rollback or a clean
    // shutdown.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The outcome is stored and asserted later, so that even a failed wait is followed by the kill
  // and the waitpid and leaves no child behind.
  bool child_ready = WaitForByte(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(child_ready);
  // A child that failed a step has exited by itself, which shows here as an exit and not as a
  // signal.
  ASSERT_TRUE(WIFSIGNALED(status));

  // This is the first attach after the kill, and it needs no separate repair call.
  ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "t", nullptr, 0, 0, &table_), JET_errSuccess);
  std::vector<std::int32_t> ids;
  // The walk stops at any error, normally JET_errNoCurrentRecord behind the last row. A read error
  // would show as missing ids in the comparison.
  for (JET_ERR err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
       err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
    ids.push_back(RetrieveLong(table_, id_));
  }
  EXPECT_EQ(ids, std::vector<std::int32_t>{1});
}

// The parent keeps the database attached for the whole test, and the child tries to attach it from
// an instance of its own.
TEST_F(TwoSessionTest, AnotherProcessCannotAttachTheSameDatabase) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JET_INSTANCE instance = 0;
    JET_SESID sesid = 0;
    JetCreateInstanceA(&instance, "child");
    // The child gets its own system, log and temp folders, so that the refusal comes from the
    // database file and not from folders shared with the parent. String parameters travel in the
    // last argument, with 0 as the number.
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramSystemPath, 0, "C:\\child\\");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramLogFilePath, 0, "C:\\child\\");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramTempPath, 0, "C:\\child\\");
    // Lets JetInit make the child's folder if it isn't there yet.
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramCreatePathIfNotExist, 1, nullptr);
    // A failed setup exits with 2 and an attach with the wrong result exits with 1, so the parent
    // can tell them apart.
    if (JetInit(&instance) != 0 || JetBeginSessionA(instance, &sesid, nullptr, nullptr) != 0) {
      ::_exit(2);
    }
    ::_exit(JetAttachDatabaseA(sesid, kDatabase, 0) == JET_errFileAccessDenied ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A delete refused for a write conflict, on a record a walk inside a
// transaction landed on after reading another one, leaves that record
// current and readable.
TEST_F(TwoSessionTest, ARefusedDeleteKeepsTheRecordItWasOn) {
  for (std::int32_t id : {1, 2}) ASSERT_EQ(InsertRow(sesid_, table_, id), JET_errSuccess);
  test::SetWriteLockTimeout(std::chrono::milliseconds(50));
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  // Record 1 is read before the transaction starts. If the refused delete fell back to an earlier
  // position, the read after it would give 1 and not 2.
  EXPECT_EQ(RetrieveLong(table_, id_), 1);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  {
    // Holds the lock for the delete alone; the move to record 2 has already been made.
    test::WriteLockHolder holder(kDatabase);
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(JetDelete(sesid_, table_), JET_errWriteConflict);
  }
  EXPECT_EQ(RetrieveLong(table_, id_), 2);
  // The same transaction can try again here, unlike after a conflict over an old snapshot, which
  // needs a rollback first.
  EXPECT_EQ(JetDelete(sesid_, table_), JET_errSuccess);
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  test::SetWriteLockTimeout(std::chrono::milliseconds(2000));
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveLast, 0), JET_errSuccess);
  // Record 2 is gone, so the last record is now 1, and record 1 was not deleted by mistake.
  EXPECT_EQ(RetrieveLong(table_, id_), 1);
}

// Column info as the session sees it: the error, and the column id on success.
JET_ERR ColumnInfo(JET_SESID sesid, JET_DBID dbid, const char* table, const char* column,
                   JET_COLUMNID* id = nullptr) {
  // Zeroed, so an id handed back after a failed call is 0 as long as the call leaves the structure
  // alone.
  JET_COLUMNDEF def{};
  JET_ERR err = JetGetColumnInfoA(sesid, dbid, table, column, &def, sizeof def, JET_ColInfo);
  if (id) *id = def.columnid;
  return err;
}

// A new cursor on "t" of the session's database that can select `index`.
JET_ERR SelectIndexOnNewCursor(JET_SESID sesid, JET_DBID dbid, const char* index) {
  // A fresh cursor is opened for each question because an open cursor goes on using the schema it
  // was opened with.
  JET_TABLEID table = 0;
  JET_ERR err = JetOpenTableA(sesid, dbid, "t", nullptr, 0, 0, &table);
  if (err != JET_errSuccess) return err;
  // The result of the select is the one returned. The close that follows can't overwrite it, and
  // it runs whether or not the index was found.
  err = JetSetCurrentIndexA(sesid, table, index);
  JetCloseTable(sesid, table);
  return err;
}

// A session's handle is refused once the session has ended, even by the
// thread that used it last, and by another thread; a new session works.
TEST_F(TwoSessionTest, AnEndedSessionsHandleIsRefusedRightAfterItsLastUse) {
  JET_SESID reader = 0;
  JET_DBID reader_db = 0;
  ASSERT_EQ(JetBeginSessionA(instance_, &reader, nullptr, nullptr), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(reader, kDatabase, nullptr, &reader_db, 0), JET_errSuccess);
  // The calls go from reader to sesid_ and back, so reader is the handle this thread used last
  // when its session ends.
  ASSERT_EQ(ColumnInfo(reader, reader_db, "t", "id"), JET_errSuccess);
  ASSERT_EQ(ColumnInfo(sesid_, dbid_, "t", "id"), JET_errSuccess);
  ASSERT_EQ(ColumnInfo(reader, reader_db, "t", "id"), JET_errSuccess);
  ASSERT_EQ(JetEndSession(reader, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(reader, reader_db, "t", "id"), JET_errInvalidSesid);
  EXPECT_EQ(JetBeginTransaction(reader), JET_errInvalidSesid);
  JET_ERR elsewhere = JET_errSuccess;
  // The thread is joined within the statement, so its result is written before it is read. The
  // variable starts as success, so the check can't pass unless the call really refused the handle.
  std::thread([&] { elsewhere = JetBeginTransaction(reader); }).join();
  EXPECT_EQ(elsewhere, JET_errInvalidSesid);
  ASSERT_EQ(JetBeginSessionA(instance_, &reader, nullptr, nullptr), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(reader, kDatabase, nullptr, &reader_db, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(reader, reader_db, "t", "id"), JET_errSuccess);
  EXPECT_EQ(JetEndSession(reader, 0), JET_errSuccess);
}

// A database id is refused once its database is closed, even right after
// its last use; the session's other id and a new one work.
TEST_F(TwoSessionTest, AClosedDatabasesIdIsRefusedRightAfterItsLastUse) {
  JET_DBID second = 0;
  // Opening the same file twice in one session gives two ids, each closed on its own.
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &second, 0), JET_errSuccess);
  ASSERT_EQ(ColumnInfo(sesid_, second, "t", "id"), JET_errSuccess);
  ASSERT_EQ(JetCloseDatabase(sesid_, second, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(sesid_, second, "t", "id"), JET_errInvalidDatabaseId);
  JET_TABLEID table = 0;
  EXPECT_EQ(JetOpenTableA(sesid_, second, "t", nullptr, 0, 0, &table), JET_errInvalidDatabaseId);
  // Closing one id must leave the session's other id on the same file usable.
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "id"), JET_errSuccess);
  JET_DBID third = 0;
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &third, 0), JET_errSuccess);
  // The closed id's number may not come straight back. Otherwise old code still holding `second`
  // would silently work on the new open, which the check on `second` below also rules out.
  EXPECT_NE(third, second);
  EXPECT_EQ(ColumnInfo(sesid_, third, "t", "id"), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(sesid_, second, "t", "id"), JET_errInvalidDatabaseId);
  EXPECT_EQ(JetCloseDatabase(sesid_, third, 0), JET_errSuccess);
}

// Table schemas are kept between calls; a change made after they were read,
// by the same session or another one, is seen by the next call of either.
TEST_F(TwoSessionTest, SchemaChangesAfterACachedReadAreSeenByEverySession) {
  JET_SESID reader = 0;
  JET_DBID reader_db = 0;
  ASSERT_EQ(JetBeginSessionA(instance_, &reader, nullptr, nullptr), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(reader, kDatabase, nullptr, &reader_db, 0), JET_errSuccess);
  const std::vector<std::pair<JET_SESID, JET_DBID>> sessions = {{sesid_, dbid_},
                                                                {reader, reader_db}};
  // This pass makes both sessions ask for a column, an index and a table that don't exist yet. A
  // remembered "not found" must not outlive the change that follows.
  for (const auto& [sesid, dbid] : sessions) {
    EXPECT_EQ(ColumnInfo(sesid, dbid, "t", "extra"), JET_errColumnNotFound);
    EXPECT_EQ(SelectIndexOnNewCursor(sesid, dbid, "extra_idx"), JET_errIndexNotFound);
    JET_TABLEID u = 0;
    EXPECT_EQ(JetOpenTableA(sesid, dbid, "u", nullptr, 0, 0, &u), JET_errObjectNotFound);
  }

  // No transaction is open, so each of these changes is committed on its own before the second
  // pass.
  const JET_COLUMNID extra = AddColumn(table_, "extra", JET_coltypLong);
  ASSERT_EQ(CreateIndex(table_, "extra_idx", 0, "+extra"), JET_errSuccess);
  JET_TABLEID created = 0;
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "u", 1, 100, &created), JET_errSuccess);
  ASSERT_EQ(JetCloseTable(sesid_, created), JET_errSuccess);

  for (const auto& [sesid, dbid] : sessions) {
    SCOPED_TRACE(sesid == reader ? "other session" : "same session");
    JET_COLUMNID id = 0;
    // The column was added as "extra" and is asked for as "EXTRA": names match without regard to
    // case, and the id must be the one given when the column was made.
    EXPECT_EQ(ColumnInfo(sesid, dbid, "t", "EXTRA", &id), JET_errSuccess);
    EXPECT_EQ(id, extra);
    EXPECT_EQ(SelectIndexOnNewCursor(sesid, dbid, "extra_idx"), JET_errSuccess);
    JET_TABLEID u = 0;
    ASSERT_EQ(JetOpenTableA(sesid, dbid, "u", nullptr, 0, 0, &u), JET_errSuccess);
    JetCloseTable(sesid, u);
  }
  // A cursor opened before the change keeps the schema it opened with.
  std::int32_t value = 0;
  std::uint32_t size = 0;
  JET_TABLEID before = 0;
  ASSERT_EQ(JetOpenTableA(reader, reader_db, "t", nullptr, 0, JET_bitTableUpdatable, &before),
            JET_errSuccess);
  ASSERT_EQ(InsertRow(reader, before, 5), JET_errSuccess);
  ASSERT_EQ(JetMove(reader, before, JET_MoveFirst, 0), JET_errSuccess);
  // Row 5 was inserted without a value for the new column, so reading it gives the null warning.
  // An unknown column would have been an error.
  EXPECT_EQ(JetRetrieveColumn(reader, before, extra, &value, sizeof value, &size, 0, nullptr),
            JET_wrnColumnNull);
  JetEndSession(reader, 0);
}

// Another session's change inside its transaction is not seen until that
// transaction commits, and then by the next call.
TEST_F(TwoSessionTest, AChangeInAnotherSessionsTransactionIsSeenOnceCommitted) {
  JET_SESID reader = 0;
  JET_TABLEID reader_table = 0;
  ASSERT_EQ(BeginOtherSession("t", 0, &reader, &reader_table), JET_errSuccess);
  JET_DBID reader_db = 0;
  // ColumnInfo takes a database id, which the helper above doesn't hand out, so the reader opens
  // one for itself.
  ASSERT_EQ(JetOpenDatabaseA(reader, kDatabase, nullptr, &reader_db, 0), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  // The second begin nests inside the first. Committing the inner level publishes nothing to other
  // sessions; the column becomes visible with the outer commit.
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  AddColumn(table_, "late", JET_coltypLong);
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(reader, reader_db, "t", "late"), JET_errColumnNotFound);
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(reader, reader_db, "t", "late"), JET_errSuccess);
  JetEndSession(reader, 0);
}

// A rolled-back change is gone for the next call, even when another
// session's change brings SQLite's schema version back to the number it had
// inside the transaction: the outermost level and a nested one.
TEST_F(TwoSessionTest, ARolledBackSchemaChangeIsNotSeen) {
  JET_SESID other = 0;
  JET_TABLEID other_table = 0;
  ASSERT_EQ(BeginOtherSession("t", JET_bitTableUpdatable, &other, &other_table), JET_errSuccess);
  // If adding a column raises the schema version from N to N+1, the rollback returns it to N and
  // the other session's column raises it to N+1 again. The number then equals the one read inside
  // the transaction, but the columns differ, so a kept schema can't be judged by that number
  // alone.
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested level" : "outermost level");
    const std::string gone = nested ? "gone2" : "gone1";
    const std::string kept = nested ? "kept2" : "kept1";
    ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    if (nested) {
      ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    }
    AddColumn(table_, gone.c_str(), JET_coltypLong);
    // Reading the column inside the transaction matters: it gives the session a schema with the
    // doomed column to remember.
    EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", gone.c_str()), JET_errSuccess);
    // In the nested case this undoes the inner level and leaves the outer one open.
    ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
    if (nested) {
      EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", gone.c_str()), JET_errColumnNotFound);
      // The outer level has to end before the other session can write, and ending it with a commit
      // shows that the inner rollback holds.
      ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    }
    JET_COLUMNDEF def{};
    def.cbStruct = sizeof def;
    def.coltyp = JET_coltypLong;
    JET_COLUMNID id = 0;
    // The fixture's AddColumn takes no session, so the other session's column is added by a direct
    // call.
    ASSERT_EQ(JetAddColumnA(other, other_table, kept.c_str(), &def, nullptr, 0, &id),
              JET_errSuccess);
    EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", gone.c_str()), JET_errColumnNotFound);
    EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", kept.c_str()), JET_errSuccess);
  }
  JetEndSession(other, 0);
  // A rolled-back table and index.
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  JET_TABLEID created = 0;
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "u", 1, 100, &created), JET_errSuccess);
  JET_TABLEID t = 0;
  // table_ was opened before kept1 existed and keeps that older schema, so the index is built
  // through a new cursor.
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "t", nullptr, 0, JET_bitTableUpdatable, &t),
            JET_errSuccess);
  ASSERT_EQ(CreateIndex(t, "kept1_idx", 0, "+kept1"), JET_errSuccess);
  JetCloseTable(sesid_, t);
  // The session sees its own uncommitted index here. After the rollback the same question must
  // give "not found".
  EXPECT_EQ(SelectIndexOnNewCursor(sesid_, dbid_, "kept1_idx"), JET_errSuccess);
  ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  EXPECT_EQ(SelectIndexOnNewCursor(sesid_, dbid_, "kept1_idx"), JET_errIndexNotFound);
  EXPECT_EQ(JetOpenTableA(sesid_, dbid_, "u", nullptr, 0, 0, &created), JET_errObjectNotFound);
}

// A rolled-back transaction that changed no schema (an insert refused on a
// duplicate key) keeps the schemas read before it, yet a change made after
// it by another session is still seen; an inner level rolled back after the
// outer level's change leaves that change to the outer level's end.
TEST_F(TwoSessionTest, ARollbackWithoutASchemaChangeStillSeesLaterChanges) {
  ASSERT_EQ(InsertRow(sesid_, table_, 1), JET_errSuccess);
  // Reads the schema before the transaction, so there is something to keep across the rollback.
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "id"), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  EXPECT_EQ(InsertRow(sesid_, table_, 1), JET_errKeyDuplicate);
  ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  JET_SESID other = 0;
  JET_TABLEID other_table = 0;
  ASSERT_EQ(BeginOtherSession("t", JET_bitTableUpdatable, &other, &other_table), JET_errSuccess);
  JET_COLUMNDEF def{};
  def.cbStruct = sizeof def;
  def.coltyp = JET_coltypLong;
  JET_COLUMNID later = 0;
  ASSERT_EQ(JetAddColumnA(other, other_table, "later", &def, nullptr, 0, &later), JET_errSuccess);
  JetEndSession(other, 0);
  JET_COLUMNID seen = 0;
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "later", &seen), JET_errSuccess);
  // The matching id shows that the column found is the one the other session made.
  EXPECT_EQ(seen, later);
  EXPECT_EQ(InsertRow(sesid_, table_, 2), JET_errSuccess);

  // "later" was added after this cursor was opened, so the cursor is opened again to get a schema
  // that includes it.
  ASSERT_EQ(JetCloseTable(sesid_, table_), JET_errSuccess);
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "t", nullptr, 0, JET_bitTableUpdatable, &table_),
            JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  AddColumn(table_, "outer", JET_coltypLong);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  // Row 2 was inserted above, so the inner level fails on the key and is rolled back without
  // having touched the schema.
  EXPECT_EQ(InsertRow(sesid_, table_, 2), JET_errKeyDuplicate);
  ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  // The outer level is still open, and its column must survive the inner rollback.
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "outer"), JET_errSuccess);
  ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "outer"), JET_errColumnNotFound);
  // The outer rollback removes "outer" but may not take away the column that the other session
  // committed earlier.
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "later"), JET_errSuccess);
}

// A schema change that fails half-way leaves neither its catalog row nor its
// SQLite column: a unique index over duplicate values is refused, and the
// same name then makes a plain index.
TEST_F(TwoSessionTest, AFailedSchemaChangeLeavesNothingBehind) {
  const JET_COLUMNID n = AddColumn(table_, "n", JET_coltypLong);
  // InsertRow sets the id alone, so these rows are written step by step. Both get the value 7 in
  // "n", which a unique index can't accept.
  for (std::int32_t id : {1, 2}) {
    ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(SetLong(table_, id_, id), JET_errSuccess);
    ASSERT_EQ(SetLong(table_, n, 7), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errSuccess);
  }
  // Any error will do; the test doesn't fix which one.
  EXPECT_NE(CreateIndex(table_, "n_idx", JET_bitIndexUnique, "+n"), JET_errSuccess);
  // Checked on the cursor that asked for the index and on a new one, since the old cursor has a
  // schema of its own that must not keep the failed index either.
  EXPECT_EQ(JetSetCurrentIndexA(sesid_, table_, "n_idx"), JET_errIndexNotFound);
  EXPECT_EQ(SelectIndexOnNewCursor(sesid_, dbid_, "n_idx"), JET_errIndexNotFound);
  ASSERT_EQ(CreateIndex(table_, "n_idx", 0, "+n"), JET_errSuccess);
  EXPECT_EQ(SelectIndexOnNewCursor(sesid_, dbid_, "n_idx"), JET_errSuccess);
}

// Another process can attach the file only once this one has detached it; a
// column it adds then is seen when this process attaches again, though this
// process had read the table's schema before.
TEST_F(TwoSessionTest, AnotherProcesssSchemaChangeIsSeenAfterItsDetach) {
  // The answer "no such column" is now known to this process and must be forgotten after the
  // detach and the new attach.
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "extra"), JET_errColumnNotFound);
  ASSERT_EQ(JetCloseTable(sesid_, table_), JET_errSuccess);
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JET_SESID sesid = 0;
    JET_DBID dbid = 0;
    JET_TABLEID table = 0;
    JET_COLUMNDEF def{};
    def.cbStruct = sizeof def;
    def.coltyp = JET_coltypLong;
    JET_COLUMNID id = 0;
    if (!OpenTableInChild(&sesid, &dbid, &table) ||
        JetAddColumnA(sesid, table, "extra", &def, nullptr, 0, &id) != 0) {
      ::_exit(2);
    }
    // The child lets go in the same order as the parent did, so the file is free when the parent
    // attaches it again. A failed detach exits with 3, a failed setup or column add with 2.
    JetCloseTable(sesid, table);
    JetCloseDatabase(sesid, dbid, 0);
    ::_exit(JetDetachDatabaseA(sesid, kDatabase) == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
  EXPECT_EQ(ColumnInfo(sesid_, dbid_, "t", "extra"), JET_errSuccess);
}

TEST_F(TwoSessionTest, DetachLeavesNoWalAndCompactKeepsRows) {
  for (std::int32_t id = 1; id <= 100; ++id)
    ASSERT_EQ(InsertRow(sesid_, table_, id), JET_errSuccess);
  std::uint32_t page_size = 0;
  // The size 4 is that of the 32-bit number the call fills in.
  ASSERT_EQ(JetGetDatabaseInfoA(sesid_, dbid_, &page_size, 4, JET_DbInfoPageSize), JET_errSuccess);
  EXPECT_EQ(page_size, 8192u);
  std::uint32_t owned = 0;
  ASSERT_EQ(JetGetDatabaseInfoA(sesid_, dbid_, &owned, 4, JET_DbInfoSpaceOwned), JET_errSuccess);
  EXPECT_GT(owned, 0u);
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  auto host = platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\db\\test.db");
  // After a detach the database must be a single file. SQLite's two side files would otherwise
  // have to travel with it when it is copied or replaced.
  EXPECT_FALSE(std::filesystem::exists(host.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(host.string() + "-shm"));

  const char* copy = "C:\\ProgramData\\Velta\\db\\test.tmp";
  ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
  // The source is attached but not open at this point, as its id was closed above.
  ASSERT_EQ(JetCompactA(sesid_, kDatabase, copy, nullptr, nullptr, JET_bitCompactStats),
            JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  // Both dumps are taken by path after the detach and compared as whole texts.
  std::string before = test::DumpDatabaseJson(kDatabase);
  EXPECT_EQ(test::DumpDatabaseJson(copy), before);
  // Equal dumps could both be empty, so one known row is looked for as well. Its data is null
  // because InsertRow sets the id alone.
  EXPECT_NE(before.find("{\"id\":100,\"data\":null}"), std::string::npos) << before;
}

// Goes through a clean restart, a foreign database at the recorded path, no file at that path, and
// a start after the checkpoint files were deleted.
TEST_F(TwoSessionTest, ReplacedDatabaseNeedsRecovery) {
  ASSERT_EQ(InsertRow(sesid_, table_, 1), JET_errSuccess);
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  ASSERT_EQ(JetTerm(instance_), JET_errSuccess);
  instance_ = 0;
  // A clean restart keeps the database.
  ASSERT_EQ(StartInstance(&instance_), JET_errSuccess);
  JetTerm(instance_);
  instance_ = 0;
  // Another database put in its place (made by a different instance).
  auto folder = drive_c() / "ProgramData/Velta/db";
  std::filesystem::rename(folder / "test.db", folder / "saved.db");
  {
    JET_INSTANCE other = 0;
    JET_SESID sesid = 0;
    JET_DBID dbid = 0;
    ASSERT_EQ(JetCreateInstanceA(&other, "other"), JET_errSuccess);
    // The second instance works in its own folders, so the records of the first one stay as they
    // were and still describe the database that was moved away.
    JetSetSystemParameterA(&other, JET_sesidNil, JET_paramSystemPath, 0, "C:\\other\\");
    JetSetSystemParameterA(&other, JET_sesidNil, JET_paramLogFilePath, 0, "C:\\other\\");
    JetSetSystemParameterA(&other, JET_sesidNil, JET_paramTempPath, 0, "C:\\other\\");
    JetSetSystemParameterA(&other, JET_sesidNil, JET_paramCreatePathIfNotExist, 1, nullptr);
    ASSERT_EQ(JetInit(&other), JET_errSuccess);
    ASSERT_EQ(JetBeginSessionA(other, &sesid, nullptr, nullptr), JET_errSuccess);
    // The path is the same as before, but the file is a new database made by another instance. It
    // is a valid database, so the mismatch below comes from its identity and not from damage.
    ASSERT_EQ(JetCreateDatabaseA(sesid, kDatabase, nullptr, &dbid, 0), JET_errSuccess);
    JetTerm(other);
  }
  EXPECT_EQ(StartInstance(&instance_), JET_errAttachedDatabaseMismatch);
  JetTerm(instance_);
  // A removed database needs recovery too.
  std::filesystem::remove(folder / "test.db");
  EXPECT_EQ(StartInstance(&instance_), JET_errAttachedDatabaseMismatch);
  JetTerm(instance_);
  // The recovery: delete edb*.* in the system and log folders.
  for (const char* sub : {"system", "log"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder / sub)) {
      // rfind with position 0 matches at the very start of the name, so this tests for the prefix
      // "edb".
      if (entry.path().filename().string().rfind("edb", 0) == 0) std::filesystem::remove(entry);
    }
  }
  // The database file is still missing, yet the start succeeds: with the old records deleted,
  // nothing expects it any more.
  EXPECT_EQ(StartInstance(&instance_), JET_errSuccess);
}

TEST_F(TwoSessionTest, SwappedSignatureGivesMismatch) {
  // The instance is still running when the signature is changed, so the difference first shows at
  // the next start.
  ASSERT_TRUE(test::SwapSignature(instance_, kDatabase));
  JetTerm(instance_);
  instance_ = 0;
  EXPECT_EQ(StartInstance(&instance_), JET_errAttachedDatabaseMismatch);
}

TEST_F(TwoSessionTest, DamagedFileGivesCorruptedDatabase) {
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  auto host = platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\db\\test.db");
  {
    // Overwrite the header and the first pages with garbage.
    std::fstream file(host, std::ios::in | std::ios::out | std::ios::binary);
    // Three times 8192 is 24576 bytes, written from the start of the file, so the SQLite header is
    // destroyed too.
    std::string garbage(3 * 8192, '\x5A');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  EXPECT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errDatabaseCorrupted);
  // A file that is a SQLite database but not one of ours.
  const char* foreign = "C:\\ProgramData\\Velta\\db\\foreign.db";
  auto foreign_host = platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\db\\foreign.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign_host.c_str(), &db), SQLITE_OK);
    // A sound SQLite file without this engine's own tables gives the same error as a damaged one.
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE x(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  EXPECT_EQ(JetAttachDatabaseA(sesid_, foreign, 0), JET_errDatabaseCorrupted);
  // Damaged data pages behind an intact header fail the read, not the process.
  const char* second = "C:\\ProgramData\\Velta\\db\\second.db";
  JET_DBID dbid = 0;
  JET_TABLEID table = 0;
  ASSERT_EQ(JetCreateDatabaseA(sesid_, second, nullptr, &dbid, 0), JET_errSuccess);
  ASSERT_EQ(JetCreateTableA(sesid_, dbid, "t", 1, 100, &table), JET_errSuccess);
  JET_COLUMNID data = AddColumn(table, "data", JET_coltypLongBinary);
  std::string payload(3000, 'd');
  // 200 rows of 3000 bytes make 600000 bytes, more than 73 pages of 8192, so the table reaches
  // well beyond the damaged range below.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(JetSetColumn(sesid_, table, data, payload.data(), 3000, 0, nullptr), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
  }
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, second), JET_errSuccess);
  {
    std::fstream file(platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\db\\second.db"),
                      std::ios::in | std::ios::out | std::ios::binary);
    // The garbage starts at byte 49152 and runs for 163840 bytes. The first six pages stay whole,
    // which is why the attach and the open below still succeed.
    file.seekp(6 * 8192);
    std::string garbage(20 * 8192, '\x5A');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_EQ(JetAttachDatabaseA(sesid_, second, 0), JET_errSuccess);
  ASSERT_EQ(JetOpenDatabaseA(sesid_, second, nullptr, &dbid, 0), JET_errSuccess);
  // Whichever call first reads a damaged page reports it.
  JET_ERR err = JetOpenTableA(sesid_, dbid, "t", nullptr, 0, 0, &table);
  // A walk over an undamaged table would end with JET_errNoCurrentRecord, so the error that ends
  // this one shows whether the damage was noticed.
  if (err == JET_errSuccess) err = JetMove(sesid_, table, JET_MoveFirst, 0);
  while (err == JET_errSuccess) err = JetMove(sesid_, table, JET_MoveNext, 0);
  EXPECT_EQ(err, JET_errDatabaseCorrupted);
  // The next start reports the damaged attachment as a mismatch.
  JetTerm(instance_);
  instance_ = 0;
  EXPECT_EQ(StartInstance(&instance_), JET_errAttachedDatabaseMismatch);
}

// A start must not take a passing fault for a replaced database: the product's
// recovery deletes the database on JET_errAttachedDatabaseMismatch.
class StartCheckTest : public TwoSessionTest {
 protected:
  // Leaves one committed row in a cleanly detached database and no running instance, so a test can
  // change the files and then start the engine itself.
  void SetUp() override {
    TwoSessionTest::SetUp();
    ASSERT_EQ(InsertRow(sesid_, table_, 1), JET_errSuccess);
    ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
    ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
    ASSERT_EQ(JetTerm(instance_), JET_errSuccess);
    instance_ = 0;
  }
  std::filesystem::path Folder() const { return drive_c() / "ProgramData/Velta/db"; }
  // The row written in SetUp, read after a clean start.
  std::vector<std::int32_t> StoredIds() {
    // Needs a started instance. It fills sesid_, dbid_ and table_ anew, because the old handles
    // ended with the earlier instance. The checks are EXPECT and not ASSERT, since ASSERT can't be
    // used in a function that returns a value.
    std::vector<std::int32_t> ids;
    EXPECT_EQ(JetBeginSessionA(instance_, &sesid_, nullptr, nullptr), JET_errSuccess);
    EXPECT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
    EXPECT_EQ(JetOpenDatabaseA(sesid_, kDatabase, nullptr, &dbid_, 0), JET_errSuccess);
    EXPECT_EQ(JetOpenTableA(sesid_, dbid_, "t", nullptr, 0, 0, &table_), JET_errSuccess);
    for (JET_ERR err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
         err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
      ids.push_back(RetrieveLong(table_, id_));
    }
    return ids;
  }
};

TEST_F(StartCheckTest, BusyDatabaseKeepsItsErrorAndSurvives) {
  test::SetWriteLockTimeout(std::chrono::milliseconds(50));
  // Another process's connection holding the file exclusively, as during its
  // own recovery or in exclusive locking mode.
  sqlite3* holder = nullptr;
  // A plain SQLite connection takes the lock, past the engine, so the engine has no knowledge of
  // this user.
  ASSERT_EQ(sqlite3_open((Folder() / "test.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                         " INSERT INTO _jet_meta(name, value) VALUES('held', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(holder);
  // The file is there and is the right one, so a busy lock must not be reported as a mismatch.
  EXPECT_EQ(StartInstance(&instance_), JET_errFileAccessDenied);
  JetTerm(instance_);
  instance_ = 0;
  // The rollback keeps the 'held' row out of the file. In exclusive locking mode SQLite holds its
  // lock until the connection is closed, so the close is what lets the next start through.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  test::SetWriteLockTimeout(std::chrono::milliseconds(2000));
  ASSERT_EQ(StartInstance(&instance_), JET_errSuccess);
  EXPECT_EQ(StoredIds(), std::vector<std::int32_t>{1});
}

struct StartFault {
  // Becomes part of the test's name, so it must be unique and may contain letters, digits and
  // underscores only.
  const char* name;
  // Damages the database "test.db" or the checkpoint file "system/edb.chk" below the folder.
  std::function<void(const std::filesystem::path& folder)> damage;
  // What StartInstance must return while the fault is in place.
  JET_ERR result;
  bool database_kept;  // the fault leaves the database file as it was
};

// The first two cases have something at the path that can't be read and must give JET_errDiskIO.
// In the other three the database is missing, empty or a different one, and those give the
// mismatch.
const StartFault kStartFaults[] = {
    {"UnreadableCheckpointFile",
     [](const std::filesystem::path& folder) {
       std::filesystem::rename(folder / "system/edb.chk", folder / "saved.chk");
       // A directory under the file's name can't be read as a file even by root, whom permission
       // bits would not stop.
       std::filesystem::create_directory(folder / "system/edb.chk");
     },
     JET_errDiskIO, true},
    {"DatabaseThatCannotBeOpened",
     [](const std::filesystem::path& folder) {
       std::filesystem::rename(folder / "test.db", folder / "saved.db");
       std::filesystem::create_directory(folder / "test.db");
     },
     JET_errDiskIO, true},
    {"MissingDatabase",
     [](const std::filesystem::path& folder) {
       std::filesystem::rename(folder / "test.db", folder / "saved.db");
     },
     JET_errAttachedDatabaseMismatch, false},
    {"EmptyFileInItsPlace",
     [](const std::filesystem::path& folder) {
       std::filesystem::rename(folder / "test.db", folder / "saved.db");
       // Opening the stream for writing is what makes the file; nothing is put into it.
       std::ofstream(folder / "test.db").flush();
     },
     JET_errAttachedDatabaseMismatch, false},
    {"ForeignSqliteFileInItsPlace",
     [](const std::filesystem::path& folder) {
       std::filesystem::rename(folder / "test.db", folder / "saved.db");
       sqlite3* db = nullptr;
       sqlite3_open((folder / "test.db").c_str(), &db);
       sqlite3_exec(db, "CREATE TABLE x(a)", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     JET_errAttachedDatabaseMismatch, false},
};

// GoogleTest finds this by its parameter type and prints the case's name; otherwise it would dump
// the bytes of the structure.
void PrintTo(const StartFault& c, std::ostream* out) {
  *out << c.name;
}

// The fixture is an ordinary one, so the parameter is mixed in through WithParamInterface.
class StartFaultTest : public StartCheckTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, OnlyAMissingOrOtherDatabaseNeedsRecovery) {
  const StartFault& c = GetParam();
  // SetUp has already ended the instance, so the files are changed while no engine is running.
  c.damage(Folder());
  EXPECT_EQ(StartInstance(&instance_), c.result);
  JetTerm(instance_);
  instance_ = 0;
  // In the mismatch cases the database really is gone or replaced, so there is nothing to restore.
  if (!c.database_kept) return;
  // The fault passes; the database and its checkpoint are as they were.
  for (const char* name : {"system/edb.chk", "test.db"}) {
    // The directories made by the faults are empty, so a plain remove is enough. They have to go
    // first, because a file can't be renamed onto a directory.
    if (std::filesystem::is_directory(Folder() / name)) std::filesystem::remove(Folder() / name);
  }
  if (std::filesystem::exists(Folder() / "saved.chk")) {
    std::filesystem::rename(Folder() / "saved.chk", Folder() / "system/edb.chk");
  }
  if (std::filesystem::exists(Folder() / "saved.db")) {
    std::filesystem::rename(Folder() / "saved.db", Folder() / "test.db");
  }
  // The failed start must have changed neither the checkpoint nor the database, or this start
  // would fail or lose the row.
  ASSERT_EQ(StartInstance(&instance_), JET_errSuccess);
  EXPECT_EQ(StoredIds(), std::vector<std::int32_t>{1});
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFaultTest, ::testing::ValuesIn(kStartFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JetTest, CheckpointFileKeepsEveryProcesssAttachments) {
  // Two processes record databases in one edb.chk at the same time; every
  // update is made under the file's lock, so none is lost.
  constexpr int kEach = 12;
  // Run by both processes, each with its own prefix, so the paths never collide: child0.db to
  // child11.db and parent0.db to parent11.db. It stops at the first database that can't be
  // created.
  auto create = [&](const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      std::string path = std::string(kFolder) + prefix + std::to_string(i) + ".db";
      JET_DBID dbid = 0;
      if (JetCreateDatabaseA(sesid_, path.c_str(), nullptr, &dbid, 0) != JET_errSuccess)
        return false;
      JetCloseDatabase(sesid_, dbid, 0);
      // Detaching does not remove the record: the test expects the paths in the checkpoint
      // afterwards.
      JetDetachDatabaseA(sesid_, path.c_str());
    }
    return true;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(create("child") ? 0 : 1);
  // Stored and asserted later, so the child is waited for even if the parent's part fails.
  bool parent_ok = create("parent");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream chk(drive_c() / "ProgramData/Velta/db/system/edb.chk");
  std::set<std::string> recorded;
  // The path starts at character 33 of each line. A shorter line would make substr throw and fail
  // the test.
  for (std::string line; std::getline(chk, line);) recorded.insert(line.substr(33));
  for (const char* prefix : {"child", "parent"}) {
    for (int i = 0; i < kEach; ++i) {
      // The checkpoint holds host paths, so the expected names are built from the host folder and
      // not from the C: path.
      auto host = drive_c() / "ProgramData/Velta/db" / (prefix + std::to_string(i) + ".db");
      EXPECT_TRUE(recorded.count(host.string())) << host;
    }
  }
  // No temporary file is left beside it.
  for (const auto& entry :
       std::filesystem::directory_iterator(drive_c() / "ProgramData/Velta/db/system")) {
    EXPECT_EQ(entry.path().filename(), "edb.chk");
  }
}

// The cause must reach the caller as JET_errFileAccessDenied, both when the file is refused and
// when its folder is.
TEST_F(JetTest, FailedCreateKeepsItsCause) {
  // Root may not create files in sysfs either: a refusal, not a bad path.
  if (!std::filesystem::is_directory("/sys/kernel")) GTEST_SKIP() << "no sysfs";
  std::filesystem::create_directories(drive_c() / "ProgramData/Velta/db");
  // The link makes a path below the database folder lead into sysfs, so the create gets past path
  // mapping and fails at the file system.
  std::filesystem::create_directory_symlink("/sys", drive_c() / "ProgramData/Velta/db/sys");
  JET_DBID dbid = 0;
  EXPECT_EQ(JetCreateDatabaseA(sesid_, "C:\\ProgramData\\Velta\\db\\sys\\x.db", nullptr, &dbid, 0),
            JET_errFileAccessDenied);
  EXPECT_EQ(
      JetCreateDatabaseA(sesid_, "C:\\ProgramData\\Velta\\db\\sys\\new\\x.db", nullptr, &dbid, 0),
      JET_errFileAccessDenied);  // so does a folder that cannot be made
}

TEST_F(JetTest, DatabaseFilesAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 nothing is taken away from the mode a file is created with, so the modes
  // below must come from the engine itself.
  mode_t previous = ::umask(0);
  CreateDatabase();
  JET_TABLEID table = 0;
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "t", 1, 100, &table), JET_errSuccess);
  auto folder = drive_c() / "ProgramData/Velta/db";
  EXPECT_EQ(ModeOf(folder / "test.db"), 0600u);
  // The database is still open after a write, so SQLite's write-ahead file is there to be checked.
  EXPECT_EQ(ModeOf(folder / "test.db-wal"), 0600u);
  EXPECT_EQ(ModeOf(folder / "system/edb.chk"), 0600u);
  EXPECT_EQ(ModeOf(folder / "log/edb.log"), 0600u);
  // A directory needs the execute bit to be entered, hence 0700 here and 0600 for the files in it.
  EXPECT_EQ(ModeOf(host_root() / "run/esent"), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(host_root() / "run/esent")) {
    EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
  }
  const char* copy = "C:\\ProgramData\\Velta\\db\\copy.db";
  ASSERT_EQ(JetCompactA(sesid_, kDatabase, copy, nullptr, nullptr, 0), JET_errSuccess);
  // The copy is a new file and doesn't simply get its mode from the source.
  EXPECT_EQ(ModeOf(folder / "copy.db"), 0600u);
  // A database left wider by an earlier version is narrowed when attached.
  JetCloseTable(sesid_, table);
  ASSERT_EQ(JetCloseDatabase(sesid_, dbid_, 0), JET_errSuccess);
  ASSERT_EQ(JetDetachDatabaseA(sesid_, kDatabase), JET_errSuccess);
  ::chmod((folder / "test.db").c_str(), 0644);
  // The file was set to 0644 just before, so the attach itself has to bring it back to 0600.
  ASSERT_EQ(JetAttachDatabaseA(sesid_, kDatabase, 0), JET_errSuccess);
  EXPECT_EQ(ModeOf(folder / "test.db"), 0600u);
  ::umask(previous);
}

}  // namespace
}  // namespace platform::esent::testing
