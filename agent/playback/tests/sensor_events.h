// Recorded sensor events for the replay's handlers: the sensor manifest
// installed in the test's host root (so TDH decodes the payloads), and
// payloads written in the manifest's field order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/playback/tests/playback_fixture.h"
#include "velta/handlers/tests/process_event_fixture.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"

namespace VELTA::Shell::Playback::testing {

using BL::testing::kSensorProvider;
inline constexpr std::uint64_t kFileTimeOf1970 = BL::testing::kEpoch;
inline constexpr std::uint64_t kEventTime = 0x01D0000000000100ull;

// Little-endian payloads in the manifest's field order.
using SensorPayload = BL::testing::Payload;

struct SensorEvent {
  SensorEvent(std::uint16_t id, std::uint8_t version, std::vector<std::uint8_t> payload,
              std::uint64_t time = kEventTime)
      : data(std::move(payload)) {
    record.EventHeader.ProviderId = kSensorProvider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.EventDescriptor.Version = version;
    record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    record.EventHeader.TimeStamp = static_cast<LONGLONG>(time);
    record.UserData = data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
  }
  SensorEvent(const SensorEvent&) = delete;
  std::vector<std::uint8_t> data;
  EVENT_RECORD record{};
};

// The replay's environment with the sensor manifest installed and the
// decoder's and provider list's process-wide instances fresh for each test.
class SensorEventTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    ASSERT_EQ(platform::etw::InstallManifest(SENSOR_MANIFEST), 0u);
  }
  void TearDown() override {
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    PlaybackTest::TearDown();
  }
};

}  // namespace VELTA::Shell::Playback::testing
