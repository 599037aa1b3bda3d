/*
 * Exercises the queue through PersistentQueueImpl against a database under a per-test host root,
 * checking results, files on disk and captured log lines. Most tests open the topic "Orsa" through
 * the fixture; destroying the queue and opening it again stands for a restart, which is how
 * recovery and durability are checked. Write conflicts come from a second lock holder combined
 * with a shortened lock timeout, which the fixture puts back afterwards.
 */
#include "velta/telemetry/queues/persistent_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/esent/jet.h"
#include "platform/esent/test_control.h"
#include "tool/esent/types.h"
#include "velta/telemetry/queues/log.h"

namespace telemetry::queue {
namespace {

constexpr const wchar_t* kRoot = L"C:\\Data\\Cache\\Queue\\";
// A moment 0.7 s past a whole second, in ticks since 1970.
constexpr std::int64_t kNoonAndSevenTenths = 17820576000000000 + 7000000;

// The id stays 0 and the state 1, as in a message not yet stored.
QueueMessage Message(std::string body, std::wstring uuid = L"", std::int64_t time = 0) {
  QueueMessage m;
  m.time = time;
  m.body = std::move(body);
  m.server_uuid = std::move(uuid);
  return m;
}

class QueueTest : public platform::testing::HostRootTest {
 protected:
  // The base sets up the host root first, and failures injected earlier are cleared before a queue
  // is opened. The channel is fetched before the capture attaches to it by name.
  void SetUp() override {
    HostRootTest::SetUp();
    platform::esent::test::ClearInjectedFailures();
    logger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("queue");
  }
  // Restores the ten-second lock timeout, since some tests shorten it and the setting would
  // otherwise carry over into the next one.
  void TearDown() override {
    capture_.reset();
    platform::esent::test::SetWriteLockTimeout(std::chrono::seconds(10));
    HostRootTest::TearDown();
  }
  // Each call builds a new queue over the same files. In Open()->Push(...) the temporary is
  // destroyed at the end of the statement, so the topic is closed before the next Open.
  std::unique_ptr<PersistentQueueImpl> Open(const std::wstring& root = kRoot) {
    auto queue = std::make_unique<PersistentQueueImpl>(root);
    queue->AddTopic("Orsa");
    return queue;
  }
  // Drains the topic. Front only marks a row as taken, so without the Remove the rows would stay
  // stored and be counted by Records.
  std::vector<std::string> Bodies(PersistentQueue& queue) {
    std::vector<std::string> bodies;
    while (auto m = queue.Front("Orsa")) {
      bodies.push_back(m->body);
      queue.Remove("Orsa", m->id);
    }
    return bodies;
  }
  std::uint64_t Records(PersistentQueueImpl& queue) { return queue.GetStatistics("Orsa").records; }
  logging::testing::CaptureSink& log() { return capture_->sink(); }

 private:
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(QueueTest, MessagesComeBackOldestFirstWithTheirFieldsAndWholeSeconds) {
  auto queue = Open();
  queue->Push("Orsa", Message("first", L"{uuid-\u00e9}", kNoonAndSevenTenths));
  // The length is passed because the text holds a NUL: 3 + 1 + 3 = 7 characters, where a plain
  // literal would end after "sec".
  queue->Push("Orsa", Message(std::string("sec\0ond", 7)));
  EXPECT_EQ(Records(*queue), 2u);
  for (const auto* folder : {"log", "system", "temp"})
    EXPECT_TRUE(std::filesystem::is_directory(drive_c() / "Data/Cache/Queue/Orsa" / folder));
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "Data/Cache/Queue/Orsa/messages.db"));

  auto first = queue->Front("Orsa");
  ASSERT_TRUE(first);
  EXPECT_GT(first->id, 0);
  EXPECT_EQ(first->state, 2);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(first->server_uuid, L"{uuid-\u00e9}");
  // The time column holds whole seconds: 17820576007000000 ticks become 1782057600 s, which read
  // back as 17820576000000000, so the 0.7 s is lost.
  EXPECT_EQ(first->time, kNoonAndSevenTenths - 7000000);
  // Taken: the next Front offers the second; a reverted one is offered again first.
  auto second = queue->Front("Orsa");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, std::string("sec\0ond", 7));
  // Both rows are still stored, but Front passes over those already taken.
  EXPECT_FALSE(queue->Front("Orsa"));
  queue->Revert("Orsa", *first);
  queue->Revert("Orsa", *second);
  EXPECT_EQ(Bodies(*queue), (std::vector<std::string>{"first", std::string("sec\0ond", 7)}));
  EXPECT_EQ(Records(*queue), 0u);
}

TEST_F(QueueTest, RowsLeftTakenByAStopAreOfferedAgainAfterTheReopen) {
  {
    auto queue = Open();
    for (const char* body : {"a", "b", "c"}) queue->Push("Orsa", Message(body));
    // Two Fronts without a Remove leave "a" and "b" marked taken when the queue closes, while "c"
    // is still waiting.
    ASSERT_TRUE(queue->Front("Orsa"));
    ASSERT_TRUE(queue->Front("Orsa"));
  }
  auto queue = Open();
  EXPECT_EQ(log().Count("300 ESE: topic=Orsa, 2 message(s) left taken are offered again"), 1u);
  // Taken rows count as records too, so reopening changes their state and not the total.
  EXPECT_EQ(Records(*queue), 3u);
  EXPECT_EQ(Bodies(*queue), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(QueueTest, PushAllStoresEveryMessageInOrderAndAnswersTheirIds) {
  auto queue = Open();
  queue->Push("Orsa", Message("before"));
  std::vector<QueueMessage> batch;
  for (const char* body : {"a", "b", "c"}) batch.push_back(Message(body, L"server-1"));
  const std::vector<std::int64_t> ids = queue->PushAll("Orsa", batch);
  // An empty batch is valid: it yields no ids and adds no row, so the total below is 1 + 3 = 4.
  EXPECT_TRUE(queue->PushAll("Orsa", {}).empty());
  EXPECT_EQ(Records(*queue), 4u);
  ASSERT_EQ(ids.size(), 3u);
  // Takes the earlier row out of the way, so that the next three Fronts line up with ids[0] to
  // ids[2].
  ASSERT_TRUE(queue->Front("Orsa"));  // "before"
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto m = queue->Front("Orsa");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, ids[i]);
    EXPECT_EQ(m->body, batch[i].body);
    EXPECT_EQ(m->server_uuid, L"server-1");
  }
  // The ids are the rows' own: removing them empties the topic of the batch.
  for (std::int64_t id : ids) queue->Remove("Orsa", id);
  // What remains is "before", which was taken but never removed.
  EXPECT_EQ(Records(*queue), 1u);
}

TEST_F(QueueTest, APushAllThatFailsStoresNoneOfItsMessages) {
  Open()->Push("Orsa", Message("kept"));
  // Shortened so that the blocked write gives up after 50 ms instead of waiting out the default.
  platform::esent::test::SetWriteLockTimeout(std::chrono::milliseconds(50));
  {
    platform::esent::test::WriteLockHolder holder("C:\\Data\\Cache\\Queue\\Orsa\\messages.db");
    ASSERT_TRUE(holder.holding());
    // Opening succeeds under the foreign lock; it is the batch's write that fails.
    auto queue = Open();
    EXPECT_THROW(queue->PushAll("Orsa", {Message("x"), Message("y")}), JetBlue::Error::Exception);
  }
  auto queue = Open();
  // Neither "x" nor "y" may appear: a batch that fails leaves no part of itself behind.
  EXPECT_EQ(Bodies(*queue), std::vector<std::string>{"kept"});
}

TEST_F(QueueTest, RemovingAnIdThatIsGoneLeavesTheCounter) {
  auto queue = Open();
  queue->Push("Orsa", Message("a"));
  auto m = queue->Front("Orsa");
  ASSERT_TRUE(m);
  queue->Remove("Orsa", m->id);
  // The id is already gone here, and 12345 never existed. Lowering the unsigned counter for either
  // would wrap it past zero, so only a Remove that deletes a row may change it.
  queue->Remove("Orsa", m->id);
  queue->Remove("Orsa", 12345);
  EXPECT_EQ(Records(*queue), 0u);
  // A push after the vain removals must count from 0 to 1, which shows that they left no hidden
  // offset.
  queue->Push("Orsa", Message("b"));
  EXPECT_EQ(Records(*queue), 1u);
}

TEST_F(QueueTest, TopicsAreCheckedByName) {
  auto queue = Open();
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { queue->AddTopic("Orsa"); }, "Error DuplicateTopicNameException occured at source "},
      {[&] { queue->Push("Kafka", Message("x")); },
       "Error InvalidTopicException occured at source "},
      {[&] { queue->Front("Kafka"); }, "Error InvalidTopicException occured at source "},
      {[&] { queue->Remove("Kafka", 1); }, "Error InvalidTopicException occured at source "},
      {[&] { queue->GetStatistics("Kafka"); }, "Error InvalidTopicException occured at source "},
      {[&] { queue->Clear("Kafka"); }, "Error InvalidTopicException occured at source "},
  };
  // The file and line in the middle of the text vary, so only the start, with the exception's
  // name, and the end, with the topic, are compared. The duplicate case names "Orsa", the others
  // the topic "Kafka", which has not been added yet.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const PersistentQueueException& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.text, 0), 0u) << what;
      EXPECT_NE(what.find(")"), std::string::npos) << what;
      const std::string name = c.text.find("Duplicate") != std::string::npos ? ", Orsa" : ", Kafka";
      EXPECT_EQ(what.substr(what.size() - name.size()), name) << what;
    }
  }
  // Two topics are independent.
  queue->AddTopic("Kafka");
  // The name that was refused above works once added, and its message does not show up under
  // "Orsa".
  queue->Push("Kafka", Message("k"));
  EXPECT_FALSE(queue->Front("Orsa"));
  EXPECT_EQ(queue->Front("Kafka")->body, "k");
}

TEST_F(QueueTest, ClearEmptiesTheTopicAndCompactionKeepsTheRows) {
  auto queue = Open();
  for (int i = 0; i < 300; ++i) queue->Push("Orsa", Message("m" + std::to_string(i)));
  // Clear drops all 300 rows and resets the counter with them; the rows pushed afterwards are the
  // ones compaction has to keep, in their order.
  queue->Clear("Orsa");
  EXPECT_EQ(Records(*queue), 0u);
  EXPECT_FALSE(queue->Front("Orsa"));
  for (const char* body : {"x", "y"}) queue->Push("Orsa", Message(body));
  queue->Compact("Orsa", false);
  EXPECT_EQ(Records(*queue), 2u);
  EXPECT_EQ(Bodies(*queue), (std::vector<std::string>{"x", "y"}));
}

TEST_F(QueueTest, AnotherMachinesDatabaseIsDroppedAndTheTopicStartsEmpty) {
  Open()->Push("Orsa", Message("mine"));
  {
    // The inner scope closes the other queue before its file is copied, just as the temporary
    // above has closed "mine".
    PersistentQueueImpl other(L"C:\\Other\\");
    other.AddTopic("Orsa");
    other.Push("Orsa", Message("theirs"));
  }
  // Only the database is replaced. The log and system files in the folder still belong to the
  // first one, and the next open has to notice the mismatch.
  std::filesystem::copy_file(drive_c() / "Other/Orsa/messages.db",
                             drive_c() / "Data/Cache/Queue/Orsa/messages.db",
                             std::filesystem::copy_options::overwrite_existing);
  auto queue = Open();
  const std::string folder = "C:\\Data\\Cache\\Queue\\Orsa\\";
  EXPECT_EQ(log().Count("300 ESE: database mismatch, starting recovery... path=" + folder), 1u);
  // The folder already ends in a backslash, so each mask is appended directly. Every mask must be
  // logged exactly once, meaning that the recovery ran a single time.
  for (const char* mask : {"log\\edb*.*", "system\\edb*.*", "temp\\tmp*.*", "messages.*"})
    EXPECT_EQ(log().Count("300 ESE: cleanup path=" + folder + mask), 1u) << mask;
  EXPECT_EQ(log().Count("400 ESE: database dropped, re-initializing..."), 1u);
  // Neither "mine" nor "theirs" survives: the topic is usable again but empty.
  EXPECT_FALSE(queue->Front("Orsa"));
}

TEST_F(QueueTest, ALockedDatabaseKeepsItsErrorAndIsNotDropped) {
  Open()->Push("Orsa", Message("kept"));
  platform::esent::test::SetWriteLockTimeout(std::chrono::milliseconds(50));
  {
    // Another writer holds the file: the topic opens (reading needs no
    // lock), and a write fails with the engine's own conflict.
    platform::esent::test::WriteLockHolder holder("C:\\Data\\Cache\\Queue\\Orsa\\messages.db");
    ASSERT_TRUE(holder.holding());
    // Declared after the holder, so the queue is destroyed first and the file stays locked for its
    // whole life.
    auto queue = Open();
    try {
      queue->Push("Orsa", Message("refused"));
      ADD_FAILURE() << "pushed under another writer's lock";
    } catch (const JetBlue::Error::Exception& e) {
      // The engine's own code must reach the caller, not a queue exception, so that a busy file
      // can be told from an unusable one.
      EXPECT_EQ(e.code(), JET_errWriteConflict);
    }
  }
  // A conflict must not start the recovery that drops the database, or the stored row would be
  // lost over a passing lock.
  EXPECT_EQ(log().Count("database mismatch"), 0u);
  auto queue = Open();
  EXPECT_EQ(Records(*queue), 1u);
  EXPECT_EQ(Bodies(*queue), std::vector<std::string>{"kept"});
}

TEST_F(QueueTest, AFolderTheCodePageCannotHoldIsRefused) {
  // The constructor only stores the root; the code page is checked in AddTopic, which is where the
  // exception is expected.
  PersistentQueueImpl queue(L"C:\\Data\\\u4e2d\u6587\\");
  try {
    queue.AddTopic("Orsa");
    ADD_FAILURE();
  } catch (const QueueCreationException& e) {
    // Compared only up to "C:\\Data\\", because the characters after it have no exact form in the
    // narrow message.
    EXPECT_NE(std::string(e.what()).find("cannot be written in the ANSI code page: C:\\Data\\"),
              std::string::npos)
        << e.what();
  }
  // The refusal comes before a TopicQueue is built, so not even the parent folder is created.
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Data"));
}

TEST_F(QueueTest, AStatisticsLineFollowsEveryThousandthPush) {
  auto queue = Open();
  for (int i = 0; i < 1000; ++i) queue->Push("Orsa", Message("m"));
  // Of the thousand pushes, one logs this total. The text is matched up to the pageSize label,
  // leaving the values that depend on the engine open.
  EXPECT_EQ(log().Count("400 Queue stat Topic=Orsa:\r\nrecords       : 1000\r\npageSize      : "),
            1u);
}

}  // namespace
}  // namespace telemetry::queue
