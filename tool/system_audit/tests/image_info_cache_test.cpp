/*
 * Exercises image_info_cache on an ESE database kept under a host directory that plays drive C.
 * Rows go in through update, keyed by their image hash, and come back through get_image_info, find
 * and is_marked, while mark and unmark_all change the sent flag alone. The cases reopen the cache,
 * swap its file for that of another folder, inject ESE errors, move the clock and read the file
 * with sqlite3. Where the result alone does not show which path was taken, lines captured from the
 * "saudit" log do.
 */
#include "tool/system_audit/image_info_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/esent/test_control.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system_audit/image_info_lookup.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/not_found_error.h"
#include "tool/trustee_provider/hash_provider.h"

namespace system_audit::caches {
namespace {

// There is no trailing separator here, yet the expected log lines have one before images.db and
// before the cleanup masks, so the cache joins folder and file names itself.
constexpr const wchar_t* kFolder = L"C:\\Cache\\Images";

class ImageInfoCacheTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c());
    logger();
  }
  void TearDown() override {
    // An injected failure waits for the next call of its function; one left over from a test that
    // ended early would otherwise hit the following test.
    platform::esent::test::ClearInjectedFailures();
    HostRootTest::TearDown();
  }

  // Builds a row whose hash is {id, 0xAA, 0xBB}, so Record(1, ...) is found again under {1, 0xAA,
  // 0xBB}. Besides the hash, only the path and the SHA-256 (id repeated 32 times) depend on the
  // arguments. Two records with one id and different names are therefore the same row with a
  // changed path.
  static system_audit::image_info Record(std::uint8_t id, const std::wstring& name) {
    system_audit::image_info r;
    r.set_file_path(L"C:\\Apps\\" + name);
    r.set_image_hash({id, 0xAA, 0xBB});
    r.set_image_hash_md5({1, 2, 3, 4});
    r.set_image_hash_sha256(std::vector<std::uint8_t>(32, id));
    r.set_file_size(4096);
    r.set_pe_type(0x2010E);
    // The letter outside ASCII shows whether text columns keep such characters when stored and
    // read.
    r.set_product_name(L"Prodükt");
    r.set_vendor_name(L"Vendor");
    r.set_file_description(L"Desc");
    r.set_original_file_name(L"orig.exe");
    r.set_signer_organization(L"Signer");
    r.set_certificate_chains(L"{\"certificateChains\":\"\"}");
    // Four 16-bit parts, highest first: 0x0001, 0x0002, 0x0003, 0x0004 stand for version 1.2.3.4.
    r.set_file_version(0x0001000200030004ull);
    r.set_sigflags(0x5);
    r.set_zone_id(3);
    r.set_last_modify_time(1234);
    r.set_execution_count(7);
    r.set_modifier_file_name(L"C:\\w.exe");
    r.set_modifier_image_hash({9});
    // This and the file header get values other than their defaults on purpose: reading defaults
    // back later then proves that they were not stored.
    r.set_change_time(55);
    r.set_file_header({0x4D, 0x5A});
    return r;
  }
};

TEST_F(ImageInfoCacheTest, RowsAndTheirSentFlagSurviveARestart) {
  {
    // The enclosing scope destroys this cache before the next one opens the same folder, so
    // whatever the second one returns has come from the file.
    image_info_cache cache(kFolder);
    EXPECT_TRUE(cache.update(Record(1, L"a.exe")));
    EXPECT_TRUE(cache.update(Record(2, L"b.exe")));
    EXPECT_FALSE(cache.is_marked({1, 0xAA, 0xBB}));
    EXPECT_TRUE(cache.mark({1, 0xAA, 0xBB}));
    // Marking needs an existing row. An unknown hash gives false and adds nothing, as the count of
    // two records below confirms.
    EXPECT_FALSE(cache.mark({7, 7}));
    EXPECT_EQ(cache.query_stat_info().records, 2u);
  }
  // Opened after the first cache has gone, so the one "already exists" line counted belongs to the
  // reopening.
  logging::testing::ScopedCapture capture("saudit");
  image_info_cache cache(kFolder);
  EXPECT_EQ(capture->Count("400 ESE: already exists, path = C:\\Cache\\Images\\images.db"), 1u);
  EXPECT_TRUE(cache.is_marked({1, 0xAA, 0xBB}));
  EXPECT_FALSE(cache.is_marked({2, 0xAA, 0xBB}));
  system_audit::image_info read;
  ASSERT_TRUE(cache.get_image_info({1, 0xAA, 0xBB}, read));
  const auto expected = Record(1, L"a.exe");
  EXPECT_EQ(read.file_path(), expected.file_path());
  EXPECT_EQ(read.product_name(), L"Prodükt");
  EXPECT_EQ(read.image_hash_sha256(), expected.image_hash_sha256());
  EXPECT_EQ(read.file_version(), expected.file_version());
  EXPECT_EQ(read.sigflags(), 5u);
  EXPECT_EQ(read.zone_id(), 3);
  EXPECT_EQ(read.last_modify_time(), 1234u);
  EXPECT_EQ(read.execution_count(), 7u);
  EXPECT_EQ(read.modifier_image_hash(), std::vector<std::uint8_t>{9});
  EXPECT_TRUE(read.sent());
  // Fields without a column come back at their defaults.
  EXPECT_EQ(read.change_time(), 0u);
  EXPECT_TRUE(read.file_header().empty());

  // An update keeps the stored sent flag while every other column changes.
  auto changed = Record(1, L"renamed.exe");
  // The stored row is marked while this record says it is not, so a true flag read back below can
  // only be the stored one.
  changed.set_sent(false);
  changed.set_execution_count(8);
  EXPECT_TRUE(cache.update(changed));
  ASSERT_TRUE(cache.get_image_info({1, 0xAA, 0xBB}, read));
  EXPECT_TRUE(read.sent());
  EXPECT_EQ(read.execution_count(), 8u);
  EXPECT_EQ(read.file_path(), L"C:\\Apps\\renamed.exe");
  // A miss shows in two ways: find throws, while get_image_info returns false and leaves the
  // caller's record as it was, which the preset product name proves.
  EXPECT_THROW(cache.find({5, 5}), system_audit::not_found_error);
  system_audit::image_info untouched;
  untouched.set_product_name(L"keep");
  EXPECT_FALSE(cache.get_image_info({5, 5}, untouched));
  EXPECT_EQ(untouched.product_name(), L"keep");
}

TEST_F(ImageInfoCacheTest, AForeignDatabaseIsDroppedWithExactlyTheFourMasks) {
  { image_info_cache(L"C:\\Other").update(Record(3, L"c.exe")); }
  { image_info_cache(kFolder).update(Record(1, L"a.exe")); }
  // Both temporary caches end with their statements, so neither database is open during the copy.
  // Only images.db is replaced; whatever else the cache left in this folder still belongs to the
  // former database, and the next open reports the mismatch.
  const auto folder = platform::fs::ToHostPath(kFolder);
  std::filesystem::copy_file(platform::fs::ToHostPath(L"C:\\Other\\images.db"),
                             folder / "images.db",
                             std::filesystem::copy_options::overwrite_existing);
  // These names miss the masks although two of them lie in folders being cleaned: keep.log does
  // not match edb*.* and keep.tmp does not match tmp*.*. Their survival shows that files go by
  // mask, not by folder.
  for (const char* keep : {"keep.txt", "log/keep.log", "temp/keep.tmp"}) {
    std::filesystem::create_directories((folder / keep).parent_path());
    std::ofstream(folder / keep) << "x";
  }
  logging::testing::ScopedCapture capture("saudit");
  image_info_cache cache(kFolder);
  EXPECT_EQ(
      capture->Count("300 ESE: database mismatch, starting recovery... path=C:\\Cache\\Images\\"),
      1u);
  for (const char* mask : {"log\\edb*.*", "system\\edb*.*", "temp\\tmp*.*", "images.*"})
    EXPECT_EQ(capture->Count(std::string("300 ESE: cleanup path=C:\\Cache\\Images\\") + mask), 1u)
        << mask;
  EXPECT_EQ(capture->Count("400 ESE: database dropped, re-initializing..."), 1u);
  EXPECT_EQ(capture->Count("400 ESE: created, path = "), 1u);
  // Neither the folder's own row 1 nor row 3 from the copied file is there: recovery starts with
  // an empty database and salvages nothing.
  system_audit::image_info read;
  EXPECT_FALSE(cache.get_image_info({1, 0xAA, 0xBB}, read));
  EXPECT_FALSE(cache.get_image_info({3, 0xAA, 0xBB}, read));
  for (const char* keep : {"keep.txt", "log/keep.log", "temp/keep.tmp"})
    EXPECT_TRUE(std::filesystem::exists(folder / keep)) << keep;
}

TEST_F(ImageInfoCacheTest, WriteConflictsAreRetriedTwiceThenTheChangeIsDropped) {
  image_info_cache cache(kFolder);
  namespace et = platform::esent::test;
  // Each injection fails one call. The first attempt ends at JetSeek, the second gets as far as
  // JetUpdate, and the third goes through, so update still returns true.
  et::FailNextCall("JetSeek", JET_errWriteConflict);
  et::FailNextCall("JetUpdate", JET_errWriteConflict);
  EXPECT_TRUE(cache.update(Record(1, L"a.exe")));
  system_audit::image_info read;
  EXPECT_TRUE(cache.get_image_info({1, 0xAA, 0xBB}, read));

  logging::testing::ScopedCapture capture("saudit");
  // The third conflict, at the commit, uses up the last attempt: one try plus two retries. update
  // then returns false instead of throwing, and the row keeps its former path.
  et::FailNextCall("JetSeek", JET_errWriteConflict);
  et::FailNextCall("JetUpdate", JET_errWriteConflict);
  et::FailNextCall("JetCommitTransaction", JET_errWriteConflict);
  auto changed = Record(1, L"lost.exe");
  EXPECT_FALSE(cache.update(changed));
  // One line for three conflicts: the attempts that are retried do not write it, only the one that
  // gives up.
  EXPECT_EQ(capture->Count("200 update failed: jetblue error occured at source "), 1u);
  EXPECT_EQ(capture->Count(": error code -1102, [JET_errWriteConflict, Write lock failed due to "
                           "outstanding write lock], 'Unable to complete transaction: conflict "
                           "occured!'"),
            1u);
  EXPECT_EQ(
      capture->Count("200 update failed (write conflict) in cache: name='C:\\Apps\\lost.exe'"), 1u);
  ASSERT_TRUE(cache.get_image_info({1, 0xAA, 0xBB}, read));
  EXPECT_EQ(read.file_path(), L"C:\\Apps\\a.exe");
  // Other failures reach the caller.
  et::FailNextCall("JetPrepareUpdate", JET_errInvalidParameter);
  EXPECT_THROW(cache.update(Record(2, L"b.exe")), std::exception);
}

TEST_F(ImageInfoCacheTest, UnmarkAllCommitsEvery128RowsAndHonoursTheStopFlag) {
  image_info_cache cache(kFolder);
  for (int i = 0; i < 300; ++i) {
    auto r = Record(static_cast<std::uint8_t>(i), L"f.exe");
    // Record's one-byte id wraps at 256, so its hash would repeat and later rows would overwrite
    // earlier ones. Two bytes keep all 300 apart: i = 299 gives {1, 43}.
    r.set_image_hash({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(cache.update(r));
    ASSERT_TRUE(cache.mark(r.image_hash()));
  }
  // Set before the walk starts, so unmark_all leaves without clearing the sampled mark or counting
  // a commit.
  std::atomic<bool> stop{true};
  cache.unmark_all(stop);
  EXPECT_TRUE(cache.is_marked({0, 5}));
  EXPECT_EQ(cache.unmark_commits(), 0u);
  stop = false;
  cache.unmark_all(stop);
  // Commits after rows 128 and 256 inside the walk, one at its end.
  EXPECT_EQ(cache.unmark_commits(), 2u);
  // The samples are the first and last rows and both sides of 128 and 256. 300 rows make two full
  // batches and 44 rows more; those 44 depend on the commit at the end of the walk, which
  // unmark_commits leaves out of its count.
  for (int i : {0, 127, 128, 255, 256, 299})
    EXPECT_FALSE(
        cache.is_marked({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
}

// An update keeps the stored mark and writes every other column; unmark_all
// clears the mark alone: the row reads back as updated, found by its hash.
TEST_F(ImageInfoCacheTest, UpdatesKeepTheMarkAndUnmarkingKeepsEveryOtherColumn) {
  image_info_cache cache(kFolder);
  ASSERT_TRUE(cache.update(Record(1, L"a.exe")));
  ASSERT_TRUE(cache.mark({1, 0xAA, 0xBB}));
  auto changed = Record(1, L"b.exe");
  changed.set_execution_count(8);
  // Far longer than the text stored first, so the read-back also covers a column that has grown
  // since the row was inserted.
  changed.set_certificate_chains(std::wstring(700, L'c'));
  changed.set_sent(false);
  ASSERT_TRUE(cache.update(changed));
  EXPECT_TRUE(cache.is_marked({1, 0xAA, 0xBB}));
  // Called after the update and again after unmark_all, with the sent flag as the only expected
  // difference. A failing ASSERT_TRUE leaves just the lambda, not the test.
  auto same_as_changed = [&](bool sent) {
    system_audit::image_info read;
    ASSERT_TRUE(cache.get_image_info({1, 0xAA, 0xBB}, read));
    EXPECT_EQ(read.file_path(), L"C:\\Apps\\b.exe");
    EXPECT_EQ(read.execution_count(), 8u);
    EXPECT_EQ(read.certificate_chains(), changed.certificate_chains());
    EXPECT_EQ(read.product_name(), L"Prodükt");
    EXPECT_EQ(read.image_hash_sha256(), changed.image_hash_sha256());
    EXPECT_EQ(read.modifier_image_hash(), changed.modifier_image_hash());
    EXPECT_EQ(read.file_version(), changed.file_version());
    EXPECT_EQ(read.sent(), sent);
  };
  same_as_changed(true);
  const std::atomic<bool> go{false};
  cache.unmark_all(go);
  EXPECT_FALSE(cache.is_marked({1, 0xAA, 0xBB}));
  same_as_changed(false);
}

// With a TTL only marks at least that old go; a mark from the future (a clock
// set back since) counts as old. A failing walk is logged and stops there.
TEST_F(ImageInfoCacheTest, UnmarkAllWithATtlClearsOnlyMarksOfThatAgeAndKeepsItsFailures) {
  auto clock = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
  platform::SetClock(clock);
  image_info_cache cache(kFolder);
  for (std::uint8_t id : {1, 2, 3}) ASSERT_TRUE(cache.update(Record(id, L"f.exe")));
  ASSERT_TRUE(cache.mark({1, 0xAA, 0xBB}));  // at T
  clock->Advance(std::chrono::seconds(100));
  ASSERT_TRUE(cache.mark({2, 0xAA, 0xBB}));  // at T + 100
  clock->Advance(std::chrono::seconds(200));
  ASSERT_TRUE(cache.mark({3, 0xAA, 0xBB}));  // at T + 300
  // Now is T + 250, so with a TTL of 200 the ages are 250 for row 1 (cleared), 150 for row 2
  // (kept) and -50 for row 3, whose mark lies in the future (cleared).
  clock->Set(platform::UnixSecondsToFileTime(1700000000 + 250));
  const std::atomic<bool> go{false};
  cache.unmark_all(go, 200);
  EXPECT_FALSE(cache.is_marked({1, 0xAA, 0xBB}));
  EXPECT_TRUE(cache.is_marked({2, 0xAA, 0xBB}));
  EXPECT_FALSE(cache.is_marked({3, 0xAA, 0xBB}));
  // A TTL of 0 is reached by a mark of any age, so row 2 goes as well.
  cache.unmark_all(go, 0);
  EXPECT_FALSE(cache.is_marked({2, 0xAA, 0xBB}));

  ASSERT_TRUE(cache.mark({1, 0xAA, 0xBB}));
  namespace et = platform::esent::test;
  logging::testing::ScopedCapture capture("saudit");
  // The failure comes when the walk selects its index, before a row has been changed. The error
  // ends up in the log instead of reaching the caller, and row 1 stays marked.
  et::FailNextCall("JetSetCurrentIndexA", JET_errInvalidParameter);
  EXPECT_NO_THROW(cache.unmark_all(go, 0));
  EXPECT_EQ(capture->Count("200 unmark all failed: "), 1u);
  EXPECT_TRUE(cache.is_marked({1, 0xAA, 0xBB}));
  // The fixture does not set a clock, so this test takes its own one out again.
  platform::SetClock(nullptr);
}

// The file as sqlite3 reads it: one table of the row record's name with the
// marked row, found through the index on the hash.
TEST_F(ImageInfoCacheTest, TheDatabaseFileAsSqliteReadsIt) {
  {
    image_info_cache cache(kFolder);
    ASSERT_TRUE(cache.update(Record(1, L"a.exe")));
    ASSERT_TRUE(cache.mark({1, 0xAA, 0xBB}));
  }
  // The cache is closed by now, so sqlite3 reads a file that is no longer in use.
  const auto file = platform::fs::ToHostPath(L"C:\\Cache\\Images\\images.db");
  std::string out;
  // The table name holds colons and needs double quotes in SQL. They are escaped twice: once for
  // the C++ literal and once for the shell, which sees the SQL inside double quotes of its own.
  FILE* pipe = ::popen(("sqlite3 -readonly '" + file.string() +
                        "' \"SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                        "'%image_info%'; SELECT COUNT(*) FROM \\\"t:system_audit::caches::db::"
                        "image_info\\\";\"")
                           .c_str(),
                       "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  ::pclose(pipe);
  EXPECT_EQ(out, "t:system_audit::caches::db::image_info\n1\n");
}

TEST_F(ImageInfoCacheTest, LookUpOrCollectStoresOnceAndThenReadsTheCache) {
  image_info_cache cache(kFolder);
  const std::string text = "MZ not really an image";
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\tool.exe", text.data(), text.size()), ERROR_SUCCESS);
  // Made up, not the digest of the text above. Getting it back shows that the caller's SHA-256 is
  // taken over as given and goes into the key, whereas the MD5 has to come from collecting the
  // file.
  const std::vector<std::uint8_t> sha(32, 0x42);
  system_audit::image_info first;
  ASSERT_TRUE(get_or_collect_image_info(cache, L"C:\\tool.exe", sha, first));
  EXPECT_EQ(first.image_hash(), image_cache_key(L"C:\\tool.exe", sha));
  EXPECT_EQ(first.image_hash_sha256(), sha);
  EXPECT_EQ(first.image_hash_md5().size(), 16u);
  EXPECT_EQ(first.file_size(), text.size());
  EXPECT_EQ(cache.modifications(), 1u);
  // The second look-up reads the stored row, even after the file went.
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\tool.exe", "x", 1), ERROR_SUCCESS);
  // The file now holds one byte, but path and digest, and so the key, are the same. The stored
  // size of 22 bytes comes back and the modification count stays at 1.
  system_audit::image_info second;
  ASSERT_TRUE(get_or_collect_image_info(cache, L"C:\\tool.exe", sha, second));
  EXPECT_EQ(second.file_size(), text.size());
  EXPECT_EQ(cache.modifications(), 1u);
  system_audit::image_info none;
  EXPECT_FALSE(get_or_collect_image_info(cache, L"C:\\missing.exe", sha, none));
}

TEST_F(ImageInfoCacheTest, AFolderTheCodePageCannotHoldIsRefused) {
  // The constructor itself throws, so no cache is ever opened under a folder name with replaced
  // characters.
  EXPECT_THROW(image_info_cache(L"C:\\Cache\\\u4E2D\u6587\\"), std::exception);
}

}  // namespace
}  // namespace system_audit::caches
