// Recorded sensor events for the replay's handlers: the sensor manifest
// installed in the test's host root (so TDH decodes the payloads), and
// payloads written in the manifest's field order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/playback/tests/playback_fixture.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"

namespace VELTA::Shell::Playback::testing {

inline const GUID kSensorProvider =
    *platform::ParseGuid(std::string_view("c19a3967-0ac9-43da-8d44-40583258013f"));
inline constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
inline constexpr std::uint64_t kEventTime = 0x01D0000000000100ull;

// Little-endian payload writer.
class SensorPayload {
 public:
  SensorPayload& u16(std::uint16_t v) { return raw(&v, 2); }
  SensorPayload& u32(std::uint32_t v) { return raw(&v, 4); }
  SensorPayload& u64(std::uint64_t v) { return raw(&v, 8); }
  SensorPayload& raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  SensorPayload& bytes(const std::vector<std::uint8_t>& v) { return raw(v.data(), v.size()); }
  // A UInt16 count of UTF-16 characters and the characters.
  SensorPayload& counted(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    u16(static_cast<std::uint16_t>(units.size()));
    for (char16_t c : units) u16(static_cast<std::uint16_t>(c));
    return *this;
  }
  // A UInt32 byte count and the bytes.
  SensorPayload& binary(const std::vector<std::uint8_t>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    return bytes(v);
  }
  std::vector<std::uint8_t> bytes_;
};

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
