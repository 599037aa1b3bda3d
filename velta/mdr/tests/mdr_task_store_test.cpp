#include "velta/mdr/mdr_task_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system/error.h"
#include "velta/mdr/mdr_log.h"

namespace VELTA::BL {
namespace {

constexpr std::int64_t kStart = 1700000000;

class MdrTaskStoreTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>();
    SetNow(kStart);
    platform::SetClock(clock_);
    std::filesystem::create_directories(Host());
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  void SetNow(std::int64_t seconds) { clock_->Set(platform::UnixSecondsToFileTime(seconds)); }
  static std::filesystem::path Host(const std::string& name = "") {
    return platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\Qel\\tasks\\") / name;
  }
  static std::string Bytes(const std::string& name) {
    std::ifstream in(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::string folder_ = "C:\\ProgramData\\Velta\\Qel\\tasks\\";
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(MdrTaskStoreTest, ARecordFileIsTwentyLittleEndianBytesOfStateTimeAndTimeToLive) {
  MdrTaskStore store(folder_);
  store.Accept("task-1", 0x0102030405);
  EXPECT_EQ(Bytes("task-1"), std::string("\x00\x00\x00\x00"
                                         "\x00\xF1\x53\x65\x00\x00\x00\x00"
                                         "\x05\x04\x03\x02\x01\x00\x00\x00",
                                         20));
  store.MarkRetrying("task-1");
  EXPECT_EQ(Bytes("task-1").substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  store.MarkProcessed("task-1");
  EXPECT_EQ(Bytes("task-1").substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(Bytes("task-1").size(), 20u);
}

TEST_F(MdrTaskStoreTest, RecordsWrittenBeforeARestartAreKnownAfterIt) {
  {
    MdrTaskStore store(folder_);
    store.Accept("done", 100);
    store.MarkProcessed("done");
    store.Accept("waiting", 100);
    store.MarkRetrying("waiting");
    store.Accept("new", 100);
  }
  // A record file written by another writer, from the bytes alone.
  std::ofstream(Host("other"), std::ios::binary)
      .write("\x01\x00\x00\x00\x00\xF1\x53\x65\x00\x00\x00\x00\x64\x00\x00\x00\x00\x00\x00\x00",
             20);
  // A registry backup lies in the same folder and is no record; nor is a folder.
  std::ofstream(Host("done.reg"), std::ios::binary) << "Windows Registry Editor Version 5.00";
  std::filesystem::create_directories(Host("sub"));
  const auto before = std::filesystem::last_write_time(Host("done"));

  MdrTaskStore store(folder_);
  EXPECT_TRUE(store.IsProcessed("done"));
  EXPECT_TRUE(store.IsRetrying("waiting"));
  EXPECT_TRUE(store.Contains("new"));
  EXPECT_FALSE(store.IsProcessed("new"));
  EXPECT_TRUE(store.IsProcessed("other"));
  EXPECT_EQ(store.Find("other")->accepted_at, kStart);
  EXPECT_EQ(store.Find("other")->ttl, 100);
  EXPECT_FALSE(store.Contains("done.reg"));
  EXPECT_FALSE(store.Contains("sub"));
  EXPECT_EQ(std::filesystem::last_write_time(Host("done")), before);
}

// An entry that cannot be read is passed over: the records after it still
// count, and a new acceptance of its task replaces it.
TEST_F(MdrTaskStoreTest, AnUnreadableEntryIsSkippedAndReplacedByTheNextAcceptance) {
  {
    MdrTaskStore store(folder_);
    store.Accept("zzz", 100);
  }
  // Found first by name, and held by another open that shares nothing.
  {
    MdrTaskStore store(folder_);
    store.Accept("aaa", 100);
  }
  DWORD error = 0;
  auto holder =
      platform::fs::File::Open(platform::Utf8ToWide(folder_ + "aaa"), platform::fs::GENERIC_READ, 0,
                               platform::fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(holder.valid()) << error;
  std::ofstream(Host("short"), std::ios::binary) << "cut";
  MdrLogger();  // the channel is taken before its capture
  logging::testing::ScopedCapture capture("mdr");
  MdrTaskStore store(folder_);
  holder = platform::fs::File();
  EXPECT_TRUE(store.Contains("zzz"));
  EXPECT_FALSE(store.Contains("aaa"));
  EXPECT_EQ(capture->Count("300 MdrTaskStore: unreadable task record aaa skipped"), 1u);
  store.Accept("short", 5);
  EXPECT_EQ(Bytes("short").size(), 20u);
  EXPECT_TRUE(MdrTaskStore(folder_).Contains("short"));
}

TEST_F(MdrTaskStoreTest, AMissingOrEmptyFolderGivesAnEmptyStore) {
  MdrTaskStore empty(folder_);
  EXPECT_FALSE(empty.Contains("x"));
  MdrTaskStore missing("C:\\NoSuchFolder\\tasks\\");
  EXPECT_FALSE(missing.Contains("x"));
}

TEST_F(MdrTaskStoreTest, ATaskExpiresOnlyAfterItsTimeToLiveHasPassed) {
  MdrTaskStore store(folder_);
  store.Accept("t", 60);
  EXPECT_FALSE(store.IsExpired("t"));
  SetNow(kStart + 60);
  EXPECT_FALSE(store.IsExpired("t"));
  SetNow(kStart + 61);
  EXPECT_TRUE(store.IsExpired("t"));
  EXPECT_FALSE(store.IsExpired("unknown"));
}

TEST_F(MdrTaskStoreTest, RecordsStayAtLeastADayAndThreeTimesTheirTimeToLive) {
  struct Case {
    std::int64_t ttl;
    std::int64_t limit;
  };
  for (const Case& c : {Case{100, 86400}, Case{100000, 300000}}) {
    SCOPED_TRACE(c.ttl);
    SetNow(kStart);
    MdrTaskStore store(folder_);
    store.Accept("t", c.ttl);
    SetNow(kStart + c.limit);
    EXPECT_EQ(store.DiscardExpired(), 0u);  // an age equal to the limit stays
    EXPECT_TRUE(std::filesystem::exists(Host("t")));
    SetNow(kStart + c.limit + 1);
    EXPECT_EQ(store.DiscardExpired(), 1u);  // accepted, never finished: the same rule
    EXPECT_FALSE(store.Contains("t"));
    EXPECT_FALSE(std::filesystem::exists(Host("t")));
  }
}

TEST_F(MdrTaskStoreTest, FileFailuresRaiseWithTheirMessages) {
  MdrTaskStore store(folder_);
  store.Accept("t", 1);
  try {
    store.Accept("t", 1);  // the file exists
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a file to write"), std::string::npos);
  }
  EXPECT_THROW(store.MarkProcessed("unknown"), std::out_of_range);
  std::filesystem::remove(Host("t"));
  try {
    store.MarkProcessed("t");
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 2u);
    EXPECT_NE(std::string(e.what()).find("cannot open a file to write"), std::string::npos);
  }
  SetNow(kStart + 86401);
  try {
    store.DiscardExpired();
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot delete a file"), std::string::npos);
  }
}

}  // namespace
}  // namespace VELTA::BL
