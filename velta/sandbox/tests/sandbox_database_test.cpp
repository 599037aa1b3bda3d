/*
 * Exercises the sandbox database through its typed table access, against a file below the test's
 * drive root. Rows are written through WithTable and looked up through ReadOnly by index name and
 * key. Between them the tests cover persistence across a reopen, ids assigned by the engine,
 * unique keys, rollback when the work throws, and a recordset that has no row to read.
 */
#include "velta/sandbox/sandbox_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/base/testing/host_root_test.h"

namespace VELTA::BL {
namespace {

using Sandbox::Db::CachedVerdict;
using Sandbox::Db::QueuedRequest;
using Sandbox::Db::SubmittedTask;

const std::vector<std::uint8_t> kHashA(16, 0xA1);
const std::vector<std::uint8_t> kHashB(16, 0xB2);

class SandboxDatabaseTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // This Windows path resolves below drive_c(), which is where the first test looks for
    // sandbox.db and the logs directory.
    database_ = std::make_unique<SandboxDatabase>(L"C:\\data\\Sandbox\\");
  }
  void TearDown() override {
    // The database goes first, while the root that the base class set up for its file is still in
    // place.
    database_.reset();
    HostRootTest::TearDown();
  }
  QueuedRequest Queued(const std::vector<std::uint8_t>& hash) {
    QueuedRequest row;
    row.id = 999;  // ignored: the engine assigns it
    row.time = 132000000000000000ull;
    row.state = 1;
    row.sessionId = 3;
    row.userId = "S-1-5-21-1";
    row.hash = hash;
    return row;
  }
  std::unique_ptr<SandboxDatabase> database_;
};

TEST_F(SandboxDatabaseTest, CreatesTheFileAndItsTablesOnceAndReopens) {
  const auto file = drive_c() / "data" / "Sandbox" / "sandbox.db";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(drive_c() / "data" / "Sandbox" / "logs"));
  database_->WithTable<QueuedRequest>([&](auto& t) { t.Insert(Queued(kHashA)); });
  // The explicit reset matters: a plain assignment would construct the second instance while the
  // first still had the file open.
  database_.reset();
  database_ = std::make_unique<SandboxDatabase>(L"C:\\data\\Sandbox\\");
  QueuedRequest found;
  database_->ReadOnly<QueuedRequest>(
      [&](auto& t) { EXPECT_TRUE(sandbox_db::Find(t, "hash_idx", kHashA, found)); });
  EXPECT_EQ(found.userId, "S-1-5-21-1");
  // Queued() put 999 into the row, so any other value shows that the insert did not take the
  // caller's id.
  EXPECT_NE(found.id, 999);
}

TEST_F(SandboxDatabaseTest, QueuedRequestsGetEngineIdsAndAreFoundReplacedAndDeleted) {
  database_->WithTable<QueuedRequest>([&](auto& t) {
    t.Insert(Queued(kHashA));
    t.Insert(Queued(kHashB));
  });
  QueuedRequest a, b;
  database_->ReadOnly<QueuedRequest>([&](auto& t) {
    ASSERT_TRUE(sandbox_db::Find(t, "hash_idx", kHashA, a));
    ASSERT_TRUE(sandbox_db::Find(t, "hash_idx", kHashB, b));
  });
  EXPECT_NE(a.id, b.id);
  a.state = 2;
  // The counters start at values the calls must change, so the later 1 and 0 can only come from
  // ReplaceAll.
  std::size_t replaced = 0, missing = 5;
  database_->WithTable<QueuedRequest>([&](auto& t) {
    replaced = sandbox_db::ReplaceAll(t, "id_idx", static_cast<std::uint64_t>(a.id), a);
    missing = sandbox_db::ReplaceAll(t, "id_idx", std::uint64_t{123456}, a);
  });
  EXPECT_EQ(replaced, 1u);
  EXPECT_EQ(missing, 0u);
  std::vector<std::int64_t> queued;
  database_->ReadOnly<QueuedRequest>([&](auto& t) {
    // Row a has moved from state 1 to 2, so the index on state must now yield b alone. A nonzero
    // status ends the walk.
    for (auto r = t.Select("state_idx", JetBlue::Equal, sandbox_db::StateKey(1)); r.status() == 0;
         r.Move(JET_MoveNext))
      queued.push_back(r.Get().id);
  });
  EXPECT_EQ(queued, std::vector<std::int64_t>{b.id});
  std::size_t deleted = 0;
  database_->WithTable<QueuedRequest>(
      [&](auto& t) { deleted = sandbox_db::DeleteAll(t, "hash_idx", kHashA); });
  EXPECT_EQ(deleted, 1u);
  QueuedRequest gone;
  database_->ReadOnly<QueuedRequest>(
      [&](auto& t) { EXPECT_FALSE(sandbox_db::Find(t, "hash_idx", kHashA, gone)); });
}

TEST_F(SandboxDatabaseTest, CachedVerdictKeysAreUnique) {
  CachedVerdict first{kHashA, 1, 2, "task-1", {1, 2, 3}};
  database_->WithTable<CachedVerdict>([&](auto& t) { t.Insert(first); });
  // Shares only the hash with the first row; same_task below shares only the task id, so each
  // index is shown to refuse duplicates by itself.
  CachedVerdict same_hash{kHashA, 1, 1, "task-2", {}};
  EXPECT_THROW(database_->WithTable<CachedVerdict>([&](auto& t) { t.Insert(same_hash); }),
               JetBlue::Error::Exception);
  CachedVerdict same_task{kHashB, 1, 1, "task-1", {}};
  EXPECT_THROW(database_->WithTable<CachedVerdict>([&](auto& t) { t.Insert(same_task); }),
               JetBlue::Error::Exception);
  CachedVerdict found;
  database_->ReadOnly<CachedVerdict>([&](auto& t) {
    ASSERT_TRUE(sandbox_db::Find(t, "taskId_idx", std::string("task-1"), found));
  });
  EXPECT_EQ(found.hash, kHashA);
  EXPECT_EQ(found.verdict, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SandboxDatabaseTest, FailedWorkRollsBackAndEmptyValuesReadBackEmpty) {
  SubmittedTask task;
  task.taskId = "mt-1";
  task.state = 1;
  task.hash = kHashA;
  EXPECT_THROW(database_->WithTable<SubmittedTask>([&](auto& t) {
    t.Insert(task);
    // The insert has already succeeded here. The exception must undo it and still reach the caller
    // with its own type.
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  SubmittedTask found;
  database_->ReadOnly<SubmittedTask>(
      [&](auto& t) { EXPECT_FALSE(sandbox_db::Find(t, "taskId_idx", task.taskId, found)); });
  database_->WithTable<SubmittedTask>([&](auto& t) { t.Insert(task); });
  database_->ReadOnly<SubmittedTask>(
      [&](auto& t) { ASSERT_TRUE(sandbox_db::Find(t, "taskId_idx", task.taskId, found)); });
  // These fields were never set on the inserted task, so they must come back as empty values and
  // not make the read fail.
  EXPECT_TRUE(found.userId.empty());
  EXPECT_TRUE(found.openioc.empty());
  EXPECT_TRUE(found.result.empty());
  EXPECT_EQ(found.hash, kHashA);
}

TEST_F(SandboxDatabaseTest, RecordsetsEndAndThenRefuseToRead) {
  database_->ReadOnly<SubmittedTask>([&](auto& t) {
    auto r = t.Select("state_idx", JetBlue::Equal, sandbox_db::StateKey(1));
    // The table has no rows, so the selection starts out past its end, and fetching from it throws
    // instead of leaving row unfilled.
    EXPECT_NE(r.status(), 0);
    SubmittedTask row;
    EXPECT_THROW(JetBlue::Recordset<SubmittedTask>::Cursor(r).Fetch(row), std::out_of_range);
  });
}

}  // namespace
}  // namespace VELTA::BL
