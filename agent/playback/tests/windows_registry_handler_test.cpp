/*
 * Feeds hand-built registry events to the handler and checks the messages that come out. The
 * payload builders lay out bytes in the manifest's field order, Deliver wraps them in an event
 * record and calls the handler directly, and Sent reads back what the recorder collected. A writer
 * process has to be cached before its events are delivered, because the handler drops an event
 * whose unique process id it can't find. The recorder keeps adding up within a test, so each count
 * covers everything delivered so far.
 */
#include "agent/playback/windows_registry_handler.h"

#include <gtest/gtest.h>

#include "agent/playback/tests/playback_fixture.h"
#include "agent/playback/tests/sensor_events.h"
#include "tool/system/file_io.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/messages/registry_messages.h"

namespace VELTA::Shell::Playback::testing {
namespace {

namespace M = VELTA::Messages;
constexpr std::uint64_t kWriterUpid = 0x7101;
constexpr std::uint32_t kWriterPid = 710;
const std::wstring kRunKey =
    L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Event 1010 as the sensor writes it: key, value, new and previous data, then
// its packed block (types, sizes, flags, caller) at the driver's offsets.
std::vector<std::uint8_t> SetValuePayload(std::uint32_t flags, std::uint64_t upid = kWriterUpid) {
  // Six four-byte fields, the eight-byte unique id and four more four-byte fields make 48 bytes.
  // The handler throws when the block's size differs from its record's, so a field added here must
  // be added there too. The two 8s are the byte lengths of the new and previous data below.
  SensorPayload packed;
  packed.u32(1).u32(8).u32(2).u32(8).u32(flags).u32(kWriterPid).u64(upid);
  packed.u32(7).u32(3).u32(1).u32(0);
  SensorPayload p;
  p.counted(kRunKey).counted(L"Updater");
  p.binary({'n', 0, 'e', 0, 'w', 0, 0, 0}).binary({'o', 0, 'l', 0, 'd', 0, 0, 0});
  p.bytes(packed.data());
  return p.data();
}

// Serves both events that begin with two strings: for 1011 they are the key and the value name,
// for 1014 the old key and the new key.
std::vector<std::uint8_t> KeyValuePayload(const std::wstring& key, const std::wstring& value,
                                          std::uint64_t upid = kWriterUpid) {
  SensorPayload p;
  p.counted(key).counted(value).u32(0x20).u32(kWriterPid).u64(upid).u32(5).u32(1);
  return p.data();
}

std::vector<std::uint8_t> CreateKeyPayload(const std::wstring& key) {
  SensorPayload p;
  // The handler doesn't read the fields between the key and the caller's part, but they must be
  // present: the payload is decoded in order, so leaving one out would shift the caller's ids.
  p.counted(key).u16(0).u32(0x1).binary({1, 0, 4, 0x80}).u32(0x20).u32(kWriterPid).u64(kWriterUpid);
  p.u32(5).u32(1);
  return p.data();
}

// Also used for ids 1009 and 1015, where the layout doesn't matter because the handler returns
// before decoding.
std::vector<std::uint8_t> DeleteKeyPayload(const std::wstring& key) {
  SensorPayload p;
  p.counted(key).u32(0x20).u32(kWriterPid).u64(kWriterUpid).u32(5).u32(1);
  return p.data();
}

class WindowsRegistryHandlerTest : public SensorEventTest {
 protected:
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload) {
    // TDH picks the layout by id and version, so 1010 has to go out as version 1 to match its
    // payload with the packed block. The event owns the bytes its record points to and must live
    // until OnEvent returns.
    SensorEvent event(id, id == 1010 ? 1 : 0, std::move(payload));
    handler_.OnEvent(event.record);
  }
  std::vector<std::shared_ptr<const M::WindowsRegistryOperation>> Sent() {
    return recorder_.Of<M::WindowsRegistryOperation>();
  }

  telemetry::broker::RecordingEventProcessor recorder_;
  // Holds a reference to the recorder, which is therefore declared first and destroyed last.
  WindowsRegistryHandler handler_{recorder_};
};

TEST_F(WindowsRegistryHandlerTest, ValueSetIsModifiedWithTheOldValueOrCreatedWithout) {
  const auto writer = CachedProcess(kWriterPid, kWriterUpid, L"C:\\Tools\\writer.exe");
  Deliver(1010, SetValuePayload(0));
  // Bit 0x4 marks the value as new; 0x1 has no influence on the result. The payload still carries
  // the old data, so the empty OldValue below shows that the handler leaves it out on purpose.
  Deliver(1010, SetValuePayload(0x4 | 0x1));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& modified = sent[0]->info();
  EXPECT_EQ(modified.Operation, M::kRegistryModified);
  EXPECT_EQ(modified.KeyPath, kRunKey);
  EXPECT_EQ(modified.ValueName, L"Updater");
  EXPECT_EQ(modified.NewValueType, 1u);
  EXPECT_EQ(modified.NewValue, (std::vector<std::uint8_t>{'n', 0, 'e', 0, 'w', 0, 0, 0}));
  EXPECT_EQ(modified.OldValueType, 2u);
  EXPECT_EQ(modified.OldValue, (std::vector<std::uint8_t>{'o', 0, 'l', 0, 'd', 0, 0, 0}));
  EXPECT_EQ(sent[0]->process(), writer);
  EXPECT_EQ(sent[0]->TimeStamp(), kEventTime - kFileTimeOf1970);

  const auto& created = sent[1]->info();
  EXPECT_EQ(created.Operation, M::kRegistryCreated);
  EXPECT_TRUE(created.OldValue.empty());
  EXPECT_EQ(created.OldValueType, 0u);
}

TEST_F(WindowsRegistryHandlerTest, KeyEventsAndValueDeletionsGiveTheirOperations) {
  CachedProcess(kWriterPid, kWriterUpid, L"C:\\Tools\\writer.exe");
  const std::wstring old_key = kRunKey + L"\\Old";
  const std::wstring new_key = kRunKey + L"\\New";
  Deliver(1011, KeyValuePayload(kRunKey, L"Gone"));
  Deliver(1012, CreateKeyPayload(new_key));
  Deliver(1013, DeleteKeyPayload(old_key));
  Deliver(1014, KeyValuePayload(old_key, new_key));
  // 1009 and 1015 lie just outside the handled range of 1010 to 1014, so six deliveries give four
  // messages.
  Deliver(1009, DeleteKeyPayload(old_key));
  Deliver(1015, DeleteKeyPayload(old_key));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  struct Expected {
    std::int32_t operation;
    std::wstring key, previous, value;
  };
  // In delivery order. A rename reports the new path as the key and the old one as the previous
  // key, the reverse of their order in the payload.
  const Expected expected[] = {{M::kRegistryDeleted, kRunKey, L"", L"Gone"},
                               {M::kRegistryCreated, new_key, L"", L""},
                               {M::kRegistryDeleted, old_key, L"", L""},
                               {M::kRegistryRenamed, new_key, old_key, L""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i]->info().Operation, expected[i].operation) << i;
    EXPECT_EQ(sent[i]->info().KeyPath, expected[i].key) << i;
    EXPECT_EQ(sent[i]->info().PrevKeyPath, expected[i].previous) << i;
    EXPECT_EQ(sent[i]->info().ValueName, expected[i].value) << i;
  }
}

TEST_F(WindowsRegistryHandlerTest, UnknownProcessAndMuiCacheNoiseAreSkipped) {
  // The cache is process-wide: this test's writer has an id of its own.
  constexpr std::uint64_t kServices = 0x7202;
  // Has to come before the process is cached below, or the event would no longer be from an
  // unknown caller.
  Deliver(1011, KeyValuePayload(kRunKey, L"Gone", kServices));  // no process yet
  EXPECT_TRUE(Sent().empty());

  CachedProcess(kWriterPid, kServices,
                winapi::expand_environment_text(L"%SystemRoot%\\system32\\services.exe"));
  const std::wstring mui =
      L"\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache\\12\\AB";
  Deliver(1011, KeyValuePayload(mui, L"LanguageList", kServices));
  EXPECT_TRUE(Sent().empty());
  // Same process and value name as the skipped event, only another key: this shows that the key
  // path takes part in the noise check.
  Deliver(1011, KeyValuePayload(kRunKey, L"LanguageList", kServices));
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
