/*
 * Drives the image load handler with synthetic sensor events and reads back the messages it hands
 * to a recording processor. A load whose process is in the runtime process cache is sent at once;
 * otherwise it is parked until the process turns up, by a timer or a direct call of
 * ResolveParked(), or until it grows too old. A manual clock replaces the process clock, so ages
 * change only when a test advances it. The hash byte given to LoadPayload() tells the images of a
 * test apart.
 */
#include "agent/playback/image_load_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/playback/tests/playback_fixture.h"
#include "agent/playback/tests/sensor_events.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::Shell::Playback::testing {
namespace {

namespace M = VELTA::Messages;

// Event 1002: the version strings, then the sensor's packed block.
std::vector<std::uint8_t> LoadPayload(const std::wstring& native_name, std::uint64_t upid,
                                      std::uint64_t image_flags = 0, std::uint8_t hash = 0x60) {
  // Value initialisation zeroes the block, so fields not set below reach the handler as 0.
  BL::Kernel::LoadImagePackedData packed{};
  // Caller and target are the same process here: it loads the image into itself.
  packed.CallerProcessId = 800;
  packed.TargetProcessId = 800;
  packed.CallerProcessUniqueId = upid;
  packed.TargetProcessUniqueId = upid;
  std::memset(packed.MD5Hash, hash, 16);
  std::memset(packed.SHA256Hash, hash, 32);
  packed.FileSize = 5000;
  packed.ImageFlags = image_flags;
  packed.Characteristics = 0x0102;  // an executable image, not a DLL by its header
  packed.Subsystem = 2;
  // The seven counted strings have to come before the packed block, in this order, because the
  // payload carries no field names.
  SensorPayload p;
  p.counted(native_name).counted(L"Lumetrica").counted(L"Helper").counted(L"1.0.0.1");
  p.counted(L"helper").counted(L"Helper Product").counted(L"1.0");
  p.raw(&packed, sizeof(packed));
  return p.data();
}

class ImageLoadHandlerTest : public SensorEventTest {
 protected:
  // The clock is put in place before the handler is made, because the handler's timer runs on it.
  // Its start is 1700000000 seconds after 1970, in ticks of 100 ns.
  void SetUp() override {
    SensorEventTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::kFileTimeUnixEpoch +
                                                     1700000000ull * 10000000ull);
    platform::SetClock(clock_);
    cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\cache");
    handler_ = std::make_unique<ImageLoadHandler>(nullptr, cache_, recorder_);
  }
  // The handler goes first, while the clock its timer uses is still installed.
  void TearDown() override {
    handler_.reset();
    platform::SetClock(nullptr);
    SensorEventTest::TearDown();
  }
  // The event lives only for this call, so whatever the handler parks must not depend on the
  // record afterwards.
  void Deliver(std::vector<std::uint8_t> payload, std::uint64_t time = kEventTime) {
    SensorEvent event(1002, 1, std::move(payload), time);
    handler_->OnEvent(event.record);
  }
  std::vector<std::shared_ptr<const M::LoadedImage>> Sent() {
    return recorder_.Of<M::LoadedImage>();
  }

  std::shared_ptr<platform::ManualClock> clock_;
  telemetry::broker::RecordingEventProcessor recorder_;
  // Declared after recorder_, so it is also destroyed before the recorder it sends to.
  std::unique_ptr<ImageLoadHandler> handler_;
};

// The three payloads have the same header characteristics, so the different flags under mask
// 0x3000 come from elsewhere: the .dll name gives 0x2000, the .exe name gives 0, and image flag
// 0x1 on the .sys gives 0x1000.
TEST_F(ImageLoadHandlerTest, ImageTypeFlagsFollowTheExtensionAndTheDriverBit) {
  CachedProcess(800, 0x8101, L"C:\\App\\tool.exe");
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\helper.dll", 0x8101, 0, 0x61));
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\helper.exe", 0x8101, 0, 0x62));
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\driver.sys", 0x8101, 0x1, 0x63));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]->image().pe_type() & 0x3000u, 0x2000u);
  EXPECT_EQ(sent[1]->image().pe_type() & 0x3000u, 0u);
  EXPECT_EQ(sent[2]->image().pe_type() & 0x3000u, 0x1000u);
  // Only the tail of the path is compared, since the \SystemRoot prefix may be resolved to another
  // form.
  EXPECT_NE(sent[0]->image().file_path().find(L"\\System32\\helper.dll"), std::wstring::npos);
  // Sent times count from 1970, while the event header carries a FILETIME.
  EXPECT_EQ(sent[0]->TimeStamp(), kEventTime - kFileTimeOf1970);
}

TEST_F(ImageLoadHandlerTest, SecondLoadOfAnImageCountsAsASecondExecution) {
  CachedProcess(800, 0x8102, L"C:\\App\\tool.exe");
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\again.dll", 0x8102, 0, 0x71));
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\again.dll", 0x8102, 0, 0x71));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Both counts are read after the second load, so the first message must have kept its own 1 and
  // not follow a shared counter up to 2.
  EXPECT_EQ(sent[0]->image().execution_count(), 1u);
  EXPECT_EQ(sent[1]->image().execution_count(), 2u);
}

TEST_F(ImageLoadHandlerTest, LoadOfAProcessCreatedLaterIsSentByTheTimer) {
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\early.dll", 0x8103, 0, 0x72), kEventTime + 5);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(handler_->ParkedCount(), 1u);
  const auto loader = CachedProcess(800, 0x8103, L"C:\\App\\late.exe");
  // The timer runs on the process clock: let it move on while waiting.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    // Each poll moves the clock by 50 ms; with a clock that stands still the timer would never
    // come due.
    clock_->Advance(std::chrono::milliseconds(50));
    return !Sent().empty();
  }));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The pointers are compared: the message must refer to the very object added to the cache after
  // the load.
  EXPECT_EQ(sent[0]->process(), loader);
  // The load keeps its own event time, 5 ticks past kEventTime, and not the time at which it was
  // finally sent.
  EXPECT_EQ(sent[0]->TimeStamp(), kEventTime + 5 - kFileTimeOf1970);
  EXPECT_EQ(handler_->ParkedCount(), 0u);
}

// Walks the age limit with the manual clock: a load aged 0 s stays, at exactly 10 s it still
// stays, and at 11 s it is dropped without a message.
TEST_F(ImageLoadHandlerTest, LoadOfAProcessNeverSeenIsDroppedAfterTenSeconds) {
  Deliver(LoadPayload(L"\\SystemRoot\\System32\\orphan.dll", 0x8104, 0, 0x73));
  handler_->ResolveParked();
  EXPECT_EQ(handler_->ParkedCount(), 1u);
  clock_->Advance(std::chrono::seconds(10));
  handler_->ResolveParked();
  EXPECT_EQ(handler_->ParkedCount(), 1u);  // not more than 10 s yet
  clock_->Advance(std::chrono::seconds(1));
  handler_->ResolveParked();
  EXPECT_EQ(handler_->ParkedCount(), 0u);
  EXPECT_TRUE(Sent().empty());
}

// Loads into processes the recording never starts park only up to the cap.
TEST_F(ImageLoadHandlerTest, ParkedLoadsStopAtTheCap) {
  static_assert(ImageLoadHandler::kMaxParked == 100000);
  // A handler of a small cap: the replay's is the one above.
  handler_ = std::make_unique<ImageLoadHandler>(nullptr, cache_, recorder_, 5);
  const auto payload = LoadPayload(L"\\SystemRoot\\System32\\orphan.dll", 0x8104, 0, 0x73);
  // Eight identical loads meet a cap of 5: five are parked one by one, with no merging of
  // duplicates, and three are turned away.
  for (int i = 0; i < 8; ++i) Deliver(payload);
  EXPECT_EQ(handler_->ParkedCount(), 5u);
  // Once the parked loads have aged out, their places are free again and a new load is accepted.
  clock_->Advance(std::chrono::seconds(11));
  handler_->ResolveParked();
  EXPECT_EQ(handler_->ParkedCount(), 0u);
  Deliver(payload);
  EXPECT_EQ(handler_->ParkedCount(), 1u);
}

TEST_F(ImageLoadHandlerTest, OwnProcessEventsAndOtherIdsAreIgnored) {
  // The process is cached, so a load that got past the checks would be sent at once and show up in
  // the recorder.
  CachedProcess(800, 0x8105, L"C:\\App\\tool.exe");
  SensorEvent own(1002, 1, LoadPayload(L"\\SystemRoot\\System32\\own.dll", 0x8105));
  // This load differs from a normal one only in the header's process id, which is set to that of
  // the test itself.
  own.record.EventHeader.ProcessId = platform::GetCurrentProcessId();
  handler_->OnEvent(own.record);
  SensorEvent other(1003, 1, LoadPayload(L"\\SystemRoot\\System32\\own.dll", 0x8105));
  handler_->OnEvent(other.record);
  EXPECT_EQ(recorder_.Count(), 0u);
  EXPECT_EQ(handler_->ParkedCount(), 0u);
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
