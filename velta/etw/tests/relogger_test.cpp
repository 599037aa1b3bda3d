// The kernel logger's recording: the switches, the file name, the payloads of
// the injected events against bytes written from their field lists, and a
// real session relogged to a file that replays the injected events in order.
#include "velta/etw/relogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/etw/test_control.h"
#include "platform/base/process_info.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/bl_log.h"
#include "tool/system_audit/convertor.h"
#include "velta/etw/tests/injected_events.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::BL {
namespace {

using etw::testing::Payload;
namespace reg = platform::registry;

constexpr wchar_t kRelogEnvironment[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
const std::wstring kRelogSession = L"Relogged Kernel Session";

// 2022-02-18T12:54:22.0375Z in 100-ns units since 1970, plus 1234567 ticks.
constexpr std::uint64_t kTime = 16451888620375000ull + 1234567ull;
// 1234567 ticks are 0.1234567 s, so 22.0375 s becomes 22.1609567 s. The text has nine decimals,
// two more than a tick can fill, hence the trailing zeros.
const std::u16string kTimeText = u"2022-02-18T12:54:22.160956700Z";

// Collects log lines for as long as it lives. Create it before the code whose lines are to be
// counted: lines logged earlier are not seen. The destructor removes the sink, which refers to
// this object.
class ReloggerLog {
 public:
  ReloggerLog() {
    SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, text);
    });
  }
  ~ReloggerLog() { SetLogSink(nullptr); }
  std::size_t Count(int level, const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Adds one per line of that level containing the part, however often it occurs there. A
    // partial match lets a test leave out the variable end of a message.
    for (const auto& [l, text] : lines_) n += (l == level && text.find(part) != std::string::npos);
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Takes raw bytes, size and type so that a test can also store a value of the wrong width. Returns
// void because ASSERT_EQ returns from the function it stands in, which also means that a failure
// here does not end the calling test.
void SetEnvironment(const wchar_t* name, const void* data, DWORD size, DWORD type) {
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRelogEnvironment, 0, reg::KEY_ALL_ACCESS,
                                &key, nullptr),
            ERROR_SUCCESS);
  reg::RegSetValueEx(key, name, type, static_cast<const BYTE*>(data), size);
  reg::RegCloseKey(key);
}
// Writes the two values that decide about relogging. Call it before constructing the relogger or
// kernel logger, which read them at construction.
void SetRelogging(DWORD enable, const std::wstring& folder) {
  SetEnvironment(L"EnableRelogging", &enable, sizeof(enable), reg::REG_DWORD);
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRelogEnvironment, 0, reg::KEY_ALL_ACCESS,
                                &key, nullptr),
            ERROR_SUCCESS);
  reg::SetStringValue(key, L"ReloggingPath", folder);
  reg::RegCloseKey(key);
}

// Just the unique pid varies, because it is the part of a process that the expected payloads
// contain; the 4242 appears in none of them.
std::shared_ptr<system_audit::runtime_process_info> Process(std::uint64_t unique_pid) {
  return std::make_shared<system_audit::runtime_process_info>(
      4242, unique_pid, L"C:\\Windows\\System32\\cmd.exe", L"S-1-5-18",
      std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, L"cmd", 0, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0x3e7, 2, 0, 4, 0x10, L"C:\\Windows\\explorer.exe",
      L"explorer.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{},
      L"C:\\");
}

// Uses the fixed kTime, so that the payload and the record's timestamp can be compared with
// constants.
std::shared_ptr<Messages::AccountLogon> Logon() {
  Messages::AccountLogon::Data data;
  data.TargetLogonId = 0x1122334455667788ull;
  data.SessionId = 3;
  data.TargetDomainName = L"CORP";
  data.TargetUserName = L"alice";
  data.Administrator = true;
  data.LogonType = 10;
  return std::make_shared<Messages::AccountLogon>(kTime, nullptr, data);
}

// Written out by hand rather than through the code under test, so a changed order or width shows
// up. Domain and user become one string, CORP\alice, and the Administrator flag takes four bytes.
std::vector<std::uint8_t> LogonBytes() {
  return Payload()
      .wide(kTimeText)
      .u64(0x1122334455667788ull)
      .u32(3)
      .wide(u"CORP\\alice")
      .u32(1)
      .u32(10)
      .data();
}

// This message is given no time, so its timestamp differs from run to run. Tests must keep the
// object and take the time from it.
std::shared_ptr<Messages::ConsoleKeyboardInput> Input() {
  Messages::ConsoleKeyboardInputInfo info;
  info.text = L"whoami";
  auto input = std::make_shared<Messages::ConsoleKeyboardInput>(Process(0x50), Process(0x40),
                                                                nullptr, 2, info);
  return input;
}

// Gives nearly every field its own value, so that two swapped fields change the bytes.
// ChangeBytes() holds the same values as they are encoded: edit both together.
std::shared_ptr<Messages::FileChanged> Change() {
  system_audit::image_info image;
  image.set_file_path(L"C:\\x.dll");
  image.set_image_hash({0xAB, 0xCD});
  image.set_pe_type(2);
  image.set_file_size(4096);
  image.set_file_attributes(0x20);
  image.set_creation_time(std::uint64_t{0x01D8000000000001});
  image.set_last_write_time(std::uint64_t{0x01D8000000000002});
  image.set_product_name(L"Prod");
  image.set_file_version(0x0002000400010000ull);
  image.set_vendor_name(L"Vendor");
  image.set_file_description(L"Desc");
  image.set_product_version_string(L"9.9");
  image.set_image_hash_sha256(std::vector<std::uint8_t>(32, 0x11));
  image.set_sigflags(0x8);
  image.set_signature_time(std::uint64_t{77});
  image.set_certificate_chains(L"chain");
  image.set_zone_id(3);
  image.set_original_file_name(L"orig.dll");
  return std::make_shared<Messages::FileChanged>(kTime, 3, 0, 0, Process(0x99), image,
                                                 L"C:\\old.dll", std::vector<std::uint8_t>{0x01});
}

// Hashes are written as lower-case hexadecimal text: AB CD gives "abcd", and 32 bytes of 0x11 give
// 64 digits of 1. The 32 zeros come from no value set in Change(), so an unset field still takes
// its place in the payload. The event's own time is ISO text, while the file's two times stay raw
// 64-bit numbers. The description is written twice, the second time after the old path.
std::vector<std::uint8_t> ChangeBytes() {
  return Payload()
      .wide(kTimeText)
      .u64(0x99)
      .wide(u"abcd")
      .u32(3)
      .wide(u"01")
      .u32(0)
      .u32(2)
      .wide(u"C:\\x.dll")
      .u64(4096)
      .u32(0x20)
      .u64(0x01D8000000000001)
      .u64(0x01D8000000000002)
      .wide(u"Prod")
      .wide(u"2.4.1.0")
      .wide(u"Vendor")
      .wide(u"Desc")
      .wide(u"9.9")
      .wide(std::u16string(32, u'0'))
      .wide(std::u16string(64, u'1'))
      .u32(0x8)
      .u64(77)
      .wide(u"chain")
      .u32(3)
      .wide(u"orig.dll")
      .wide(u"C:\\old.dll")
      .wide(u"Desc")
      .data();
}

TEST(ReloggerPayloadTest, PayloadsFollowTheFieldLists) {
  EXPECT_EQ(ReloggerPayload(*Logon()), LogonBytes());
  EXPECT_EQ(ReloggerPayload(*Change()), ChangeBytes());

  const auto input = Input();
  // The expected time has to come from the message itself. Copying character by character is
  // enough, since ISO time text is plain ASCII.
  const std::u16string time = [&] {
    std::u16string out;
    for (wchar_t c : system_audit::convertor::time_to_iso_wstring(input->TimeStamp()))
      out += static_cast<char16_t>(c);
    return out;
  }();
  EXPECT_EQ(ReloggerPayload(*input), Payload()
                                         .wide(time)
                                         .u64(0x50)
                                         .u64(0x40)
                                         .u64(~std::uint64_t{0})  // no grandparent
                                         .u32(2)
                                         .wide(u"whoami")
                                         .data());
  // The strings differ in length and content, so writing them in the wrong order would be noticed.
  EXPECT_EQ(ReloggerEventLogPayload(kTime, 7, L"a", L"bc"),
            Payload().wide(kTimeText).u32(7).wide(u"a").wide(u"bc").data());
}

// The time in the name uses dashes, as a colon is not allowed in a Windows file name. The
// milliseconds are padded to four digits, so 375 becomes 0375. A backslash is added if the folder
// ends in neither kind of slash; a folder written with forward slashes keeps them.
TEST(ReloggerPayloadTest, OutputFileNameFromTheStartTime) {
  SYSTEMTIME utc;
  utc.wYear = 2022;
  utc.wMonth = 2;
  utc.wDay = 18;
  utc.wHour = 12;
  utc.wMinute = 54;
  utc.wSecond = 22;
  utc.wMilliseconds = 375;
  EXPECT_EQ(EtwRelogger::OutputPath(L"D:\\logs", utc),
            L"D:\\logs\\events-2022-02-18T12-54-22.0375Z.etl");
  EXPECT_EQ(EtwRelogger::OutputPath(L"D:\\logs\\", utc),
            L"D:\\logs\\events-2022-02-18T12-54-22.0375Z.etl");
  EXPECT_EQ(EtwRelogger::OutputPath(L"D:/logs/", utc),
            L"D:/logs/events-2022-02-18T12-54-22.0375Z.etl");
}

using testing::InjectedEvent;
using testing::ReadInjected;

class ReloggerTest : public etw::testing::EtwLayerTest {};

TEST_F(ReloggerTest, SwitchesDecideAtConstruction) {
  struct Case {
    const char* what;
    bool write;
    DWORD enable;
    std::wstring folder;
    bool enabled;
  };
  // Relogging needs both the switch and a folder; a missing key counts as off.
  const Case cases[] = {
      {"no key", false, 0, L"", false},
      {"on with a folder", true, 1, L"C:\\relog", true},
      {"on without a folder", true, 1, L"", false},
      {"off with a folder", true, 0, L"C:\\relog", false},
  };
  for (const Case& c : cases) {
    // Removes what the previous case wrote, so that "no key" really has none and no old folder
    // carries over.
    reg::RegDeleteTree(HKEY_LOCAL_MACHINE, kRelogEnvironment);
    if (c.write) SetRelogging(c.enable, c.folder);
    EtwRelogger relogger(kRelogSession);
    EXPECT_EQ(relogger.is_relogging_enabled(), c.enabled) << c.what;
  }
  // A number of more than four bytes is refused: relogging stays off.
  reg::RegDeleteTree(HKEY_LOCAL_MACHINE, kRelogEnvironment);
  SetRelogging(1, L"C:\\relog");
  const std::uint64_t wide = 1;
  // Replaces the four-byte number with an eight-byte one of the same value. The folder is still
  // set, so the width alone turns relogging off.
  SetEnvironment(L"EnableRelogging", &wide, sizeof(wide), reg::REG_QWORD);
  // Created before the relogger, because the error is logged during construction.
  ReloggerLog log;
  EtwRelogger relogger(kRelogSession);
  EXPECT_FALSE(relogger.is_relogging_enabled());
  EXPECT_EQ(log.Count(500, "Unable to read EnableRelogging parameter: "), 1u);
  // With relogging off the message is dropped at once and not queued, unlike one offered to an
  // enabled relogger before its start.
  relogger.inject(Logon());
  EXPECT_EQ(log.Count(400, "Relogger was not initialized: message not injected msg="
                           "VELTA::Messages::AccountLogon"),
            1u);
}

TEST_F(ReloggerTest, TheDelayedQueueIsBoundedDroppingTheOldest) {
  SetRelogging(1, L"C:\\relog");
  EtwRelogger relogger(kRelogSession);
  ReloggerLog log;
  // The relogger is never started, so nothing drains the queue. The last three messages find it
  // full: each logs a warning and the count stays at the limit.
  for (std::size_t i = 0; i < EtwRelogger::kDelayedQueueLimit + 3; ++i) relogger.inject(Logon());
  EXPECT_EQ(relogger.delayed_count(), EtwRelogger::kDelayedQueueLimit);
  EXPECT_EQ(log.Count(300, "Relogger delayed queue is full"), 3u);
}

TEST_F(ReloggerTest, TheKernelSessionIsRecordedWithTheInjectedEventsQueuedOnesFirst) {
  SetRelogging(1, L"C:\\relog\\out");
  ReloggerLog log;
  EtwKernelLogger logger(kRelogSession, (host_root() / "none").wstring() + L"/");
  ASSERT_TRUE(logger.is_relogging_enabled());
  // Offered before the start: they wait and come first.
  logger.inject(Change());
  logger.inject(Logon());
  EXPECT_EQ(log.Count(400, "Relogger was not initialized: message was added to delayed queue: "
                           "msg=VELTA::Messages::FileChanged"),
            1u);
  logger.Start();
  ASSERT_TRUE(logger.is_running());
  EXPECT_EQ(log.Count(400, "Relogger has been started successfully"), 1u);
  // Kept in a variable because its payload, which contains its own time, is built again for the
  // comparison below.
  const auto input = Input();
  logger.inject(input);
  logger.inject(std::make_shared<Messages::AccountLogon>(Messages::AccountLogon::Data{}));
  // Event log records have their own entry point and end up in the recording as event 104.
  logger.inject_event_log_record(5, L"Security", L"4624");
  // This message was queued before the start, so the line shows that Start() passed the queue on
  // to the recording.
  EXPECT_EQ(log.Count(400, "Relogger successfully injected msg=VELTA::Messages::FileChanged"), 1u);
  const std::wstring file = logger.relogger().output_path();
  ASSERT_FALSE(file.empty());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(file.rfind(L"C:\\relog\\out\\events-", 0), 0u) << platform::WideToUtf8(file);
  // Stopping also switches relogging off. The Logon offered afterwards is refused rather than
  // queued, which is why the file holds five events and not six.
  logger.Stop();
  EXPECT_EQ(log.Count(400, "Relogger canceled"), 1u);
  EXPECT_FALSE(logger.is_relogging_enabled());
  logger.inject(Logon());
  EXPECT_EQ(log.Count(400, "Relogger was not initialized: message not injected"), 1u);

  // The processing thread closes the file once it has seen the cancel: read
  // until the closed file holds every injected event.
  std::vector<InjectedEvent> injected;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ReadInjected() returns nothing until the file is complete, so a short result means "try
  // again". The sleep comes last in the condition and is reached when events are missing and time
  // remains; the comma makes it yield true.
  do {
    injected = ReadInjected(platform::fs::ToHostPath(file));
  } while (injected.size() < 5 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(10)), true));
  for (const auto& event : injected) {
    EXPECT_EQ(event.header.descriptor.Version, 1);
    EXPECT_EQ(event.header.descriptor.Channel, 16);
    EXPECT_EQ(event.header.descriptor.Level, 4);
    EXPECT_EQ(event.header.descriptor.Keyword, 0u);
    EXPECT_EQ(event.header.pid, platform::GetCurrentProcessId());
  }
  // Must stop the test on a mismatch, as the checks below index five entries.
  ASSERT_EQ(injected.size(), 5u);
  // The two queued events come first in the order they were offered, then the three injected while
  // running: 105 file change, 103 logon, 101 keyboard input, 103 logon, 104 event log record.
  EXPECT_EQ(injected[0].header.descriptor.Id, 105);
  EXPECT_EQ(injected[0].payload, ChangeBytes());
  EXPECT_EQ(injected[1].header.descriptor.Id, 103);
  EXPECT_EQ(injected[1].payload, LogonBytes());
  // The record carries the message's own time, not the moment of injection. The constant is the
  // distance from 1601 to 1970 in 100-ns units, turning kTime into the FILETIME count used in the
  // header.
  EXPECT_EQ(injected[1].header.timestamp, static_cast<std::int64_t>(kTime + 116444736000000000ull));
  EXPECT_EQ(injected[2].header.descriptor.Id, 101);
  EXPECT_EQ(injected[2].payload, ReloggerPayload(*input));
  EXPECT_EQ(injected[3].header.descriptor.Id, 103);
  EXPECT_EQ(injected[4].header.descriptor.Id, 104);
}

}  // namespace
}  // namespace VELTA::BL
