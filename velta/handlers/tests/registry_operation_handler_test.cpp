// The registry operation handler fed with sensor payloads laid out as the
// sensor's manifest declares them, decoded by TDH, queued and handled on the
// thread pool, with a real process cache, a recording broker proxy, a fake
// driver and the manual clock.
#include <gtest/gtest.h>

#include <cwctype>

#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/registry_operation_handler.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/messages/registry_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
constexpr std::uint64_t kRegWriterUpid = 0x7101;
constexpr std::uint32_t kRegWriterPid = 710;
const std::wstring kRunKey =
    L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

struct SetValueInput {
  std::wstring key = kRunKey;
  std::wstring value = L"Updater";
  std::vector<std::uint8_t> data = {'n', 0, 'e', 0, 'w', 0, 0, 0};
  std::vector<std::uint8_t> previous = {'o', 0, 'l', 0, 'd', 0, 0, 0};
  std::uint32_t flags = 0;
  std::uint32_t type = 1;
  std::uint32_t previous_type = 2;
  std::uint32_t pid = kRegWriterPid;
  std::uint64_t upid = kRegWriterUpid;

  std::vector<std::uint8_t> Build() const {
    // Written field by field at the driver's offsets, not through our struct.
    Payload packed;
    packed.u32(type).u32(static_cast<std::uint32_t>(data.size()));
    packed.u32(previous_type).u32(static_cast<std::uint32_t>(previous.size()));
    packed.u32(flags).u32(pid).u64(upid);
    packed.u32(7).u32(3).u32(1).u32(0);  // times, payload, padding
    EXPECT_EQ(packed.data().size(), 48u);
    Payload p;
    p.counted(key).counted(value).binary(data).binary(previous).bytes(packed.data());
    return p.data();
  }
};

std::vector<std::uint8_t> DeleteValuePayload(const std::wstring& key, const std::wstring& value,
                                             std::uint64_t upid = kRegWriterUpid) {
  Payload p;
  p.counted(key).counted(value).u32(0x20).u32(kRegWriterPid).u64(upid).u32(5).u32(1);
  return p.data();
}

std::vector<std::uint8_t> CreateKeyPayload(const std::wstring& key,
                                           std::uint64_t upid = kRegWriterUpid) {
  Payload p;
  p.counted(key).u16(0).u32(0x1).binary({1, 0, 4, 0x80}).u32(0x20).u32(kRegWriterPid).u64(upid);
  p.u32(5).u32(1);
  return p.data();
}

std::vector<std::uint8_t> DeleteKeyPayload(const std::wstring& key,
                                           std::uint64_t upid = kRegWriterUpid) {
  Payload p;
  p.counted(key).u32(0x20).u32(kRegWriterPid).u64(upid).u32(5).u32(1);
  return p.data();
}

std::vector<std::uint8_t> RenameKeyPayload(const std::wstring& old_key, const std::wstring& new_key,
                                           std::uint64_t upid = kRegWriterUpid) {
  Payload p;
  p.counted(old_key).counted(new_key).u32(0x20).u32(kRegWriterPid).u64(upid).u32(5).u32(1);
  return p.data();
}

class RegistryOperationHandlerTest : public QueuedHandlerTest<WindowsRegistryOperationHandler3> {
 protected:
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload,
               std::uint64_t time = T + 0x100) {
    SensorEvent event(id, std::move(payload), time);
    event.record.EventHeader.EventDescriptor.Version = id == 1010 ? 1 : 0;
    Handler().OnEvent(event.record);
  }
  std::shared_ptr<system_audit::runtime_process_info> Writer(
      const std::wstring& path = L"C:\\Tools\\writer.exe", std::uint64_t upid = kRegWriterUpid) {
    return CachedProcess(kRegWriterPid, upid, path, 600);
  }
  std::vector<std::shared_ptr<const msg::WindowsRegistryOperation>> Sent() {
    return SentOf<msg::WindowsRegistryOperation>();
  }
};

TEST_F(RegistryOperationHandlerTest, ValueSetIsModifiedWithBothValuesOrCreatedWithoutTheOldOne) {
  auto writer = Writer();
  SetValueInput modified;
  SetValueInput created;
  created.flags = WindowsRegistryOperationHandler3::kNewValueFlag | 0x1;
  Deliver(1010, modified.Build());
  Deliver(1010, created.Build());
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);

  const auto& m = sent[0]->info();
  EXPECT_EQ(m.Operation, msg::kRegistryModified);
  EXPECT_EQ(m.KeyPath, kRunKey);
  EXPECT_TRUE(m.PrevKeyPath.empty());
  EXPECT_FALSE(m.HasPrevKeyPath);
  EXPECT_EQ(m.ValueName, L"Updater");
  EXPECT_EQ(m.NewValueType, 1u);
  EXPECT_EQ(m.NewValue, modified.data);
  EXPECT_EQ(m.OldValueType, 2u);
  EXPECT_EQ(m.OldValue, modified.previous);
  EXPECT_EQ(sent[0]->process(), writer);
  EXPECT_EQ(sent[0]->TimeStamp(), T + 0x100 - kEpoch);

  // The driver captured previous data, yet a new value carries none.
  const auto& c = sent[1]->info();
  EXPECT_EQ(c.Operation, msg::kRegistryCreated);
  EXPECT_EQ(c.NewValue, created.data);
  EXPECT_TRUE(c.OldValue.empty());
  EXPECT_EQ(c.OldValueType, 0u);
}

TEST_F(RegistryOperationHandlerTest, KeyEventsAndValueDeletionsGiveTheirOperations) {
  Writer();
  const std::wstring old_key = kRunKey + L"\\Old";
  const std::wstring new_key = kRunKey + L"\\New";
  Deliver(1011, DeleteValuePayload(kRunKey, L"Gone"));
  Deliver(1012, CreateKeyPayload(new_key));
  Deliver(1013, DeleteKeyPayload(old_key));
  Deliver(1014, RenameKeyPayload(old_key, new_key));
  // Ids around the range are not the handler's: not even counted.
  Deliver(1009, DeleteKeyPayload(old_key));
  Deliver(1015, DeleteKeyPayload(old_key));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Received(), 4u);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  const struct {
    std::int32_t operation;
    std::wstring key, previous, value;
  } expected[] = {
      {msg::kRegistryDeleted, kRunKey, L"", L"Gone"},
      {msg::kRegistryCreated, new_key, L"", L""},
      {msg::kRegistryDeleted, old_key, L"", L""},
      {msg::kRegistryRenamed, new_key, old_key, L""},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& info = sent[i]->info();
    EXPECT_EQ(info.Operation, expected[i].operation);
    EXPECT_EQ(info.KeyPath, expected[i].key);
    EXPECT_EQ(info.PrevKeyPath, expected[i].previous);
    EXPECT_EQ(info.HasPrevKeyPath, expected[i].operation == msg::kRegistryRenamed);
    EXPECT_EQ(info.ValueName, expected[i].value);
    EXPECT_EQ(info.NewValueType, 0u);
    EXPECT_TRUE(info.NewValue.empty());
    EXPECT_TRUE(info.OldValue.empty());
  }
}

TEST_F(RegistryOperationHandlerTest, TheHundredAndFirstEventInOneSecondExcludesTheProcess) {
  Writer();
  for (int i = 0; i < 100; ++i) Deliver(1013, DeleteKeyPayload(kRunKey + L"\\K"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sent().size(), 100u);
  EXPECT_EQ(context_.sensor.Flags(kRegWriterPid), 0u);

  context_.sensor.flags[kRegWriterPid] = 0x3;
  Deliver(1013, DeleteKeyPayload(kRunKey + L"\\K"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sent().size(), 100u);
  EXPECT_EQ(Handler().Statistics().Dropped(), 1u);
  EXPECT_EQ(context_.sensor.Flags(kRegWriterPid), 0x1F000003u);
  EXPECT_EQ(Log().Count("WindowsRegistryOperationHandler3::NeedToSkip: speed=101 evts/sec, "
                        "excluded pid=710, path=C:\\Tools\\writer.exe, result=true"),
            1u);
}

TEST_F(RegistryOperationHandlerTest, TheRateIsTakenOverWholeSecondsSinceTheFirstEvent) {
  Writer();
  Deliver(1012, CreateKeyPayload(kRunKey + L"\\K"));
  clock_->Advance(std::chrono::seconds(10));
  for (int i = 1; i < 1000; ++i) Deliver(1012, CreateKeyPayload(kRunKey + L"\\K"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sent().size(), 1000u);  // rate 100
  // Whole events per whole second: 1009 / 10 is still 100.
  for (int i = 0; i < 9; ++i) Deliver(1012, CreateKeyPayload(kRunKey + L"\\K"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sent().size(), 1009u);
  EXPECT_EQ(context_.sensor.Flags(kRegWriterPid), 0u);
  Deliver(1012, CreateKeyPayload(kRunKey + L"\\K"));  // 1010 events: rate 101
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Sent().size(), 1009u);
  EXPECT_EQ(context_.sensor.Flags(kRegWriterPid), 0x1F000000u);
}

TEST_F(RegistryOperationHandlerTest, OnlyServicesWritingTheMuiCacheLanguageListIsNoise) {
  const std::wstring services = detail::ExpandEnvironment(L"%SystemRoot%\\system32\\services.exe");
  std::wstring upper_services = services;
  for (auto& ch : upper_services) ch = static_cast<wchar_t>(std::towupper(ch));
  const std::wstring mui =
      L"\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache";
  const struct {
    std::wstring image, key, value;
    bool noise;
  } cases[] = {
      {services, mui + L"\\1a\\52C64B7E", L"LanguageList", true},
      {services, mui + L"\\1a\\52C64B7E\\deeper", L"languagelist", true},
      {upper_services, mui + L"\\1A\\52c64b7e", L"LANGUAGELIST", true},
      {services, mui + L"\\1a", L"LanguageList", false},
      {services, mui + L"\\1a\\52C64B7E", L"LanguageList2", false},
      {L"C:\\Tools\\writer.exe", mui + L"\\1a\\52C64B7E", L"LanguageList", false},
      {services, L"\\REGISTRY\\USER\\S-1-5-18\\Software\\Classes\\Local Settings\\MuiCache\\1\\2",
       L"LanguageList", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.image + L" " + c.key + L" " + c.value));
    EXPECT_EQ(WindowsRegistryOperationHandler3::IsNoise(c.image, c.key, c.value), c.noise);
  }

  // Through the handler: the noise is dropped with its line, another value passes.
  Writer(services);
  SetValueInput noise;
  noise.key = mui + L"\\1a\\52C64B7E";
  noise.value = L"LanguageList";
  Deliver(1010, noise.Build());
  SetValueInput other = noise;
  other.value = L"Other";
  Deliver(1010, other.Build());
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->info().ValueName, L"Other");
  EXPECT_EQ(
      Log().Count("WindowsRegistryOperationNotify(1010) has been skipped: PID=710, image=" +
                  platform::WideToUtf8(services) + ", key=" + platform::WideToUtf8(noise.key)),
      1u);
}

TEST_F(RegistryOperationHandlerTest, AProcessUnknownAtQueueAndHandlingTimeGivesTwoLinesAndNothing) {
  Deliver(1013, DeleteKeyPayload(kRunKey, 0x9999));
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Log().Count("WindowsRegistryOperationHandler3::NeedToSkip: notification skipped "
                        "pid=710, upid=39321 not found:\r\nKeyPath: " +
                        platform::WideToUtf8(kRunKey)),
            1u);
  EXPECT_EQ(Log().Count("WindowsRegistryOperationHandler3: notification skipped pid=710, "
                        "upid=39321 not found:\r\nKeyPath: " +
                        platform::WideToUtf8(kRunKey)),
            1u);
}

TEST_F(RegistryOperationHandlerTest, APackedBlockOfAnotherSizeIsRefused) {
  Writer();
  // The older 44-byte block: the same fields, no padding.
  SetValueInput input;
  auto payload = input.Build();
  payload.resize(payload.size() - 4);
  Deliver(1010, std::move(payload));
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Sent().empty());
  EXPECT_GE(Log().Count("WindowsRegistryOperationHandler3 failed: "), 1u);
}

TEST_F(RegistryOperationHandlerTest, ABuiltEventIsLoggedLineByLine) {
  Writer();
  SetValueInput input;
  input.flags = 0x11;
  Deliver(1010, input.Build());
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Log().Count("WindowsRegistryOperationNotify(1010):\r\nChangeTime   : "), 1u);
  EXPECT_EQ(Log().Count("\r\nKeyPath      : " + platform::WideToUtf8(kRunKey) +
                        "\r\nPrevKeyPath  : \r\nValueName    : Updater\r\n"
                        "NewValueType : REG_SZ(1)\r\nNewValue     : "),
            1u);
  EXPECT_EQ(Log().Count(", size: 8, type: 1\r\nOldValue     : "), 1u);
  EXPECT_EQ(Log().Count("\r\nOldValueType : REG_EXPAND_SZ(2)\r\nPID          : 710\r\n"
                        "UPID         : 28929\r\nFlags        : 0x11\r\n"
                        "ProcessName  : C:\\Tools\\writer.exe"),
            1u);
}

TEST(RegistryValueTypeNames, NumbersBeyondTheListAreNone) {
  const struct {
    std::uint32_t type;
    const char* name;
  } cases[] = {{0, "REG_NONE"},
               {1, "REG_SZ"},
               {4, "REG_DWORD"},
               {7, "REG_MULTI_SZ"},
               {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
               {11, "REG_QWORD"},
               {12, "REG_NONE"},
               {0xFFFFFFFF, "REG_NONE"}};
  for (const auto& c : cases) EXPECT_STREQ(msg::RegistryValueTypeName(c.type), c.name);
}

}  // namespace
}  // namespace VELTA::BL::testing
