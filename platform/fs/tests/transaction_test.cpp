/*
 * Covers file deletions, folder removals, copies and attribute changes gathered in a transaction
 * and made final by its commit. Setup builds a small tree; a test queues requests against it, then
 * commits, rolls back or just closes the handle, and looks at which paths remain. Requests see the
 * effects of earlier ones in the same transaction, so their order matters. Failures are provoked
 * both when a request is made and at the commit, where the tree has to come back whole.
 */
#include "platform/fs/transaction.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"

namespace platform::fs {
namespace {

class TransactionTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(CreateDirectories(L"C:\\t\\sub"), ERROR_SUCCESS);
    ASSERT_EQ(WriteFileBytes(L"C:\\t\\a", "a", 1), ERROR_SUCCESS);
    ASSERT_EQ(WriteFileBytes(L"C:\\t\\sub\\b", "b", 1), ERROR_SUCCESS);
  }
  // Deletes the tree inside the transaction, deepest first.
  DWORD RemoveTree(HANDLE tx) {
    // A folder counts as empty only once its entries have been deleted in the same transaction, so
    // the files come before their folders. The first failure is returned at once, with the earlier
    // requests still pending in the transaction.
    for (auto [path, dir] : {std::pair{L"C:\\t\\sub\\b", false},
                             {L"C:\\t\\sub", true},
                             {L"C:\\t\\a", false},
                             {L"C:\\t", true}}) {
      const DWORD e = dir ? RemoveDirectoryTransacted(path, tx) : DeleteFileTransacted(path, tx);
      if (e) return e;
    }
    return ERROR_SUCCESS;
  }
};

TEST_F(TransactionTest, NothingChangesBeforeCommitAndAllGoesAtCommit) {
  HANDLE tx = CreateTransaction();
  ASSERT_EQ(RemoveTree(tx), ERROR_SUCCESS);
  // Outside the transaction the file is still there, whereas a second delete inside it finds
  // nothing.
  EXPECT_TRUE(PathExists(L"C:\\t\\sub\\b"));
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\a", tx), ERROR_FILE_NOT_FOUND)
      << "already deleted in the transaction";
  ASSERT_EQ(CommitTransaction(tx), ERROR_SUCCESS);
  EXPECT_FALSE(PathExists(L"C:\\t"));
  EXPECT_EQ(CommitTransaction(tx), ERROR_TRANSACTION_ALREADY_COMMITTED);
  CloseHandle(tx);
}

TEST_F(TransactionTest, ClosingWithoutCommitLeavesEverything) {
  HANDLE tx = CreateTransaction();
  ASSERT_EQ(RemoveTree(tx), ERROR_SUCCESS);
  CloseHandle(tx);
  EXPECT_TRUE(PathExists(L"C:\\t\\sub\\b"));
  EXPECT_TRUE(PathExists(L"C:\\t\\a"));
}

TEST_F(TransactionTest, FolderWithEntriesOutsideTheTransactionIsNotEmpty) {
  HANDLE tx = CreateTransaction();
  // b was not deleted in this transaction, so sub still has an entry. Deleting the folder as if it
  // were a file fails with a different code.
  EXPECT_EQ(RemoveDirectoryTransacted(L"C:\\t\\sub", tx), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\sub", tx), ERROR_ACCESS_DENIED);
  CloseHandle(tx);
}

TEST_F(TransactionTest, FileLockedAfterTheRequestMakesTheWholeCommitFail) {
  HANDLE tx = CreateTransaction();
  ASSERT_EQ(RemoveTree(tx), ERROR_SUCCESS);
  // Opened after the requests were accepted and without sharing deletion, so the conflict first
  // appears at the commit. a comes third in the removal order, after b and sub, which must both be
  // restored.
  File held = File::Open(L"C:\\t\\a", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(CommitTransaction(tx), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(PathExists(L"C:\\t\\sub\\b")) << "entries removed before the failure are back";
  EXPECT_TRUE(PathExists(L"C:\\t\\sub"));
  EXPECT_TRUE(PathExists(L"C:\\t\\a"));
  CloseHandle(tx);
}

TEST_F(TransactionTest, ACommitWithoutItsStagingFolderSaysWhyAndChangesNothing) {
  // A file where the staging folders go: the commit cannot stage, and must not call
  // that a refused access (a full disk fails the same way with its own code).
  std::ofstream(host_root() / "ktm") << "x";
  HANDLE tx = CreateTransaction();
  ASSERT_EQ(RemoveTree(tx), ERROR_SUCCESS);
  EXPECT_EQ(CommitTransaction(tx), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(PathExists(L"C:\\t\\sub\\b"));
  EXPECT_TRUE(PathExists(L"C:\\t\\a"));
  CloseHandle(tx);
}

TEST_F(TransactionTest, AttributeChangesAreUndoneWithoutCommit) {
  ASSERT_EQ(SetFileAttributes(L"C:\\t\\a", FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  HANDLE tx = CreateTransaction();
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\a", tx), ERROR_ACCESS_DENIED);
  // The read-only attribute blocked the delete above; the change made in the transaction is
  // visible to the next request and lets it through. Closing without a commit brings both the file
  // and the attribute back.
  ASSERT_EQ(SetFileAttributesTransacted(L"C:\\t\\a", FILE_ATTRIBUTE_NORMAL, tx), ERROR_SUCCESS);
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\a", tx), ERROR_SUCCESS);
  CloseHandle(tx);
  EXPECT_EQ(GetFileAttributes(L"C:\\t\\a"), FILE_ATTRIBUTE_READONLY);
}

TEST_F(TransactionTest, ACopyStaysOnlyWithTheCommit) {
  // The uncommitted round runs first because it leaves the tree as it was; the committed round
  // then removes a and keeps the copy.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    HANDLE tx = CreateTransaction();
    ASSERT_EQ(CopyFileTransacted(L"C:\\t\\a", L"C:\\t\\copy", true, tx), ERROR_SUCCESS);
    EXPECT_TRUE(PathExists(L"C:\\t\\copy"));  // the transaction's own requests see it
    // With true as the third argument an existing target is refused, and the copy made a moment
    // ago in this transaction counts as one.
    EXPECT_EQ(CopyFileTransacted(L"C:\\t\\a", L"C:\\t\\copy", true, tx), ERROR_FILE_EXISTS);
    ASSERT_EQ(DeleteFileTransacted(L"C:\\t\\a", tx), ERROR_SUCCESS);
    if (commit) {
      EXPECT_EQ(CommitTransaction(tx), ERROR_SUCCESS);
    }
    CloseHandle(tx);
    EXPECT_EQ(PathExists(L"C:\\t\\copy"), commit);
    EXPECT_EQ(PathExists(L"C:\\t\\a"), !commit);
  }
  // A copy over a file that was there before leaves that file at a rollback.
  ASSERT_EQ(WriteFileBytes(L"C:\\t\\a", "a", 1), ERROR_SUCCESS);
  HANDLE tx = CreateTransaction();
  EXPECT_EQ(CopyFileTransacted(L"C:\\t\\a", L"C:\\t\\copy", false, tx), ERROR_SUCCESS);
  EXPECT_EQ(RollbackTransaction(tx), ERROR_SUCCESS);
  CloseHandle(tx);
  EXPECT_TRUE(PathExists(L"C:\\t\\copy"));
}

TEST_F(TransactionTest, LockedFileIsRefusedWhenAsked) {
  File held = File::Open(L"C:\\t\\a", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE tx = CreateTransaction();
  // Here the file is held before the request, so the conflict is reported at once and not at the
  // commit. The next line passes a handle that is no transaction.
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\a", tx), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(DeleteFileTransacted(L"C:\\t\\a", reinterpret_cast<HANDLE>(0x4)), ERROR_INVALID_HANDLE);
  CloseHandle(tx);
}

}  // namespace
}  // namespace platform::fs
