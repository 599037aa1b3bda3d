// The store keeps at most a channel's maximum, drops the oldest, and counts
// what it drops; a busy database drops the batch and counts it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/eventlog/store.h"
#include "platform/eventlog/test_control.h"
#include "platform/eventlog/tests/eventlog_fixture.h"

namespace platform::eventlog {
namespace {

using StoreTest = testing::EventLogTest;

// Builds n records for one channel with event ids 0 to n - 1. The record_id is left at its
// default, since Append writes it back into the batch.
std::vector<EventRecord> Records(std::u16string channel, int n) {
  std::vector<EventRecord> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].channel = channel;
    out[i].provider = u"P";
    out[i].event_id = static_cast<std::uint16_t>(i);
  }
  return out;
}

TEST_F(StoreTest, InitCreatesTheClassicLogsAndTheManifestChannels) {
  auto store = Store::Current();
  for (const char16_t* name : {u"Application", u"System", u"Security"}) {
    auto c = store->FindChannel(name);
    // The failure message shows the first three letters, such as App, narrowed from char16_t; each
    // name in the list is longer than that.
    ASSERT_TRUE(c) << std::string(name, name + 3);
    EXPECT_TRUE(c->classic);
    EXPECT_EQ(c->max_records, kDefaultMaxRecords);
  }
  // Looked up in lower case, the channel is still found, and it reports its name in the registered
  // case.
  auto op = store->FindChannel(u"velta-test-provider/operational");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->name, u"Velta-Test-Provider/Operational");
  EXPECT_EQ(op->type, EvtChannelTypeOperational);
  EXPECT_TRUE(op->enabled);
  auto debug = store->FindChannel(u"Velta-Test-Provider/Debug");
  ASSERT_TRUE(debug);
  EXPECT_FALSE(debug->enabled);
}

TEST_F(StoreTest, DropsTheOldestBeyondTheMaximumAndCountsThem) {
  auto store = Store::Current();
  // With a maximum of 5, the batches get ids 1 to 3 and 4 to 7. Seven records are two too many, so
  // 1 and 2 go, 3 becomes the oldest and dropped_oldest is 2.
  ASSERT_EQ(test::SetMaxRecords(u"System", 5), 0u);
  auto first = Records(u"System", 3);
  ASSERT_EQ(store->Append(&first), 0u);
  auto second = Records(u"System", 4);
  ASSERT_EQ(store->Append(&second), 0u);
  EXPECT_EQ(second.back().record_id, 7u);
  EXPECT_EQ(store->Count(u"System"), 5u);
  EXPECT_EQ(store->Oldest(u"System"), 3u);
  // Reading in reverse with a limit of one record gives the newest.
  auto newest = store->Read(u"System", 0, true, 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].record_id, 7u);
  EXPECT_EQ(store->FindChannel(u"System")->dropped_oldest, 2u);
}

TEST_F(StoreTest, ABusyDatabaseDropsTheBatchAndCountsItUntilSaved) {
  auto store = Store::Current();
  auto batch = Records(u"Application", 3);
  test::FailNextCall("Append", 0);
  EXPECT_EQ(store->Append(&batch), ERROR_BUSY);
  EXPECT_EQ(store->Count(u"Application"), 0u);
  // The three lost records show in this store's count at once, before any successful write has
  // saved it.
  EXPECT_EQ(store->FindChannel(u"Application")->dropped_busy, 3u);
  auto next = Records(u"Application", 1);
  ASSERT_EQ(store->Append(&next), 0u);
  // The count went into the channel row with the next batch: another
  // connection (another process) sees it.
  Store other(EventLogDbPath());
  EXPECT_EQ(other.FindChannel(u"Application")->dropped_busy, 3u);
}

TEST_F(StoreTest, ABatchLockedOutByAnotherWriterIsDroppedAfterTheBusyTimeOut) {
  auto store = Store::Current();
  // Another process holds the write lock for longer than the 2 s time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(EventLogDbPath().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock straight away. A plain BEGIN would take none until
  // its first statement, and the Append below would succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto batch = Records(u"Application", 2);
  EXPECT_EQ(store->Append(&batch), ERROR_BUSY);
  // The lock has to be released before the next batch, or that one would time out as well.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(store->FindChannel(u"Application")->dropped_busy, 2u);
  auto next = Records(u"Application", 1);
  ASSERT_EQ(store->Append(&next), 0u);
  // A count of 1 shows that the two refused records were not kept back and written later.
  EXPECT_EQ(store->Count(u"Application"), 1u);
}

TEST_F(StoreTest, ClearKeepsRecordIdsIncreasing) {
  auto store = Store::Current();
  auto batch = Records(u"Application", 2);
  ASSERT_EQ(store->Append(&batch), 0u);
  // Ids 1 and 2 are used before the clear, so the next record gets 3: numbering does not restart.
  // While the log is empty, Oldest gives 0. The lower-case name reaches the same channel.
  ASSERT_EQ(test::ClearChannel(u"application"), 0u);
  EXPECT_EQ(store->Count(u"Application"), 0u);
  EXPECT_EQ(store->Oldest(u"Application"), 0u);
  auto more = Records(u"Application", 1);
  ASSERT_EQ(store->Append(&more), 0u);
  EXPECT_EQ(more[0].record_id, 3u);
  EXPECT_EQ(test::ClearChannel(u"NoSuchLog"), ERROR_EVT_CHANNEL_NOT_FOUND);
}

TEST_F(StoreTest, AnUnknownChannelRefusesTheWholeBatch) {
  auto store = Store::Current();
  auto batch = Records(u"Application", 2);
  // The first record is valid by itself, yet it must not be stored: a batch goes in whole or not
  // at all.
  batch[1].channel = u"Nowhere";
  EXPECT_EQ(store->Append(&batch), ERROR_EVT_CHANNEL_NOT_FOUND);
  EXPECT_EQ(store->Count(u"Application"), 0u);
}

}  // namespace
}  // namespace platform::eventlog
