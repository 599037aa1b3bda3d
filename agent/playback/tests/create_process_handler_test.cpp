// The replay's process handler over the service's own steps: what it keeps
// in the process-wide cache and in the replay's image cache, and what it
// sends for processes the recording never created.
#include "agent/playback/create_process_handler.h"

#include <gtest/gtest.h>

#include "agent/playback/tests/playback_fixture.h"
#include "agent/playback/tests/sensor_events.h"
#include "velta/handlers/tests/process_event_fixture.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::Shell::Playback::testing {
namespace {

namespace M = VELTA::Messages;
using BL::testing::CreateInput;

class PlaybackProcessHandlerTest : public SensorEventTest {
 protected:
  void SetUp() override {
    SensorEventTest::SetUp();
    cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\cache");
    handler_ = std::make_unique<CreateProcessHandler>(cache_, recorder_);
  }
  void TearDown() override {
    handler_.reset();
    SensorEventTest::TearDown();
  }
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload) {
    BL::testing::SensorEvent event(id, std::move(payload));
    handler_->OnEvent(event.record);
  }

  telemetry::broker::RecordingEventProcessor recorder_;
  std::unique_ptr<CreateProcessHandler> handler_;
};

TEST_F(PlaybackProcessHandlerTest, CreationFillsBothCachesAndAnExitOfAnUnknownProcessSendsNothing) {
  CreateInput creation;
  creation.name = L"C:\\Tools\\cached.exe";
  creation.parent = L"C:\\Tools\\parent.exe";
  creation.packed.ProcessFlags = 0x2;
  creation.packed.ProcessUniqueId = 0x9101;
  creation.packed.ParentProcessUniqueId = 0x9102;
  Deliver(1000, creation.Build());
  const auto created = recorder_.Of<M::ProcessCreation>();
  ASSERT_EQ(created.size(), 2u);  // the parent first
  EXPECT_EQ(created[0]->process()->unique_pid(), 0x9102u);
  EXPECT_EQ(created[1]->process()->unique_pid(), 0x9101u);
  const auto cached = system_audit::runtime_process_cache::instance().find_by_unique_pid(0x9101);
  ASSERT_NE(cached, nullptr);
  added_.push_back(0x9101);
  added_.push_back(0x9102);
  // The image record went into the replay's image cache.
  system_audit::image_info image;
  EXPECT_TRUE(cache_->get_image_info(cached->image_hash(), image));
  EXPECT_EQ(image.execution_count(), 1u);

  Deliver(1001, BL::testing::ExitPayload(77, 0x9199, 0, BL::testing::T + 0x50));
  EXPECT_TRUE(recorder_.Of<M::ProcessExit>().empty());
}

TEST_F(PlaybackProcessHandlerTest, TokenChangeOfAnUnknownProcessIsStillSent) {
  Deliver(1008, BL::testing::TokenPayload(78, 0x9201));
  EXPECT_EQ(recorder_.Of<M::ProcessTokenChanged>().size(), 1u);
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
