#include "platform/fs/file.h"
#include "qb/qbapi.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace cr = ControlRpc;
namespace fs = platform::fs;

class QuarantineProceduresTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    QB::EnableBackupRestorePrivileges();
    std::filesystem::create_directories(drive_c() / "src");
    agent_.quarantine = std::make_unique<QBStorage>(QBStorage::kQuarantine, agent_.quarantine_host);
    agent_.quarantine->Start();
    ASSERT_EQ(client_.RegisterClient(), 0);
    ASSERT_EQ(raw_.Call<2>(&context_), Ok(0));
  }
  static void Put(const std::wstring& path, const std::string& contents) {
    ASSERT_EQ(fs::WriteFileBytes(path, contents.data(), contents.size()), ERROR_SUCCESS);
  }
  std::int64_t Quarantined(const std::wstring& path) {
    Put(path, "contents of " + platform::WideToUtf8(path));
    std::int64_t id = 0;
    EXPECT_EQ(client_.AddQBObject(path, id), 0);
    return id;
  }
  // Rows put in by the store's own insert.
  static void Insert(int count) {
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
  std::vector<std::uint32_t> IdChunks(std::int16_t* result) {
    std::vector<std::uint32_t> chunks;
    const Answer answer = raw_.CallWithPipe(38, &context_, cr::Encode(cr::QbRpcFilter{}), &chunks);
    EXPECT_EQ(answer.status, rpc::RPC_S_OK);
    *result = answer.result;
    return chunks;
  }

  SystemMonitorAgentController client_;
  RawClient raw_;
  rpc::ContextHandle context_{};
};

TEST_F(QuarantineProceduresTest, IdsComeThroughThePipeAsTheCountThenChunksOf128ThenTheEmptyChunk) {
  std::int16_t result = -2;
  EXPECT_EQ(IdChunks(&result), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(result, 0);
  Insert(300);
  EXPECT_EQ(IdChunks(&result), (std::vector<std::uint32_t>{1, 128, 128, 44, 0}));
  EXPECT_EQ(result, 0);
  std::vector<std::int64_t> ids;
  ASSERT_EQ(client_.GetQBIdsByFilter2Checked(L"", ids), 0);
  EXPECT_EQ(ids.size(), 300u);
  std::uint32_t count = 0;
  ASSERT_EQ(client_.SizeOfQB(L"", count), 0);
  EXPECT_EQ(count, 300u);
}

TEST_F(QuarantineProceduresTest, RowsAttributesAndClearGoThroughTheInterface) {
  const std::int64_t a = Quarantined(L"C:\\src\\a.txt");
  const std::int64_t b = Quarantined(L"C:\\src\\b.txt");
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
  ASSERT_EQ(client_.GetQBObjectAttrs(second, attributes), 0);
  // The stored copy (named by the uuid in braces) held open without delete
  // sharing cannot go.
  const std::wstring uuid = attributes.path.substr(attributes.path.rfind(L'\\') + 1);
  DWORD error = 0;
  fs::File held = fs::File::Open(L"C:\\store\\" + AddUuidBraces(uuid), fs::GENERIC_READ, 0,
                                 fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(held.valid()) << error;
  const std::int64_t ids[] = {first, second, third};
  QbRemoveReport report;
  EXPECT_NE(client_.RemoveQBObjectsChecked(ids, 3, report), 0);
  EXPECT_EQ(report.id, second);
  EXPECT_EQ(report.name, L"two.txt");
  std::vector<std::int64_t> left;
  ASSERT_EQ(client_.GetQBIdsByFilter2Checked(L"", left), 0);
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
  EXPECT_EQ(client_.RestoreQBObject(id, L"C:\\src\\taken.txt", 0, 4, path), 0);
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "src" / "taken.txt"));
}

TEST_F(QuarantineProceduresTest, AnAccountWithQuarantineRightsUsesOnlyThePathsItMayUseItself) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x20");
  // A root-only file and folder, and a folder of the account's own.
  Put(L"C:\\src\\secret.txt", "root only");
  ::chmod((drive_c() / "src").c_str(), 0700);
  const auto own = drive_c() / "own";
  std::filesystem::create_directories(own);
  ::chmod(drive_c().c_str(), 0755);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  Put(L"C:\\own\\mine.txt", "the account's own");
  ASSERT_EQ(::chown((own / "mine.txt").c_str(), kNobody, kNobody), 0);
  const std::int64_t stored = Quarantined(L"C:\\src\\kept.txt");
  const auto before = Snapshot(drive_c() / "src");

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
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace VELTA::BL
