/*
 * Runs the quarantine procedures from the client's call down to a started store, and checks the
 * answers along with the rows, files and folders they leave. client_ makes calls through its
 * wrapper methods, raw_ calls procedures by number with its own context, and AsNobody makes calls
 * under another account. Files are usually written under C:\src and added with Quarantined, whose
 * id the later calls use. The tests for another account are skipped without root, and cabinet
 * contents are checked only where cabextract is installed.
 */
#include <sys/stat.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "qb/qbapi.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace cr = ControlRpc;
namespace fs = platform::fs;

// Gives the agent a started quarantine and registers both clients, so a test begins with an empty
// store and either way of calling it.
class QuarantineProceduresTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    QB::EnableBackupRestorePrivileges();
    std::filesystem::create_directories(drive_c() / "src");
    agent_.quarantine = std::make_unique<QBStorage>(QBStorage::kQuarantine, agent_.quarantine_host);
    agent_.quarantine->Start();
    // The two clients are registered separately. Procedure 2 fills context_, which the later raw
    // calls pass on, so it has to come first.
    ASSERT_EQ(client_.RegisterClient(), 0);
    ASSERT_EQ(raw_.Call<2>(&context_), Ok(0));
  }
  // The ASSERT returns from Put alone: a failed write marks the test as failed, but its caller
  // goes on.
  static void Put(const std::wstring& path, const std::string& contents) {
    ASSERT_EQ(fs::WriteFileBytes(path, contents.data(), contents.size()), ERROR_SUCCESS);
  }
  // The contents include the path, so two files quarantined by one test never hold the same bytes.
  std::int64_t Quarantined(const std::wstring& path) {
    Put(path, "contents of " + platform::WideToUtf8(path));
    std::int64_t id = 0;
    EXPECT_EQ(client_.AddQBObject(path, id), 0);
    return id;
  }
  // Rows put in by the store's own insert.
  static void Insert(int count) {
    // A second storage object over C:\store\, the folder the agent's store also uses, so the
    // agent's procedures see these rows. No source file is written for them; they serve for
    // listing and counting.
    QB::Storage store(QB::kQuarantine, L"C:\\store\\", L"C:\\restore\\");
    for (int i = 0; i < count; ++i) {
      qb::object o;
      o.path = L"C:\\src\\";
      o.name = L"row" + std::to_wstring(i);
      qb::attributes a;
      a.uuid = o.uuid;
      store.Insert(o, a);
    }
  }
  // Returns the size of each chunk that came through the pipe for an empty filter. The procedure's
  // own answer goes to result, since the return value is taken.
  std::vector<std::uint32_t> IdChunks(std::int16_t* result) {
    std::vector<std::uint32_t> chunks;
    const Answer answer = raw_.CallWithPipe(38, &context_, cr::Encode(cr::QbRpcFilter{}), &chunks);
    EXPECT_EQ(answer.status, rpc::RPC_S_OK);
    *result = answer.result;
    return chunks;
  }

  // C:\own\mine.txt in a folder, both of uid 65534's own.
  void PutOwnFile() {
    // The drive's root gets mode 0755 so that the other account can pass through it. The file
    // changes owner only after Put, because the test's own account writes it.
    const auto own = drive_c() / "own";
    std::filesystem::create_directories(own);
    ::chmod(drive_c().c_str(), 0755);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    Put(L"C:\\own\\mine.txt", "the account's own");
    ASSERT_EQ(::chown((own / "mine.txt").c_str(), kNobody, kNobody), 0);
  }
  // The service's temporary folder on the host.
  static std::filesystem::path TempFolder() { return *fs::TryToHostPath(fs::GetTempPath()); }
  // Counts direct subfolders only. Tests take the number before and after a packing to see whether
  // a folder was added or left over.
  static std::size_t FoldersIn(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.is_directory();
    return n;
  }
  static std::string Contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names cabextract lists, in cabinet order.
  static std::vector<std::string> CabinetNames(const std::filesystem::path& cab) {
    platform::etw::testing::ChildProcess list({"cabextract", "-l", cab.string()});
    std::vector<std::string> names;
    while (auto line = list.ReadLine()) {
      // The name is the last column, so the text after the last bar is taken: a line ending in " |
      // SysInfo.txt" gives "SysInfo.txt", the 3 being the length of " | ". The heading line has
      // bars too and is left out by its "File size".
      const auto bar = line->rfind(" | ");
      if (bar != std::string::npos && line->find("File size") == std::string::npos)
        names.push_back(line->substr(bar + 3));
    }
    EXPECT_EQ(list.Wait(), 0);
    return names;
  }
  // Unpacks the cabinet with cabextract and compares each file with the one
  // of the same name beside the cabinet.
  void ExpectUnpacksToItsFolder(const std::filesystem::path& cab,
                                const std::vector<std::string>& names) {
    const auto out = host_root() / "unpacked";
    // Emptied first, so that files from an earlier unpacking cannot satisfy the comparison.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    platform::etw::testing::ChildProcess extract(
        {"cabextract", "-q", "-d", out.string(), cab.string()});
    EXPECT_EQ(extract.Wait(), 0);
    for (const std::string& name : names) {
      EXPECT_EQ(Contents(out / name), Contents(cab.parent_path() / name)) << name;
      // Contents gives an empty string for a file that is not there, so two absent files would
      // compare equal without this check.
      EXPECT_FALSE(Contents(out / name).empty()) << name;
    }
  }

  SystemMonitorAgentController client_;
  RawClient raw_;
  rpc::ContextHandle context_{};
};

TEST_F(QuarantineProceduresTest, IdsComeThroughThePipeAsTheCountThenChunksOf128ThenTheEmptyChunk) {
  std::int16_t result = -2;
  // An empty store still sends its count as a chunk of one element, and then the empty chunk that
  // ends the pipe.
  EXPECT_EQ(IdChunks(&result), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(result, 0);
  Insert(300);
  // 300 ids travel as 128 + 128 + 44, after the one-element count and before the closing empty
  // chunk.
  EXPECT_EQ(IdChunks(&result), (std::vector<std::uint32_t>{1, 128, 128, 44, 0}));
  EXPECT_EQ(result, 0);
  std::vector<std::int64_t> ids;
  ASSERT_EQ(client_.GetQBIdsByFilter2Checked(L"", ids), 0);
  // The client puts the chunks together and keeps the leading count out of the list, which would
  // otherwise have 301 entries.
  EXPECT_EQ(ids.size(), 300u);
  std::uint32_t count = 0;
  ASSERT_EQ(client_.SizeOfQB(L"", count), 0);
  EXPECT_EQ(count, 300u);
}

TEST_F(QuarantineProceduresTest, RowsAttributesAndClearGoThroughTheInterface) {
  const std::int64_t a = Quarantined(L"C:\\src\\a.txt");
  const std::int64_t b = Quarantined(L"C:\\src\\b.txt");
  // Asks for the newer row first and puts an unknown id in between. The unknown id is passed over
  // without failing the call, and the rows come back in the order asked for, not the order they
  // were added.
  const std::int64_t ids[] = {b, 999999, a};
  std::vector<qb::object> rows;
  ASSERT_EQ(client_.GetQBRowsByIdsChecked(ids, 3, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, L"b.txt");
  EXPECT_EQ(rows[1].name, L"a.txt");
  QbObjectAttributes attributes;
  ASSERT_EQ(client_.GetQBObjectAttrs(a, attributes), 0);
  EXPECT_EQ(attributes.origin_path, L"C:\\src\\a.txt");
  ASSERT_EQ(client_.ClearQB(L""), 0);
  // Starts at 7 so that the 0 must have been written by the call.
  std::uint32_t count = 7;
  ASSERT_EQ(client_.SizeOfQB(L"", count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(raw_.Call<49>(&context_, cr::Procedure49Args{cr::kQbLead, 3, L"anything"}), Ok(0));
}

TEST_F(QuarantineProceduresTest, ARemovalFailingOnTheSecondIdReportsItAndKeepsTheOthersDone) {
  const std::int64_t first = Quarantined(L"C:\\src\\one.txt");
  const std::int64_t second = Quarantined(L"C:\\src\\two.txt");
  const std::int64_t third = Quarantined(L"C:\\src\\three.txt");
  QbObjectAttributes attributes;
  // The last part of the stored path is the uuid without braces; the file in C:\store has them, so
  // they are added for the open.
  ASSERT_EQ(client_.GetQBObjectAttrs(second, attributes), 0);
  // The stored copy (named by the uuid in braces) held open without delete
  // sharing cannot go.
  const std::wstring uuid = attributes.path.substr(attributes.path.rfind(L'\\') + 1);
  DWORD error = 0;
  // Share mode 0 also refuses deletion. The handle has to live until the removal below has
  // answered.
  fs::File held = fs::File::Open(L"C:\\store\\" + AddUuidBraces(uuid), fs::GENERIC_READ, 0,
                                 fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(held.valid()) << error;
  const std::int64_t ids[] = {first, second, third};
  QbRemoveReport report;
  // The ids are handled in the order given: the first is gone, the second fails and is the one
  // reported, and the third is not tried, which leaves second and third in the store.
  EXPECT_NE(client_.RemoveQBObjectsChecked(ids, 3, report), 0);
  EXPECT_EQ(report.id, second);
  EXPECT_EQ(report.name, L"two.txt");
  std::vector<std::int64_t> left;
  ASSERT_EQ(client_.GetQBIdsByFilter2Checked(L"", left), 0);
  // Sorted so that the comparison does not depend on the order in which the ids are listed.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::int64_t>{second, third}));
}

TEST_F(QuarantineProceduresTest, ARestoreOntoAnExistingFileAnswersMinusOneAndTheOccupiedPath) {
  const std::int64_t id = Quarantined(L"C:\\src\\taken.txt");
  Put(L"C:\\src\\taken.txt", "a newer file");
  std::wstring path;
  EXPECT_EQ(client_.RestoreQBObject(id, L"C:\\src\\taken.txt", 0, 4, path), -1);
  EXPECT_EQ(path, L"C:\\src\\taken.txt");
  std::filesystem::remove(drive_c() / "src" / "taken.txt");
  // The same id can be restored once the path is free, so the refused attempt kept the object in
  // the quarantine.
  EXPECT_EQ(client_.RestoreQBObject(id, L"C:\\src\\taken.txt", 0, 4, path), 0);
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "src" / "taken.txt"));
}

TEST_F(QuarantineProceduresTest, AnAccountWithQuarantineRightsUsesOnlyThePathsItMayUseItself) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x20");
  // A root-only file and folder, and a folder of the account's own.
  Put(L"C:\\src\\secret.txt", "root only");
  ::chmod((drive_c() / "src").c_str(), 0700);
  // The ASSERTs inside PutOwnFile return only from it; this wrapper is what ends the test when the
  // preparation fails.
  ASSERT_NO_FATAL_FAILURE(PutOwnFile());
  const std::int64_t stored = Quarantined(L"C:\\src\\kept.txt");
  // Taken after kept.txt has been quarantined, so any difference later comes from the other
  // account's calls.
  const auto before = Snapshot(drive_c() / "src");

  // Procedure 2 gives the account its context. Adding secret.txt and restoring to kept.txt both
  // touch C:\src, which is closed to the account by mode 0700, and answer 5. Adding its own
  // mine.txt answers 0.
  const auto lines = AsNobody({
      "raw:2",
      "raw:42:" + HexOf(cr::QbRpcObjectRef{cr::kQbLead, L"C:\\src\\secret.txt", 0}),
      "raw:47:" + HexOf(cr::RestoreArgs{{cr::kQbLead, L"C:\\src\\kept.txt", stored}, 0, 4}),
      "raw:42:" + HexOf(cr::QbRpcObjectRef{cr::kQbLead, L"C:\\own\\mine.txt", 0}),
  });
  EXPECT_EQ(Results(lines), (std::vector<std::int16_t>{0, 5, 5, 0}));
  EXPECT_EQ(Snapshot(drive_c() / "src"), before);
  std::uint32_t count = 0;
  ASSERT_EQ(client_.SizeOfQB(L"", count), 0);
  // The two are kept.txt, which the refused restore left in place, and the account's mine.txt.
  EXPECT_EQ(count, 2u);
}

TEST_F(QuarantineProceduresTest, APackedObjectHoldsItsDescriptionsAndTheStoredFormInOrder) {
  const std::int64_t id = Quarantined(L"C:\\src\\packed.txt");
  const std::string uuid = platform::WideToUtf8(agent_.quarantine->GetRowById(id).uuid);
  const std::size_t before = FoldersIn(TempFolder());

  std::wstring path;
  ASSERT_EQ(client_.GetQBPackedFile(id, path), 0);
  // "<temp>{uuid}\object.cab", the folder named by a new lower-case GUID in braces.
  ASSERT_TRUE(path.starts_with(fs::GetTempPath())) << platform::WideToUtf8(path);
  const std::wstring folder = path.substr(fs::GetTempPath().size());
  // A GUID in braces has 32 digits, 4 hyphens and 2 braces, 38 characters, and "\object.cab" has
  // 11. Index 37 is therefore the closing brace, where the comparison of the rest starts.
  ASSERT_EQ(folder.size(), 38u + 11u);
  EXPECT_EQ(folder.front(), L'{');
  EXPECT_EQ(folder.substr(37), L"}\\object.cab");
  EXPECT_EQ(FoldersIn(TempFolder()), before + 1);
  // The files that went into the cabinet stay beside it in the same folder, so they can be checked
  // without unpacking anything.
  const auto cab = *fs::TryToHostPath(path);
  const auto files = cab.parent_path();
  // An object added by a client carries no threat name and has the status ByUser; the ThreatName
  // key is written all the same.
  EXPECT_EQ(Contents(files / (uuid + ".txt")),
            "[General]\r\nObjectName=C:\\src\\packed.txt\r\nThreatName=\r\nObjectStatus=ByUser\r\n");
  EXPECT_TRUE(Contents(files / "SysInfo.txt").starts_with("[Info]\r\nOsVersion=Microsoft Windows"));
  // The object in its stored form, not the file's own bytes.
  EXPECT_NE(Contents(files / (uuid + ".qvq")), "contents of C:\\src\\packed.txt");

  // The checks above have run by now, so a skip leaves out only the cabinet's own listing and
  // contents.
  if (std::system("command -v cabextract >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cabextract is not installed";
  const std::vector<std::string> names = {"SysInfo.txt", uuid + ".txt", uuid + ".qvq"};
  EXPECT_EQ(CabinetNames(cab), names);
  ExpectUnpacksToItsFolder(cab, names);
}

TEST_F(QuarantineProceduresTest, APackingThatFailsLeavesNoFolder) {
  // This object exists, so the later failure with its id can only come from the temporary folder.
  // The first attempt fails on an unknown id instead.
  const std::int64_t id = Quarantined(L"C:\\src\\kept.txt");
  const std::size_t before = FoldersIn(TempFolder());
  // Holds a value beforehand to show that a failed call empties it.
  std::wstring path = L"unchanged";
  EXPECT_NE(client_.GetQBPackedFile(424242, path), 0);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(FoldersIn(TempFolder()), before);

  // A temporary folder that cannot take a folder: 326 with its line.
  Put(L"C:\\not-a-folder", "a file");
  // TMP belongs to the whole process and steers GetTempPath, so it is put back straight after the
  // call, before any check.
  const auto saved = platform::GetEnvironmentVariable(L"TMP");
  platform::SetEnvironmentVariable(L"TMP", std::wstring(L"C:\\not-a-folder"));
  logging::testing::ScopedCapture capture("bl");
  const std::int16_t result = client_.GetQBPackedFile(id, path);
  platform::SetEnvironmentVariable(L"TMP", saved);
  EXPECT_EQ(result, 326);
  // Only the start of the line is compared; the error number after "0x" is left open.
  EXPECT_EQ(capture.sink().Count(
                "200 IRpcSystemMonitorAgentControl_GetQBPackedFile Could not create temporary "
                "folder: win32 error 0x"),
            1u);
}

TEST_F(QuarantineProceduresTest, AnAccountsPackedObjectIsItsOwnFolderThatOnlyItReads) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x20");
  ASSERT_NO_FATAL_FAILURE(PutOwnFile());
  // The account quarantines the file itself, through its own context, before the test looks up the
  // id from the outside.
  EXPECT_EQ(Results(AsNobody({"raw:2", "raw:42:" + HexOf(cr::QbRpcObjectRef{
                                                       cr::kQbLead, L"C:\\own\\mine.txt", 0})})),
            (std::vector<std::int16_t>{0, 0}));
  std::vector<std::int64_t> ids;
  ASSERT_EQ(client_.GetQBIdsByFilter2Checked(L"", ids), 0);
  ASSERT_EQ(ids.size(), 1u);
  const std::string uuid = platform::WideToUtf8(agent_.quarantine->GetRowById(ids[0]).uuid);
  const std::size_t before = FoldersIn(TempFolder());

  // The third request names an unknown id and must fail. Together the two packings add exactly one
  // folder, so the failed one left nothing.
  const auto lines = AsNobody({"register", "packed:" + std::to_string(ids[0]), "packed:424242"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Results(lines)[0], 0);
  EXPECT_EQ(Results(lines)[1], 0);
  EXPECT_NE(Results(lines)[2], 0);
  EXPECT_EQ(FoldersIn(TempFolder()), before + 1);
  // The line holds the result, a space and the path as hex digits of its UTF-8 text.
  const auto bytes = hexStringToBytes(lines[1].substr(lines[1].find(' ') + 1));
  const auto cab = *fs::TryToHostPath(platform::Utf8ToWide(std::string(bytes.begin(), bytes.end())));
  const std::vector<std::string> names = {"SysInfo.txt", uuid + ".txt", uuid + ".qvq"};
  struct stat st {};
  ASSERT_EQ(::stat(cab.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The mask 07777 takes in the set-id and sticky bits as well, so the folder's mode is exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& name : {names[0], names[1], names[2], std::string("object.cab")}) {
    ASSERT_EQ(::stat((cab.parent_path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name;
    // Only the group and other bits must be clear; the owner's bits are not fixed here.
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
  if (std::system("command -v cabextract >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cabextract is not installed";
  EXPECT_EQ(CabinetNames(cab), names);
  ExpectUnpacksToItsFolder(cab, names);
}

}  // namespace
}  // namespace VELTA::BL
