#include "velta/kill_chain/killchain_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/esent/test_control.h"
#include "velta/feature_views.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/tests/fixture.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace msg = VELTA::Messages;
namespace test = platform::esent::test;
using BL::KillchainEngine;

constexpr msg::ThreatId kEngineThreat = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The builder's side: the requests it was handed, with their kinds.
class RecordingBuilder : public BL::KillChainBuilderView {
 public:
  void Build(const build_request& request) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(request.what());
    descriptions_.push_back(request.description());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return kinds_.size();
  }
  std::vector<std::string> kinds_;
  std::vector<DetectDescription> descriptions_;
  std::mutex mutex_;
};

std::shared_ptr<msg::HXProcessCreate> EngineProcessCreate(std::uint64_t upid) {
  msg::HXProcessCreateRecord r;
  r.processId = static_cast<std::uint32_t>(upid);
  r.uniqueProcessId = upid;
  r.fileName = L"C:\\app.exe";
  return std::make_shared<msg::HXProcessCreate>(r);
}

std::shared_ptr<msg::ThreatProcessing> EngineProcessing(bool with_id, std::uint64_t action = 2) {
  msg::ThreatProcessingRecord r;
  r.detectTechnology = kSupportedTechnology;
  if (with_id) r.threatId = kEngineThreat;
  r.objectAction = action;
  return std::make_shared<msg::ThreatProcessing>(r);
}

std::shared_ptr<msg::ThreatDetectResult> EngineFileDetect(std::uint32_t mode) {
  msg::ThreatDetectResultRecord r;
  r.detectTechnology = kSupportedTechnology;
  r.threatId = kEngineThreat;
  r.object.objectType = 0xD0000002;
  r.object.processingMode = mode;
  r.object.objectName = L"C:\\eicar.com";
  return std::make_shared<msg::ThreatDetectResult>(r);
}

class EngineTest : public KillChainTest {
 protected:
  void SetUp() override {
    KillChainTest::SetUp();
    storage_ = std::shared_ptr<EventStorage>(Start());
  }
  void TearDown() override {
    engine_.reset();
    storage_.reset();
    KillChainTest::TearDown();
  }
  void Make(BL::KillChainBuilderView* builder,
            std::size_t max_queued = KillchainEngine::kMaxQueued) {
    engine_ = std::make_unique<KillchainEngine>(storage_, builder, max_queued);
    engine_->Init();
  }
  bool WaitForInserts(const std::string& table, std::size_t count) {
    return WaitUntil(
        [&] { return CountWith({"ESE: record inserted, table = " + table}) >= count; });
  }
  std::shared_ptr<EventStorage> storage_;
  std::unique_ptr<KillchainEngine> engine_;
};

TEST_F(EngineTest, TheKillChainConsumerIsTheOnlySubscription) {
  Make(nullptr);
  EXPECT_TRUE(engine_->IsActive());
  EXPECT_TRUE(engine_->IsSubscribed(6));
  EXPECT_FALSE(engine_->IsSubscribed(5));
  EXPECT_EQ(engine_->GetConsumers(), (std::vector<std::uint32_t>{6}));
  engine_->Shutdown();
  EXPECT_FALSE(engine_->IsActive());
  EXPECT_FALSE(engine_->Process(EngineProcessCreate(1)));
  EXPECT_EQ(log().Count("Kill Chain Event Processor: shutting down..."), 1u);
}

TEST_F(EngineTest, TheWorkerStoresTheEventsHandedToProcess) {
  Make(nullptr);
  EXPECT_TRUE(engine_->Process(EngineProcessCreate(10)));
  EXPECT_TRUE(engine_->Process(EngineProcessing(true)));
  ASSERT_TRUE(WaitForInserts("threat_processing", 1));
  engine_.reset();
  storage_.reset();
  EXPECT_EQ(Rows<process_start_table>().size(), 1u);
  EXPECT_EQ(Rows<threat_processing>().size(), 1u);
}

TEST_F(EngineTest, ADetectedFileReachesTheBuilderWithTheActionsOfItsThreat) {
  RecordingBuilder builder;
  Make(&builder);
  engine_->Process(EngineProcessing(true, 2));
  engine_->Process(EngineProcessing(true, 7));
  engine_->Process(EngineFileDetect(0xD0000014));
  engine_->Process(EngineFileDetect(0xD0000016));
  ASSERT_TRUE(WaitUntil([&] { return builder.count() == 2; }));
  EXPECT_EQ(builder.kinds_,
            (std::vector<std::string>{"build_file_kill_chain", "build_URL_kill_chain"}));
  EXPECT_EQ(builder.descriptions_[0].actions, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(builder.descriptions_[0].object_name, "C:\\eicar.com");
}

TEST_F(EngineTest, AFailedVisitIsLoggedAndTheNextEventIsStored) {
  Make(nullptr);
  engine_->Process(EngineProcessing(false));
  engine_->Process(EngineFileDetect(0xD0000014));
  engine_->Process(EngineProcessCreate(11));
  ASSERT_TRUE(WaitForInserts("process_start_table", 1));
  EXPECT_EQ(log().Count("200 MessageBroker::ProcessKillChain failed: no threat id provided"), 1u);
  // Without a builder the request is dropped.
  EXPECT_EQ(log().Count("400 Kill Chain Event Processor: no kill chain builder, request "
                        "build_file_kill_chain dropped"),
            1u);
}

TEST_F(EngineTest, EventsBeyondTheBoundAreDroppedAndReportedOncePerMinute) {
  Make(nullptr, 2);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The first insert waits, as a slow durable commit would.
  test::BeforeNthCall("JetUpdate", 1, [&] {
    held = true;
    WaitUntil([&] { return release.load(); }, std::chrono::seconds(60));
  });
  engine_->Process(EngineProcessCreate(1));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  EXPECT_TRUE(engine_->Process(EngineProcessCreate(2)));
  EXPECT_TRUE(engine_->Process(EngineProcessCreate(3)));
  EXPECT_FALSE(engine_->Process(EngineProcessCreate(4)));
  EXPECT_FALSE(engine_->Process(EngineProcessCreate(5)));
  EXPECT_EQ(engine_->dropped(), 2u);
  EXPECT_EQ(CountWith({"300 Kill Chain Event Processor: queue full"}), 1u);
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_FALSE(engine_->Process(EngineProcessCreate(6)));
  EXPECT_EQ(CountWith({"300 Kill Chain Event Processor: queue full (2 events), 2 event(s) "
                       "dropped"}),
            1u);
  EXPECT_EQ(engine_->queued(), 2u);
  release = true;
  // The shutdown drops what waits and joins the worker.
  engine_->Shutdown();
  EXPECT_EQ(engine_->queued(), 0u);
  engine_.reset();
  storage_.reset();
  EXPECT_LE(Rows<process_start_table>().size(), 3u);
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
