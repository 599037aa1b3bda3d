/*
 * Drives a store end to end on a host folder that plays the C: drive, and checks results from
 * outside as well as through the store's own calls: rows with the sqlite3 command line, object
 * files in the file system. A stored object is a file named by its uuid plus one row in objects
 * and one in objattrs, and many of the tests check that the three appear and vanish together. The
 * fixture opens a quarantine store in C:\store for each test, and its helpers turn raised errors
 * into codes that can be compared. Failures are provoked by real means: a killed child process, a
 * trigger, a held handle, a damaged database, another process's lock.
 */
#include "qb/qb.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/builder.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "qb/qb_database.h"
#include "qb/qb_error.h"
#include "qb/qbapi.h"
#include "qb/tests/stored_file_attributes.h"
#include "tool/system/error.h"

namespace VELTA::QB {
namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

class QbStoreTest : public platform::testing::HostRootTest {
 protected:
  // The base class goes first because drive_c() is used below, and the identity and privileges are
  // set before the store is opened. Only the source folder is made by hand; the store's own folder
  // has to come from Storage.
  void SetUp() override {
    HostRootTest::SetUp();
    sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
    EnableBackupRestorePrivileges();
    std::filesystem::create_directories(drive_c() / "src");
    store_ = std::make_unique<Storage>(kQuarantine, L"C:\\store", L"C:\\restore\\");
  }
  // Undoes SetUp in reverse: the store is closed while its folder and the process identity still
  // exist, and the base class goes last.
  void TearDown() override {
    store_.reset();
    sec::RevertToSelf();
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }
  // The ASSERT ends only this helper, not the calling test, so a test goes on after a failed write
  // with the failure recorded.
  void Write(const wchar_t* path, const std::string& contents) {
    ASSERT_EQ(fs::WriteFileBytes(path, contents.data(), contents.size()), ERROR_SUCCESS);
  }
  void SetAttr(const char* file, const std::string& key, const std::string& value) {
    testing::SetAttr(drive_c() / file, key, value);
  }
  // The creation time the restore writes down is compared as a time.
  std::map<std::string, std::string> Dump(const char* file) {
    return testing::DumpAttrs(drive_c() / file, {"user.velta.created"});
  }
  std::string Contents(const wchar_t* path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
    return std::string(bytes.begin(), bytes.end());
  }
  // The statement sits inside double quotes on a shell command line, so it must hold no double
  // quote of its own; SQL text uses single quotes. Error output is merged in, so a failing
  // statement shows up in the comparison. Columns are parted by '|' and each row ends in a
  // newline, which gives results such as "1|1\n".
  std::string Shell(const std::string& sql) const {
    const std::string line = "sqlite3 -separator '|' '" +
                             fs::ToHostPath(store_->GetDatabasePath()).string() + "' \"" + sql +
                             "\" 2>&1";
    return platform::testing::CommandOutput(line.c_str()).value_or("<failed>");
  }
  // A row inserted without a copy, as the store's insert makes it.
  qb::object Row(const wchar_t* name, std::int32_t status = 4, std::uint32_t size = 0) {
    qb::object o;
    o.path = L"C:\\src\\";
    o.name = name;
    o.status = status;
    o.size = size;
    qb::attributes a;
    // The uuid made by the object's constructor links the two rows and names the object file, so
    // all three must use the same one. The size in the row is whatever the test asks for and has
    // no relation to the file written here.
    a.uuid = o.uuid;
    store_->Insert(o, a);
    Write((L"C:\\store\\" + o.uuid).c_str(), "object");
    return o;
  }
  static std::vector<std::wstring> Names(const std::shared_ptr<Enumerator<qb::object>>& e) {
    std::vector<std::wstring> names;
    // The enumerator starts on its first row, and Current raises at the end, so IsEnd is asked
    // before the first read and the result of Next before each later one.
    for (bool more = !e->IsEnd(); more; more = e->Next()) {
      qb::object o;
      e->Current(o);
      names.push_back(o.name);
    }
    return names;
  }
  // Gives the store code of the raised Error, or 0 when nothing was raised. An exception that is
  // not an Error passes through and fails the test, so a wrong kind of failure is not mistaken for
  // a wrong code.
  template <class Call>
  static std::uint16_t QbCode(Call&& call) {
    try {
      call();
    } catch (const Error& e) {
      return e.qb_code();
    }
    return 0;
  }
  // The counterpart for system errors: code and message, or 0 and an empty text when the call
  // succeeds.
  template <class Call>
  static std::pair<DWORD, std::string> Win32(Call&& call) {
    try {
      call();
    } catch (const error::win32exception& e) {
      return {e.code(), e.what()};
    }
    return {0, ""};
  }
  std::unique_ptr<Storage> store_;
};

// A file with two named streams, extended attributes, a security descriptor
// and times goes in, is found by filter and page, comes back whole to its
// own place and leaves the store.
TEST_F(QbStoreTest, AFileGoesInIsListedComesBackWholeAndIsRemoved) {
  const std::string contents(10000, 'q');
  Write(L"C:\\src\\a.txt", contents);
  testing::GiveStreamsAndSecurity(drive_c() / "src" / "a.txt");
  ASSERT_EQ(fs::SetFileAttributes(L"C:\\src\\a.txt", fs::FILE_ATTRIBUTE_ARCHIVE), ERROR_SUCCESS);
  // Taken once the streams, security and attributes are in place and before the add. The file is
  // deleted before the restore, so whatever matches this snapshot afterwards came out of the
  // store.
  const auto before = Dump("src/a.txt");
  struct fs::FileBasicInfo times_before {};
  ASSERT_EQ(fs::GetFileAttributesEx(L"C:\\src\\a.txt", &times_before), ERROR_SUCCESS);
  Write(L"C:\\src\\other.bin", "x");

  const qb::object stored = store_->Add(L"C:\\src\\a.txt", L"alice");
  store_->Add(L"C:\\src\\other.bin", L"bob");
  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(stored.path, L"C:\\src\\");
  EXPECT_EQ(stored.name, L"a.txt");
  EXPECT_EQ(stored.size, 10000u);
  EXPECT_EQ(stored.uuid.size(), 38u);
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\store\\" + stored.uuid));
  EXPECT_EQ(Shell("select path,name,virname,virtype,level,size,status,sent,user from objects "
                  "order by rowid;"),
            "C:\\src\\|a.txt||0|3|10000|4|0|alice\nC:\\src\\|other.bin||0|3|1|4|0|bob\n");
  EXPECT_EQ(Shell("select count(*) from objattrs where uuid='" + platform::WideToUtf8(stored.uuid) +
                  "' and length(rights) > 20;"),
            "1\n");

  EXPECT_EQ(Names(store_->GetRows(0, 10, L"(user == s'alice')")),
            std::vector<std::wstring>{L"a.txt"});
  // Row offset 1, page size 1: by descending name the order is other.bin, a.txt, so the second row
  // is a.txt.
  EXPECT_EQ(Names(store_->GetRows(1, 1, L"{name, desc}")), std::vector<std::wstring>{L"a.txt"});
  EXPECT_EQ(store_->GetCount(L"(size > i'100')"), 1);
  auto ids = store_->GetIdsByFilter(L"(name like s'a.%')");
  ASSERT_EQ(ids->Count(), 1);
  std::int64_t id = 0;
  ids->Current(id);
  EXPECT_EQ(id, stored.id);
  EXPECT_FALSE(ids->Next());
  EXPECT_THROW(ids->Current(id), std::exception) << "at the end";
  Statistics s;
  EXPECT_TRUE(store_->GetStatistics(s));
  EXPECT_EQ(s.obj_total, 2);
  // 10000 bytes of a.txt and the single byte of other.bin.
  EXPECT_EQ(s.stg_space, 10001);
  EXPECT_EQ(s.obj_suspic, 0);

  // The original has to go first, since kKeep refuses a destination that exists.
  ASSERT_EQ(fs::DeleteFile(L"C:\\src\\a.txt"), ERROR_SUCCESS);
  EXPECT_EQ(store_->Restore(stored.id, L"", kKeep, kOriginalFolder, false), L"C:\\src\\a.txt");
  EXPECT_EQ(Contents(L"C:\\src\\a.txt"), contents);
  EXPECT_EQ(Dump("src/a.txt"), before);
  struct fs::FileBasicInfo times_after {};
  ASSERT_EQ(fs::GetFileAttributesEx(L"C:\\src\\a.txt", &times_after), ERROR_SUCCESS);
  EXPECT_EQ(times_after.last_write_time, times_before.last_write_time);
  EXPECT_EQ(times_after.creation_time, times_before.creation_time);
  EXPECT_EQ(times_after.attributes & fs::FILE_ATTRIBUTE_ARCHIVE, fs::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(store_->GetCount(L""), 2) << "a restore leaves the object in the store";

  store_->Remove(stored.id);
  EXPECT_FALSE(platform::fs::PathExists(L"C:\\store\\" + stored.uuid));
  EXPECT_EQ(Shell("select (select count(*) from objects),(select count(*) from objattrs);"),
            "1|1\n");
}

// In the product's data folder as the installer lays it (SYSTEM and
// Administrators only), the quarantined objects and the store's database are
// their owner's alone: another account reads neither, whatever the mode of
// the file that was quarantined.
TEST_F(QbStoreTest, WhatTheStoreKeepsInTheProductsFolderIsClosedToOtherAccounts) {
  // The folder is closed to others before the store is created in it, as it would be when the
  // store first runs there. The source file below is made readable by everyone, so the 0600
  // expected of the object cannot have been taken over from it.
  const auto data = drive_c() / "ProgramData/Lumetrica Lab/Ostrel Agent/4.0";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  Storage store(kQuarantine, L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Quarantine",
                L"C:\\restore\\");
  Write(L"C:\\src\\secret.txt", "secret");
  ::chmod((drive_c() / "src/secret.txt").c_str(), 0644);
  const qb::object stored = store.Add(L"C:\\src\\secret.txt", L"alice");
  const auto object = data / "Quarantine" / platform::WideToUtf8(stored.uuid);
  const auto database = fs::ToHostPath(store.GetDatabasePath());
  // A path that cannot be examined yields all bits set, which matches no expected mode, so a
  // missing file fails the check.
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  };
  EXPECT_EQ(mode(data / "Quarantine"), 0700u);
  EXPECT_EQ(mode(object), 0600u);
  // The mode checks above work under any account; only reading as somebody else needs root. The
  // host root is then opened to 0755, so that a refusal comes from the product's folder or the
  // files in it and not from the temporary folder above them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another account";
  ::chmod(host_root().c_str(), 0755);
  for (const auto& file : {object, database})
    EXPECT_EQ(platform::testing::OpenErrorAsOtherAccount(file), EACCES) << file;
}

TEST_F(QbStoreTest, FoldersEndInASeparatorAndExpandVariables) {
  // A backslash is added unless the folder already ends in either kind of slash: "C:/q" becomes
  // "C:/q\", while "C:/q/" stays as it is. Kind 1 names the database quarantine.db and kind 2
  // backup.db. The third case needs several missing folder levels to be made.
  struct Case {
    std::int32_t kind;
    const wchar_t* folder;
    const wchar_t* stored;
    const wchar_t* database;
  } cases[] = {
      {1, L"C:/q", L"C:/q\\", L"C:/q\\quarantine.db"},
      {1, L"C:/q/", L"C:/q/", L"C:/q/quarantine.db"},
      {2, L"C:\\b\\deep\\er", L"C:\\b\\deep\\er\\", L"C:\\b\\deep\\er\\backup.db"},
      {1, L"%VELTAAPPDATA%\\Quarantine\\", L"C:\\Data\\Quarantine\\",
       L"C:\\Data\\Quarantine\\quarantine.db"},
  };
  platform::SetEnvironmentVariable(L"VELTAAPPDATA", std::wstring(L"C:\\Data"));
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.folder));
    Storage s(c.kind, c.folder, L"");
    EXPECT_EQ(s.GetStoragePath(), c.stored);
    EXPECT_EQ(s.GetDatabasePath(), c.database);
    EXPECT_TRUE(fs::GetFileAttributes(c.database) & fs::FILE_ATTRIBUTE_HIDDEN)
        << "made at once, hidden";
  }
  // The variable belongs to the whole process, so it is removed before other tests run.
  platform::SetEnvironmentVariable(L"VELTAAPPDATA", std::nullopt);
  // An empty folder gets no separator, so the database path is the bare file name. Setting a real
  // folder later creates the database there at once.
  Storage later(2, L"", L"");
  EXPECT_EQ(later.GetDatabasePath(), L"backup.db");
  later.SetStoragePath(L"C:\\later");
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\later\\backup.db"));
}

TEST_F(QbStoreTest, TheConnectionWritesThrough) {
  const auto db = OpenStoreDatabase(store_->GetDatabasePath());
  // In SQLite, synchronous is a setting of the connection and is not kept in the database file. It
  // has to be read through a connection the store's own function opened; the command line tool
  // would report its own value. 2 is FULL.
  EXPECT_EQ(db.connection().query("pragma synchronous;").get_field(0).get_int64(), 2);
  EXPECT_EQ(db.connection().query("pragma page_size;").get_field(0).get_int64(), 4096);
}

// A writer killed anywhere in an add leaves the store with the object whole
// or not at all: a listed row always has its object file, complete. The
// object file is written and flushed before the rows that list it commit.
TEST_F(QbStoreTest, AWriterKilledDuringAnAddLeavesEveryListedObjectWhole) {
  // The number of announced adds before the kill is round % 6 + 1, so 24 rounds try each position
  // from 1 to 6 four times.
  constexpr int kRounds = 24;
  constexpr int kFilesPerRound = 6;
  std::filesystem::create_directories(drive_c() / "out");
  std::map<std::wstring, std::string> sources;  // original name -> contents
  for (int round = 0; round < kRounds; ++round) {
    for (int f = 0; f < kFilesPerRound; ++f) {
      const std::wstring name = L"r" + std::to_wstring(round) + L"f" + std::to_wstring(f) + L".bin";
      // Sizes differ by file and the leading number differs by round, so a mixed-up or shortened
      // object cannot match. For round 2, file 3, there are 65536 + 12288 = 77824 bytes of 'd',
      // whose first 16 are replaced by "203", leaving 77811.
      std::string contents(64 * 1024 + 4096 * f, static_cast<char>('a' + f));
      contents.replace(0, 16, std::to_string(round * 100 + f));
      Write((L"C:\\src\\" + name).c_str(), contents);
      sources[name] = contents;
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child opens a store of its own, because a SQLite connection must not be used across a
      // fork. It leaves only through _exit, so the parent's fixture and test runner are not torn
      // down a second time in the child.
      Storage writer(kQuarantine, L"C:\\store", L"C:\\restore\\");
      for (int f = 0; f < kFilesPerRound; ++f) {
        // One byte goes out before each add, so the parent knows which add is under way. Exit
        // status 2 means the pipe failed and 3 that an add raised.
        if (::write(ready[1], "x", 1) != 1) ::_exit(2);
        try {
          writer.Add(L"C:\\src\\r" + std::to_wstring(round) + L"f" + std::to_wstring(f) + L".bin",
                     L"alice");
        } catch (...) {
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    // The kill lands somewhere in the add after the one the writer announced:
    // in the copy, the flush, the insert or the commit, as the round falls.
    const int announced = round % kFilesPerRound + 1;
    char byte = 0;
    // Blocks until the announced number of bytes has arrived. The parent has closed its copy of
    // the write end, so a child that dies early ends the loop with a read of 0 instead of leaving
    // it waiting forever.
    for (int seen = 0; seen < announced && ::read(ready[0], &byte, 1) == 1; ++seen) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // A killed child has not exited in the sense of WIFEXITED, and one that finished its adds
    // before the signal has status 0; both are fine. Status 2 or 3 means the writer itself failed,
    // and the round would prove nothing.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) > 1) << WEXITSTATUS(status);
  }

  // Every listed object is there and comes back byte for byte.
  const auto rows = store_->GetRows(0, kRounds * kFilesPerRound, L"");
  // Without a listed row the loop below would pass without checking anything. The page size above,
  // 24 * 6 = 144, is the most rows the writers can have added.
  ASSERT_GT(rows->Count(), 0);
  int checked = 0;
  for (; !rows->IsEnd(); rows->Next()) {
    qb::object row;
    rows->Current(row);
    SCOPED_TRACE(platform::WideToUtf8(row.name));
    ASSERT_TRUE(platform::fs::PathExists(L"C:\\store\\" + row.uuid));
    // The row id gives each restored file a name of its own, as kKeep would refuse one already
    // used.
    const std::wstring out = L"C:\\out\\" + std::to_wstring(row.id) + L".bin";
    ASSERT_EQ(store_->Restore(row.id, out, kKeep, kCallerPath, false), out);
    EXPECT_EQ(Contents(out.c_str()), sources.at(row.name));
    ++checked;
  }
  EXPECT_EQ(checked, rows->Count());
  // The store still takes new objects after every kill.
  Write(L"C:\\src\\after.bin", "after");
  EXPECT_GT(store_->Add(L"C:\\src\\after.bin", L"bob").id, 0);
}

TEST_F(QbStoreTest, AnEmptyStoreHasNothingAndUnknownKeysAreNotFound) {
  EXPECT_EQ(store_->GetCount(L""), 0);
  const auto rows = store_->GetRows(0, 100, L"");
  EXPECT_TRUE(rows->IsEnd());
  EXPECT_EQ(rows->Count(), 0);
  // Filled with a value other than zero, so the zeros below show that the call wrote the fields
  // even for an empty store.
  Statistics s{7, 7, 7};
  EXPECT_TRUE(store_->GetStatistics(s));
  EXPECT_EQ(s.obj_total, 0);
  EXPECT_EQ(s.stg_space, 0);
  EXPECT_EQ(s.obj_suspic, 0);
  EXPECT_EQ(QbCode([&] { store_->GetRowById(42); }), kNotFound);
  EXPECT_EQ(QbCode([&] { store_->GetRowByUuid(L"{none}"); }), kNotFound);
  EXPECT_EQ(QbCode([&] { store_->Remove(42); }), kNotFound);
  // Written out instead of using QbCode because the error's context is checked as well as its
  // code.
  try {
    store_->GetAttributes(L"{none}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.qb_code(), kNotFound);
    EXPECT_STREQ(e.context()->name(), "VELTA::QB::Error");
    EXPECT_EQ(e.context()->subsystem(), 8);
    EXPECT_EQ(e.context()->code(), 317u);
    EXPECT_EQ(e.context()->description(), "object attributes not found");
  }
}

TEST_F(QbStoreTest, NetworkAndExtendedAddsKeepTheirGivenValues) {
  Write(L"C:\\src\\copy.tmp", "network bytes");
  const qb::object network = store_->AddNetworkObject(L"carol", L"noseparator",
                                                      L"C:\\src\\copy.tmp", 0x4020, 111, 222, 333);
  // The original path is split at its last separator. With none, the folder is empty and the whole
  // text is the name; the share path below splits into "\\srv\share\" and x.doc.
  EXPECT_EQ(network.path, L"");
  EXPECT_EQ(network.name, L"noseparator");
  const qb::attributes masked = store_->GetAttributes(network.uuid);
  // 0x4020 is the encrypted bit 0x4000 with the archive bit 0x20. A network add drops the first,
  // while AddEx below keeps both.
  EXPECT_EQ(masked.attrs, 0x20) << "the encrypted bit is not restored";
  EXPECT_EQ(masked.creation_time, 111);
  EXPECT_EQ(masked.write_time, 333);

  const std::vector<std::uint8_t> security = {1, 2, 3};
  const qb::object ex = store_->AddEx(L"dave", L"C:\\src\\copy.tmp", L"\\\\srv\\share\\x.doc",
                                      security, 0x4020, 1, 2, 3);
  EXPECT_EQ(ex.path, L"\\\\srv\\share\\");
  const qb::attributes kept = store_->GetAttributes(ex.uuid);
  EXPECT_EQ(kept.attrs, 0x4020);
  EXPECT_EQ(kept.rights, security);
  // Add scrambles the data on its way into the object file; here the file holds the source bytes
  // unchanged, so it can be compared directly.
  EXPECT_EQ(Contents((L"C:\\store\\" + ex.uuid).c_str()), "network bytes") << "a plain copy";
}

TEST_F(QbStoreTest, ClearRemovesWhatTheFilterSelects) {
  Row(L"a", 105);
  Row(L"b", 4);
  Row(L"c", 106);
  store_->Clear(L"(status == i'999')");
  EXPECT_EQ(store_->GetCount(L""), 3) << "no match";
  // An empty filter selects everything, so a filter that cannot be parsed must raise and not be
  // treated as empty, or a typing mistake would wipe the store.
  EXPECT_THROW(store_->Clear(L"(status == )"), cctool::opl::invalid_filter_error);
  EXPECT_EQ(store_->GetCount(L""), 3) << "a filter that does not parse clears nothing";
  // Selects 105 and 106 and leaves b, whose status is 4. The rows in objattrs have to go with
  // their objects, hence the count of 1 afterwards.
  store_->Clear(L"(status >= i'105')");
  EXPECT_EQ(Names(store_->GetRows(0, 10, L"")), std::vector<std::wstring>{L"b"});
  EXPECT_EQ(Shell("select count(*) from objattrs;"), "1\n");
  store_->Clear(L"");
  EXPECT_EQ(store_->GetCount(L""), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive_c() / "store"),
                          std::filesystem::directory_iterator()),
            1)
      << "only the database is left";
}

TEST_F(QbStoreTest, ARemoveThatCannotDeleteTheObjectFileKeepsBothRows) {
  const qb::object o = Row(L"held");
  DWORD error = 0;
  // The handle shares reading but not deletion, so the file cannot be deleted while it is open; it
  // must stay in scope past the Remove. Both rows have to survive, or the file would stay in the
  // folder with nothing listing it.
  fs::File held = fs::File::Open(L"C:\\store\\" + o.uuid, fs::GENERIC_READ, fs::FILE_SHARE_READ,
                                 fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(held);
  const auto [code, text] = Win32([&] { store_->Remove(o.id); });
  EXPECT_NE(code, 0u);
  EXPECT_TRUE(text.ends_with(", cannot delete file")) << text;
  EXPECT_EQ(Shell("select (select count(*) from objects),(select count(*) from objattrs);"),
            "1|1\n");
}

TEST_F(QbStoreTest, SuspiciousStatusesAndSaturatedSpace) {
  Row(L"a", 105, 0xFFFFFFFFu);
  Row(L"b", 106, 0xFFFFFFFFu);
  Row(L"c", 107, 1);
  Row(L"d", 4, 1);
  Statistics s;
  store_->GetStatistics(s);
  EXPECT_EQ(s.obj_total, 4);
  // 105 and 106 count as suspicious; 107 and 4 do not.
  EXPECT_EQ(s.obj_suspic, 2);
  EXPECT_EQ(s.stg_space, 0x7FFFFFFF) << "past 2 GiB the space saturates instead of going negative";
  // The sizes add up to 2 * 4294967295 + 2 = 8589934592, exactly 2 to the power of 33. A 32-bit
  // sum would wrap to 0, so this value tells wrapping, saturating and correct addition apart.
  EXPECT_EQ(s.used_space, 2 * 0xFFFFFFFFull + 2) << "the 64-bit sum neither wraps nor saturates";
}

TEST(QbStoreSize, FilesOf4GiBOrMoreShowTheLargestSize) {
  const std::pair<std::int64_t, std::uint32_t> cases[] = {{0, 0u},
                                                          {1, 1u},
                                                          {0xFFFFFFFFLL, 0xFFFFFFFFu},
                                                          {0x100000000LL, 0xFFFFFFFFu},
                                                          {0x100000001LL, 0xFFFFFFFFu},
                                                          {0x7FFFFFFFFFFFFFFFLL, 0xFFFFFFFFu}};
  // The size column has 32 bits. Plain truncation would show a file of 0x100000001 bytes as 1
  // byte, so larger sizes are held at 0xFFFFFFFF.
  for (const auto& [size, stored] : cases) EXPECT_EQ(StoredFileSize(size), stored) << size;
}

TEST_F(QbStoreTest, AnObjectAddedWithInfoKeepsIt) {
  Write(L"C:\\src\\t.exe", "MZ");
  ObjectInfo info;
  info.path = L"C:\\src\\t.exe";
  info.virname = L"HEUR:Trojan.Win32.Generic";
  info.virtype = 3;
  info.level = 1;
  info.status = 105;
  info.user = L"DOMAIN\\user";
  const qb::object o = store_->AddWithInfo(info);
  // The size of 2 is not part of the info given; it comes from the file, as does the split of the
  // path into folder and name.
  EXPECT_EQ(Shell("select path,name,virname,virtype,level,size,status,user from objects;"),
            "C:\\src\\|t.exe|HEUR:Trojan.Win32.Generic|3|1|2|105|DOMAIN\\user\n");
  EXPECT_EQ(store_->GetRowByUuid(o.uuid).id, o.id);
}

TEST_F(QbStoreTest, RestoreKeepsReplacesOrRenames) {
  Write(L"C:\\src\\a.txt", "original");
  const qb::object o = store_->Add(L"C:\\src\\a.txt", L"");
  // The source is still in its place, so restoring it with kKeep collides with it.
  EXPECT_EQ(QbCode([&] { store_->Restore(o.id, L"", kKeep, kOriginalFolder, false); }),
            kDestinationExists);
  EXPECT_EQ(store_->Restore(o.id, L"", kRename, kOriginalFolder, false),
            L"C:\\src\\a_restored.txt");
  // The suffix goes before the extension and is repeated until the name is free: a.txt and
  // a_restored.txt both exist by now, so it is added twice.
  EXPECT_EQ(store_->Restore(o.id, L"", kRename, kOriginalFolder, false),
            L"C:\\src\\a_restored_restored.txt");
  Write(L"C:\\src\\a.txt", "changed");
  ASSERT_EQ(fs::SetFileAttributes(L"C:\\src\\a.txt", fs::FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  EXPECT_EQ(store_->Restore(o.id, L"", kReplace, kOriginalFolder, false), L"C:\\src\\a.txt");
  EXPECT_EQ(Contents(L"C:\\src\\a.txt"), "original") << "a read-only destination is replaced";
  std::filesystem::create_directories(drive_c() / "elsewhere");
  // kCallerFolder appends the stored name to the given folder, while kCallerPath below takes the
  // text as the complete destination.
  EXPECT_EQ(store_->Restore(o.id, L"C:\\elsewhere", kKeep, kCallerFolder, false),
            L"C:\\elsewhere\\a.txt");
  EXPECT_EQ(store_->Restore(o.id, L"C:\\elsewhere\\b.txt", kKeep, kCallerPath, false),
            L"C:\\elsewhere\\b.txt");

  std::filesystem::remove_all(drive_c() / "src");
  // With its folder removed, the object falls back to the restore folder. The test never creates
  // C:\restore, so the restore has to make it.
  EXPECT_EQ(store_->Restore(o.id, L"", kKeep, kOriginalOrRestoreFolder, false),
            L"C:\\restore\\a.txt")
      << "the original folder is gone";
  EXPECT_EQ(Contents(L"C:\\restore\\a.txt"), "original");
}

TEST_F(QbStoreTest, UnsafeDestinationsAreRefusedBeforeAnythingIsOpened) {
  qb::object row;
  row.path = L"C:\\src\\";
  row.name = L"a.txt";
  // With kRename and the original folder, the text is appended to the full original path: ".bak"
  // gives C:\src\a.txt.bak. "\..\..\Windows\x" would give C:\src\a.txt\..\..\Windows\x, which
  // resolves to C:\Windows\x, so it is refused. Accepted paths come back normalized, with single
  // backslashes and no "\\?\" prefix, and the unknown location 77 falls back to the restore
  // folder.
  struct Case {
    const wchar_t* path;
    std::int32_t action;
    std::int32_t location;
    const wchar_t* result;  // null: refused
  } cases[] = {
      {L"", kKeep, kOriginalFolder, L"C:\\src\\a.txt"},
      {L"\\..\\..\\Windows\\x", kRename, kOriginalFolder, nullptr},
      {L".bak", kRename, kOriginalFolder, L"C:\\src\\a.txt.bak"},
      {L"", kKeep, kCallerFolder, nullptr},  // a bare name
      {L"relative\\dir", kKeep, kCallerFolder, nullptr},
      {L"C:/out//deep/", kKeep, kCallerFolder, L"C:\\out\\deep\\a.txt"},
      {L"\\\\srv\\share", kKeep, kCallerFolder, L"\\\\srv\\share\\a.txt"},
      {L"C:\\x\\..\\Windows\\y", kKeep, kCallerPath, nullptr},
      {L"C:\\x\\.\\y", kKeep, kCallerPath, nullptr},
      {L"C:\\x\\y:stream", kKeep, kCallerPath, nullptr},
      {L"\\\\.\\PhysicalDrive0", kKeep, kCallerPath, nullptr},
      {L"\\\\?\\GLOBALROOT\\Device\\x", kKeep, kCallerPath, nullptr},
      {L"\\\\?\\C:\\ok\\z", kKeep, kCallerPath, L"C:\\ok\\z"},
      {L"", kKeep, kCallerPath, nullptr},
      {L"C:", kKeep, kCallerPath, nullptr},
      {L"\\\\srv", kKeep, kCallerPath, nullptr},
      {L"", kKeep, kRestoreFolder, L"C:\\restore\\a.txt"},
      {L"", kKeep, 77, L"C:\\restore\\a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path) + " " + std::to_string(c.location));
    if (c.result) {
      EXPECT_EQ(store_->GetRestorePath(row, c.path, c.action, c.location), c.result);
    } else {
      const auto [code, text] =
          Win32([&] { store_->GetRestorePath(row, c.path, c.action, c.location); });
      EXPECT_EQ(code, 123u);
      EXPECT_TRUE(text.ends_with(", cannot create file to restore: invalid destination")) << text;
    }
  }
  Write(L"C:\\src\\a.txt", "x");
  const qb::object o = store_->Add(L"C:\\src\\a.txt", L"");
  // The same refusal has to reach a caller of Restore, and the check after it shows that nothing
  // was created on the way.
  EXPECT_EQ(Win32([&] {
              store_->Restore(o.id, L"\\..\\..\\Windows\\x", kRename, kOriginalFolder, false);
            }).first,
            123u);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Windows"));
}

// A failed insert after the copy leaves no object file behind.
TEST_F(QbStoreTest, AnInsertThatFailsLeavesNoObjectFile) {
  // The trigger lets the objects row through and refuses the objattrs row. Finding no objects row
  // afterwards shows that the pair is stored in one transaction.
  Shell(
      "create trigger refuse before insert on objattrs begin select raise(abort, 'refused'); "
      "end;");
  Write(L"C:\\src\\a.txt", "x");
  EXPECT_EQ(QbCode([&] { store_->Add(L"C:\\src\\a.txt", L""); }), kConstraint);
  qb::object o;
  qb::attributes a;
  a.uuid = o.uuid;
  EXPECT_EQ(QbCode([&] { store_->Insert(o, a); }), kConstraint) << "also called alone";
  EXPECT_EQ(Shell("select count(*) from objects;"), "0\n") << "rolled back";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive_c() / "store"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(QbStoreTest, DatabaseFailuresMapToStoreCodes) {
  struct Case {
    int sqlite;
    std::uint16_t qb;
  } cases[] = {{0, 300},  {1, 301},  {2, 302},  {3, 300},    {5, 303},    {6, 304},
               {7, 305},  {8, 306},  {10, 307}, {11, 308},   {26, 308},   {13, 309},
               {14, 310}, {15, 311}, {17, 312}, {18, 313},   {19, 314},   {20, 315},
               {22, 316}, {21, 300}, {25, 300}, {1555, 300}, {2067, 300}, {261, 300}};
  // Codes without an entry of their own give 300, and extended codes are not reduced to their
  // primary code: 1555 has the low byte 19, which alone would give 314, yet it maps to 300. Codes
  // 11 and 26 share 308.
  for (const Case& c : cases) EXPECT_EQ(MapSqliteError(c.sqlite), c.qb) << c.sqlite;

  Row(L"a");
  const std::string junk(8192, 'x');
  // Overwrites the start of the database file, header included, so the next query meets a file
  // that SQLite cannot read as a database.
  Write(store_->GetDatabasePath().c_str(), junk);
  logging::testing::ScopedCapture log("qb");
  EXPECT_EQ(QbCode([&] { store_->GetCount(L""); }), kCorrupt);
  EXPECT_EQ(log->Count("200 could not get count of rows by filter: "), 1u);

  Storage nowhere(kQuarantine, L"", L"");
  EXPECT_EQ(Win32([&] { nowhere.SetStoragePath(L"C:\\store\\quarantine.db\\inner"); }).first, 3u)
      << "a folder under a file cannot be made";

  // A folder bearing the database's name cannot be opened as a file. The constructor does not
  // raise for it, so the failure reaches the caller with the first call that needs the database.
  std::filesystem::create_directories(drive_c() / "cant" / "quarantine.db");
  Storage folder_in_the_way(kQuarantine, L"C:\\cant", L"");  // logged at 100, not raised
  EXPECT_EQ(QbCode([&] { folder_in_the_way.GetCount(L""); }), kCannotOpen);
}

TEST_F(QbStoreTest, FailedAddsAreLoggedAndRolledBack) {
  logging::testing::ScopedCapture log("qb");
  EXPECT_EQ(Win32([&] { store_->Add(L"C:\\src\\none.txt", L"eve"); }).first, 2u);
  EXPECT_EQ(log->Count("500 add new object: path = C:\\src\\none.txt, user = eve"), 1u);
  EXPECT_EQ(log->Count("200 could not backup or quarantine file:  'C:\\src\\none.txt', e:"), 1u);

  // The storage folder went away under the store: the copy fails and is rolled back.
  Write(L"C:\\src\\a.txt", "x");
  std::filesystem::remove_all(drive_c() / "store");
  // The object file was never created, so the rollback's attempt to delete it fails too. That
  // second failure is only logged, and the caller still gets the copy's error 3, path not found.
  EXPECT_EQ(Win32([&] { store_->Add(L"C:\\src\\a.txt", L""); }).first, 3u);
  EXPECT_EQ(log->Count("500 rollback: {"), 1u);
  EXPECT_EQ(log->Count("200 could not delete file : 'C:\\store\\{"), 1u);
}

// Another process's lock is waited for, within the bounded wait.
TEST_F(QbStoreTest, AnAddWaitsForAnotherProcesssLock) {
  const auto ready = host_root() / "ready";
  // The commands reach sqlite3 in order, so the ready file appears only once the exclusive lock is
  // held. The lock lasts another 0.3 seconds before the commit, and the trailing '&' lets system()
  // return while it is still held.
  const std::string script =
      "(echo 'begin exclusive;'; echo \"insert into objects (uuid) values ('{locked}');\"; "
      "echo '.shell touch \"" +
      ready.string() + "\"'; sleep 0.3; echo 'commit;') | sqlite3 '" +
      fs::ToHostPath(store_->GetDatabasePath()).string() + "' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(script.c_str()), 0);
  // Waits at most 2000 * 5 ms, or 10 seconds, for the other process to take its lock.
  for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(ready));
  Write(L"C:\\src\\a.txt", "x");
  store_->Add(L"C:\\src\\a.txt", L"");
  // The other process's row and the added one: the add went through after the commit without
  // losing either.
  EXPECT_EQ(store_->GetCount(L""), 2);
}

// Concurrent adds and listings wait for each other's locks instead of failing.
TEST_F(QbStoreTest, TwoWritersAndAReaderShareTheStore) {
  for (int i = 0; i < 100; ++i)
    Write((L"C:\\src\\f" + std::to_wstring(i)).c_str(), std::string(100, 'a'));
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  // Exceptions are counted inside the thread because one that left it would end the whole test
  // program. The two writers take files 0 to 49 and 50 to 99, so they contend for the store and
  // never for a source file.
  auto add = [&](int first) {
    for (int i = first; i < first + 50; ++i) {
      try {
        store_->Add(L"C:\\src\\f" + std::to_wstring(i), L"");
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread reader([&] {
    while (writing) {
      try {
        for (int at = 0; at < 100; at += 10) store_->GetRows(at, 10, L"{name, asc}");
      } catch (const std::exception&) {
        ++failures;
      }
    }
  });
  std::thread a(add, 0), b(add, 50);
  a.join();
  b.join();
  // Cleared only after both writers are done, so the reader can keep listing for as long as they
  // write.
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->GetCount(L""), 100);
}

}  // namespace
}  // namespace VELTA::QB
