// The engine's worker with the real builder: a detect result stored through
// the engine ends in an archive and its announcement, and a build that fails
// is logged while the worker goes on storing events.
#include <gtest/gtest.h>

#include <memory>

#include "platform/esent/test_control.h"
#include "velta/kill_chain/builder/tests/builder_fixture.h"
#include "velta/kill_chain/killchain_engine.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace msg = VELTA::Messages;
namespace test = platform::esent::test;

constexpr msg::ThreatId kId = {0x3d, 0x2c, 0x1b, 0x0a, 0, 0, 0,    0x40,
                               0x80, 0,    0,    0,    0, 0, 0xbe, 0xef};

std::shared_ptr<msg::HXProcessCreate> Creation(std::uint64_t upid, std::uint64_t parent) {
  msg::HXProcessCreateRecord r;
  r.processId = static_cast<std::uint32_t>(upid);
  r.uniqueProcessId = upid;
  r.uniqueParentProcessId = parent;
  r.fileName = L"C:\\Temp\\child.exe";
  return std::make_shared<msg::HXProcessCreate>(r);
}

std::shared_ptr<msg::ThreatDetectResult> ProcessDetect(std::uint64_t upid) {
  msg::ThreatDetectResultRecord r;
  r.detectTechnology = kSupportedTechnology;
  r.threatId = kId;
  r.verdictName = L"EICAR-Test-File";
  r.object.objectType = 0xD0000006;
  r.object.processingMode = 0xD0000014;
  r.object.objectName = L"C:\\Temp\\child.exe";
  r.object.uniquePid = upid;
  return std::make_shared<msg::ThreatDetectResult>(r);
}

class EngineBuildTest : public BuilderTest {
 protected:
  void TearDown() override {
    engine_.reset();
    BuilderTest::TearDown();
  }
  void Run() {
    engine_ = std::make_unique<BL::KillchainEngine>(storage_, &builder());
    engine_->Init();
  }
  bool WaitForStart(std::size_t count) {
    return WaitUntil(
        [&] { return CountWith({"ESE: record inserted, table = process_start_table"}) >= count; });
  }
  std::unique_ptr<BL::KillchainEngine> engine_;
};

TEST_F(EngineBuildTest, ADetectStoredThroughTheEngineBecomesAnAnnouncedArchive) {
  Run();
  engine_->Process(Creation(2, 1));
  engine_->Process(ProcessDetect(2));
  ASSERT_TRUE(WaitUntil([&] { return !announced().empty(); }));
  const std::string id = announced().front();
  const Archive a = Read(id);
  EXPECT_TRUE(a.HasEdge("threat:" + id, UpidId(2), "detected"));
  EXPECT_EQ(a.metadata().at("detection").at("verdict").as_string(), "EICAR-Test-File");
}

TEST_F(EngineBuildTest, AStoreFailureDuringABuildIsLoggedAndTheNextEventIsStored) {
  Run();
  engine_->Process(Creation(2, 1));
  ASSERT_TRUE(WaitForStart(1));
  // The detect's own look-up of its threat actions opens the first table;
  // the builder's look-up of the process the second.
  test::FailNthCall("JetOpenTableA", 2, JET_errDiskIO);
  engine_->Process(ProcessDetect(2));
  engine_->Process(Creation(3, 1));
  ASSERT_TRUE(WaitForStart(2));
  EXPECT_EQ(CountWith({"200 MessageBroker::ProcessKillChain failed: kill chain build failed, id = ",
                       "process lookup"}),
            1u);
  EXPECT_TRUE(Files(kDetects).empty());
  EXPECT_TRUE(announced().empty());
  // The next detection builds again.
  engine_->Process(ProcessDetect(3));
  ASSERT_TRUE(WaitUntil([&] { return !announced().empty(); }));
  EXPECT_EQ(Files(kDetects).size(), 1u);
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
