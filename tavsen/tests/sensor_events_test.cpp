// The sensor and diagnostic events as a trace session receives them: written
// by the driver's writers, carried by the kernel's WMI bridge, read by a
// real-time consumer and decoded with TDH against the installed manifest.
// Payloads are compared with golden files built by hand from the field
// tables (tests/data/events/make_golden.py, same inputs as below).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/etw/access.h"
#include "platform/etw/tests/child_process.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/testing/driver_test.h"
#include "tavsen/tests/event_consumer.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using platform::etw::testing::ChildProcess;

const std::wstring kSession = L"Tavsen Sensor Session";
constexpr ULONG64 T = 0x01D0000000000000ull;

std::vector<std::uint8_t> Golden(const std::string& name) {
  std::ifstream in(std::string(TAVSEN_TEST_DATA) + "/events/" + name + ".bin", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A counted UTF-16 string that owns its characters.
struct Text {
  explicit Text(std::u16string s) : text(std::move(s)) {
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * 2);
    string.MaximumLength = string.Length;
  }
  Text(const Text&) = delete;
  std::u16string text;
  UNICODE_STRING string;
  PCUNICODE_STRING operator&() const { return &string; }
};

const std::u16string kVolume = u"\\Device\\HarddiskVolume1\\";
const std::u16string kKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Test";

std::vector<std::uint8_t> UserSid() {
  return platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 1, 2, 3, 1001}});
}
std::vector<std::uint8_t> Privileges(bool two) {
  std::vector<std::uint8_t> out;
  auto put = [&](ULONG v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(two ? 2 : 1);
  put(23), put(0), put(3);
  if (two) put(20), put(0), put(0);
  return out;
}
void Fill(UCHAR* bytes, UCHAR first, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>(first + i);
}

class SensorEventsTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(platform::etw::InstallManifest(TAVSEN_MANIFEST), ERROR_SUCCESS);
    service_sid_ = platform::security::SidToBinary(platform::security::ServiceSid(L"velta"));
    TavsenSetProductServiceSid(service_sid_.data());
    ASSERT_TRUE(testing::StartDiagnosticCapture(kSession, &session_, consumer_));
    ASSERT_EQ(TavsenStartSensorProvider(), STATUS_SUCCESS);
  }
  void TearDown() override {
    TavsenSetProcessReportCallback(nullptr);
    TavsenStopSensorProvider();
    testing::StopDiagnosticCapture(kSession, consumer_);
    TavsenSetProductServiceSid(nullptr);
    DriverTest::TearDown();
  }
  void EnableSensor(UCHAR level, ULONG64 flags) {
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 1, level, flags, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }
  void EnableDiagnostic(UCHAR level, ULONG64 flags) {
    ASSERT_EQ(
        EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, level, flags, 0, 5000, nullptr),
        ERROR_SUCCESS);
  }
  std::vector<testing::ConsumedEvent> Sensor() {
    EXPECT_TRUE(platform::etw::test::Drain());
    return consumer_.From(kTavsenDataProviderId);
  }
  std::vector<testing::ConsumedEvent> Diagnostic(const GUID& eventClass) {
    EXPECT_TRUE(platform::etw::test::Drain());
    return consumer_.From(eventClass);
  }

  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kSession};
  std::vector<std::uint8_t> service_sid_;
};

// ---- the inputs of the golden files ----------------------------------------------------------

struct CreateProcessInput {
  Text name{kVolume + u"app.exe"}, command{u"app.exe /x"};
  Text company{u"Lumetrica"}, description{u"App"}, fileVersion{u"1.2.3.4"}, original{u"app.exe"},
      product{u"App"}, productVersion{u"1.2"};
  Text parent{kVolume + u"parent.exe"}, parentCommand{u"parent"};
  std::vector<std::uint8_t> sid = UserSid();
  std::vector<std::uint8_t> privileges = Privileges(true);
  TavsenCreateEventTimings timings{7, 8, 9};
  TavsenCreateProcessView view{};

  CreateProcessInput() {
    view.processName = &name;
    view.commandLine = &command;
    view.currentDirectory = nullptr;  // absent
    view.userSid = sid.data();
    view.tokenPrivileges = privileges.data();
    view.tokenPrivilegesLength = static_cast<ULONG>(privileges.size());
    view.version = {&company, &description, &fileVersion, &original, &product, &productVersion};
    view.parentProcessName = &parent;
    view.parentCommandLine = &parentCommand;
    TavsenCreateProcessPackedData& p = view.packed;
    p.ProcessId = 1000;
    p.ParentProcessId = 500;
    p.GrandparentProcessId = 4;
    p.CreatingProcessId = 500;
    p.SessionId = 1;
    p.LogonSessionId = {0x3E7, 0};
    p.LogonType = 2;
    p.IntegrityLevel = 5;  // never reported
    Fill(p.MD5Hash, 0x10, 16);
    Fill(p.SHA256Hash, 0x20, 32);
    p.CreationTime = T + 1;
    p.LastWriteTime = T + 2;
    p.ChangeTime = T + 3;
    p.FileAttributes = 0x20;
    p.FileSize = 4096;
    p.NumberOfLinks = 1;
    p.Usn = 0x1234;
    p.NumberOfStreams = 1;
    p.ProcessCreateTime = T + 0x10;
    p.ProcessFlags = 0x2;
    p.ProcessUniqueId = 0x1111;
    p.SectionBaseAddress = 0x400000;
    p.FileVersion = 0x0001000200030004;
    p.ProductVersion = 0x0001000200000000;
    p.Characteristics = 0x22;
    p.DllCharacteristics = 0x8160;
    p.Subsystem = 2;
    p.ImageType = 1;
    p.AccountFlags = 0x10;
    p.CreatingProcessUniqueId = 0x2222;
    p.ParentProcessUniqueId = 0x2222;
    p.GrandparentProcessUniqueId = 0x3333;
    Fill(p.ParentSHA256Hash, 0x40, 32);
  }
};

NTSTATUS WriteCreateProcess(CreateProcessInput& input, ULONG flags = 0) {
  TavsenCreateEventState state{};
  state.flags = flags;
  state.timings = &input.timings;
  return TavsenWriteCreateProcessEvent(input.view, &state);
}

// Writes every written sensor event once with the golden inputs.
void WriteEveryEvent() {
  CreateProcessInput create;
  ASSERT_EQ(WriteCreateProcess(create), STATUS_SUCCESS);

  ASSERT_EQ(TavsenWriteExitProcessEvent({1000, T + 0x10, 0x1111}, T + 0x20,
                                        static_cast<NTSTATUS>(0xC0000005)),
            STATUS_SUCCESS);

  Text image{kVolume + u"lib.dll"}, company{u"Lumetrica"}, product{u"Lib"};
  auto sid = UserSid();
  TavsenLoadImageView load{};
  load.imageName = &image;
  load.version.companyName = &company;
  load.version.productName = &product;
  load.callerUserSid = sid.data();
  TavsenLoadImagePackedData& p = load.packed;
  p.CallerProcessId = 1000;
  p.TargetProcessId = 1000;
  p.ImageBase = 0x7FF000000000;
  p.ImageSize = 0x10000;
  p.SignatureLevel = 9;  // never reported
  Fill(p.MD5Hash, 0x10, 16);
  Fill(p.SHA256Hash, 0x20, 32);
  p.CreationTime = T + 4;
  p.LastWriteTime = T + 5;
  p.ChangeTime = T + 6;
  p.FileAttributes = 0x20;
  p.FileSize = 8192;
  p.Usn = 0x55;
  p.NumberOfStreams = 1;
  p.ImageFlags = 0x100;
  p.CallerProcessUniqueId = 0x1111;
  p.TargetProcessUniqueId = 0x1111;
  p.FileVersion = 0x0001000200030004;
  p.ProductVersion = 0x0001000200000000;
  p.Characteristics = 0x2022;
  p.DllCharacteristics = 0x160;
  p.Subsystem = 3;
  p.ImageType = 2;
  p.ProcessingTime = 11;
  p.ReopenTime = 12;
  p.HashTime = 13;
  ASSERT_EQ(TavsenWriteLoadImageEvent(&load), STATUS_SUCCESS);

  ASSERT_EQ(TavsenWriteCreateRemoteThreadEvent({500, 0x2222, 1000, 0x1111, 1204}), STATUS_SUCCESS);

  auto oldPrivileges = Privileges(true);
  auto newPrivileges = Privileges(false);
  ASSERT_EQ(TavsenWriteProcessTokenChangeEvent(
                1000, 0x1111, {0x3E7, oldPrivileges.data(), ULONG(oldPrivileges.size())},
                {0x12345, newPrivileges.data(), ULONG(newPrivileges.size())}, 0x6),
            STATUS_SUCCESS);

  Text newFile{kVolume + u"new.txt"};
  const std::uint8_t sd[20] = {1, 0, 4, 0x80};
  const std::string motw = "[ZoneTransfer]\r\nZoneId=3\r\n";
  TavsenNewFileView file{};
  file.fileName = &newFile;
  file.securityDescriptor = sd;
  file.securityDescriptorLength = sizeof(sd);
  file.motwStreamData = motw.data();
  file.motwStreamDataLength = static_cast<ULONG>(motw.size());
  file.packed = {1000, 0, 0x1111, T + 7, T + 8, T + 9, 0x20, 0, 12, 0x66, 2, 0x8, 0, 0x3, 2, 0};
  ASSERT_EQ(TavsenWriteCreateNewFileEvent(&file), STATUS_SUCCESS);

  Text key{kKey}, run{u"Run"}, old{u"Old"}, sub{kKey + u"\\Sub"}, sub2{kKey + u"\\Sub2"};
  std::vector<std::uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t previous[4] = {1, 0, 0, 0};
  TavsenRegistryOperationView op{};
  op.keyName = &key;
  op.valueName = &run;
  op.callerProcessId = 1000;
  op.callerProcessUniqueId = 0x1111;
  op.processingTime = 15;
  op.previousValueQueryTime = 16;
  TavsenSetValueView set{3, data.data(), 3000, 4, previous, 4, {}};
  ASSERT_EQ(TavsenWriteRegistrySetValueKeyEvent(&op, &set), STATUS_SUCCESS);

  op.valueName = &old;
  op.registryFlags = 0x1;
  op.processingTime = 17;
  ASSERT_EQ(TavsenWriteRegistryDeleteValueKeyEvent(&op), STATUS_SUCCESS);

  op.keyName = &sub;
  op.registryFlags = 0x2;
  op.processingTime = 18;
  ASSERT_EQ(TavsenWriteRegistryCreateKeyEvent(&op, {static_cast<USHORT>(kKey.size()), 0}),
            STATUS_SUCCESS);

  op.registryFlags = 0;
  op.processingTime = 19;
  ASSERT_EQ(TavsenWriteRegistryDeleteKeyEvent(&op), STATUS_SUCCESS);

  op.newKeyName = &sub2;
  op.processingTime = 20;
  ASSERT_EQ(TavsenWriteRegistryRenameKeyEvent(&op), STATUS_SUCCESS);

  Text a{kVolume + u"a.txt"}, b{kVolume + u"b.txt"};
  const TavsenFileRequestorView requestor{1000, 0x1111, 2};
  ASSERT_EQ(TavsenWriteRenameFileEvent(&a, &b, requestor, 0x1, 0x2, 0x4), STATUS_SUCCESS);
  ASSERT_EQ(TavsenWriteDeleteFileEvent(&a, requestor, 0x10, 0x1), STATUS_SUCCESS);
  ASSERT_EQ(TavsenWriteChangeFileCreationTimeEvent(&a, T + 0x99, requestor, 0x20), STATUS_SUCCESS);
}

struct Expected {
  USHORT id;
  UCHAR version;
  USHORT task;
  ULONG packed;  // TDH size of PackedData, 0 when the template has none
};
constexpr Expected kWritten[] = {
    {1000, 2, 1, 344}, {1001, 0, 2, 0},   {1002, 1, 4, 272}, {1007, 0, 7, 0},  {1008, 0, 8, 0},
    {1009, 1, 9, 88},  {1010, 1, 10, 48}, {1011, 0, 11, 0},  {1012, 0, 12, 0}, {1013, 0, 13, 0},
    {1014, 0, 14, 0},  {1015, 0, 15, 0},  {1016, 0, 16, 0},  {1017, 0, 17, 0},
};

TEST_F(SensorEventsTest, EveryWrittenEventMatchesItsGoldenPayloadAndDecodesWithTheManifest) {
  EnableSensor(5, 0xFFFFFFFF);
  WriteEveryEvent();
  const auto events = Sensor();
  std::set<USHORT> seen;
  for (const auto& e : events) seen.insert(e.descriptor.Id);
  // Whatever is enabled, 1003-1006 never appear.
  EXPECT_EQ(seen.size(), std::size(kWritten));
  for (USHORT id = 1003; id <= 1006; ++id) EXPECT_EQ(seen.count(id), 0u) << id;

  for (const Expected& x : kWritten) {
    SCOPED_TRACE(x.id);
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const auto& e) { return e.descriptor.Id == x.id; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->data, Golden("event" + std::to_string(x.id)));
    EXPECT_EQ(it->descriptor.Version, x.version);
    EXPECT_EQ(it->descriptor.Task, x.task);
    EXPECT_EQ(it->descriptor.Level, 4);
    EXPECT_EQ(it->descriptor.Opcode, 0);
    EXPECT_EQ(it->descriptor.Channel, 16);
    EXPECT_EQ(it->descriptor.Keyword, 0x8000000000000000ull | (1ull << (x.id - 1000)));
    // Delivered as a manifest event, decoded whole by TDH.
    EXPECT_EQ(it->flags & EVENT_HEADER_FLAG_CLASSIC_HEADER, 0);
    ASSERT_EQ(it->tdh_status, ERROR_SUCCESS);
    ULONG total = 0;
    for (const auto& p : it->properties) total += p.size;
    EXPECT_EQ(total, it->data.size());
    EXPECT_EQ(it->PropertySize(u"PackedData"), x.packed);
  }
}

TEST_F(SensorEventsTest, TheCaptureStateEnumerationMarksProcessFlags) {
  EnableSensor(4, 0x1);
  CreateProcessInput create;
  ASSERT_EQ(WriteCreateProcess(create, kCreateEventEnumeration), STATUS_SUCCESS);
  const auto events = Sensor();
  ASSERT_EQ(events.size(), 1u);
  auto golden = Golden("event1000");
  const size_t flags = golden.size() - 344 + 168;
  golden[flags + 2] |= 0x40;  // 0x400000
  EXPECT_EQ(events[0].data, golden);
}

TEST_F(SensorEventsTest, SessionsBelowInformationalLevelReceiveNothing) {
  for (UCHAR level = 0; level <= 3; ++level) {
    EnableSensor(level, 0xFFFFFFFF);
    WriteEveryEvent();
  }
  EXPECT_TRUE(Sensor().empty());
  EnableSensor(4, 0x1);
  WriteEveryEvent();
  const auto events = Sensor();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].descriptor.Id, 1000);
}

std::atomic<int> g_reports{0};
NTSTATUS StubReport(ULONG* processes, ULONG* failures) {
  ++g_reports;
  *processes = 3;
  *failures = 1;
  return STATUS_SUCCESS;
}

TEST_F(SensorEventsTest, CaptureStateActsOnlyWithProcessEnumerationEnabled) {
  g_reports = 0;
  TavsenSetProcessReportCallback(StubReport);
  EnableDiagnostic(4, 0x1);
  EnableSensor(4, 0x1);
  EXPECT_EQ(TavsenCmdCaptureState(), STATUS_SUCCESS);
  EXPECT_EQ(g_reports.load(), 0);
  EnableSensor(4, 0x9);
  EXPECT_EQ(TavsenCmdCaptureState(), STATUS_SUCCESS);
  EXPECT_EQ(g_reports.load(), 1);
  // 5180: process count, failure count, elapsed microseconds.
  const auto ended = Diagnostic(diagnostic_class::kCaptureState);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].descriptor.Level, 4);
  ASSERT_EQ(ended[0].data.size(), 12u);
  EXPECT_EQ(ended[0].data[0], 3);
  EXPECT_EQ(ended[0].data[4], 1);
}

TEST_F(SensorEventsTest, AnOversizedProcessEventIsNotWrittenAndReportedAs5500) {
  EnableSensor(4, 0x1);
  EnableDiagnostic(1, 0x1);
  CreateProcessInput create;
  Text huge{std::u16string(32000, u'x')};
  create.view.commandLine = &huge;
  create.view.currentDirectory = &huge;
  EXPECT_EQ(WriteCreateProcess(create), STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(Sensor().empty());
  const auto failures = Diagnostic(diagnostic_class::kSensorProvider);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].descriptor.Level, 1);
  const auto& d = failures[0].data;
  ASSERT_GE(d.size(), 4u + 4u + 2u + 2u + 8u);
  EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16 | static_cast<ULONG>(d[3]) << 24, 0x80000005u);
  // Then the event id and the two fields that are always 1.
  const size_t tail = d.size() - 10;
  EXPECT_EQ(d[tail] | d[tail + 1] << 8, 1000);
  EXPECT_EQ(d[tail + 2], 1);
  EXPECT_EQ(d[tail + 6], 1);
}

TEST_F(SensorEventsTest, AFailedBridgeWriteIsReportedAs5500) {
  EnableSensor(4, 0x2);
  EnableDiagnostic(2, 0x1);
  platform::etw::test::FailNextCall("TraceEvent", ERROR_INVALID_HANDLE);
  EXPECT_EQ(TavsenWriteExitProcessEvent({1000, T, 0x1111}, T, 0), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(Sensor().empty());
  const auto failures = Diagnostic(diagnostic_class::kSensorProvider);
  ASSERT_EQ(failures.size(), 1u);
  const auto& d = failures[0].data;
  EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16 | static_cast<ULONG>(d[3]) << 24,
            static_cast<ULONG>(STATUS_INVALID_HANDLE));
  EXPECT_EQ(d[d.size() - 10] | d[d.size() - 9] << 8, 1001);
}

// The driver's start events as the diagnostic provider writes them.
void WriteStartEvents() {
  const TavsenDriverEntryInfo entry{T + 0x100, 1, 0, 0x9, 3790, "srv03_sp2_rtm"};
  TavsenWriteDriverEntryEvent(entry);
  Text version{u"4.0.1.2"};
  TavsenWriteSafeModeEvent(1, &version);
  Text volume{u"\\Device\\HarddiskVolume1"};
  TavsenDriverEntryEnd end{STATUS_SUCCESS, 60,        0x1, 0x1,     &version, 0x5F000000,
                           0xABCD,         T + 0x200, 0x1, &volume, 1234};
  TavsenWriteDriverEntryEndEvent(end);
  end.status = static_cast<NTSTATUS>(0xC000026C);
  end.initStage = 5;
  TavsenWriteDriverEntryEndEvent(end);
}

TEST_F(SensorEventsTest, DriverStartEventsMatchTheirGoldenPayloads) {
  EnableDiagnostic(4, 0x1);
  WriteStartEvents();
  const auto events = Diagnostic(diagnostic_class::kDriverStart);
  ASSERT_EQ(events.size(), 4u);
  const struct {
    const char* golden;
    UCHAR level;
  } expected[] = {{"event5000", 4}, {"event5001", 3}, {"event5002", 4}, {"event5003", 2}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].golden);
    EXPECT_EQ(events[i].data, Golden(expected[i].golden));
    // Classic events: class level and type 0, no descriptor of their own.
    EXPECT_NE(events[i].flags & EVENT_HEADER_FLAG_CLASSIC_HEADER, 0);
    EXPECT_EQ(events[i].descriptor.Level, expected[i].level);
    EXPECT_EQ(events[i].descriptor.Opcode, 0);
    EXPECT_EQ(events[i].descriptor.Version, 0);
  }
}

TEST_F(SensorEventsTest, ADiagnosticSessionAtLevel2ReceivesOnlyLevels1And2) {
  EnableSensor(4, 0x2);
  EnableDiagnostic(2, 0x1);
  WriteStartEvents();
  platform::etw::test::FailNextCall("TraceEvent", ERROR_INVALID_HANDLE);
  TavsenWriteExitProcessEvent({1000, T, 0x1111}, T, 0);
  const auto start = Diagnostic(diagnostic_class::kDriverStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].data, Golden("event5003"));
  const auto failure = Diagnostic(diagnostic_class::kSensorProvider);
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].descriptor.Level, 1);
  // Flags without 0x1 give nothing at all.
  consumer_.Clear();
  EnableDiagnostic(5, 0x2);
  WriteStartEvents();
  EXPECT_TRUE(Diagnostic(diagnostic_class::kDriverStart).empty());
}

TEST_F(SensorEventsTest, EnableChangesAreReportedAs5501) {
  EnableDiagnostic(4, 0x1);
  EnableSensor(4, 0x9);
  const auto changes = Diagnostic(diagnostic_class::kSensorProvider);
  ASSERT_FALSE(changes.empty());
  const auto& d = changes.back().data;
  // pid, name (counted), GUID, enabled, level, flags, 0.
  ASSERT_GE(d.size(), 4u + 2u + 16u + 4u + 1u + 8u + 8u);
  const size_t name = static_cast<size_t>(d[4] | d[5] << 8) * 2;
  ASSERT_EQ(d.size(), 4u + 2u + name + 16u + 4u + 1u + 8u + 8u);
  GUID guid;
  std::memcpy(&guid, d.data() + 6 + name, 16);
  EXPECT_EQ(guid, kTavsenDataProviderId);
  EXPECT_EQ(d[6 + name + 16], 1);    // enabled
  EXPECT_EQ(d[6 + name + 20], 4);    // level
  EXPECT_EQ(d[6 + name + 21], 0x9);  // flags
}

TEST_F(SensorEventsTest, TheProviderListGrantsTheServiceSystemAndLocalServiceOnly) {
  ULONG size = 0;
  ASSERT_EQ(EventAccessQuery(&kTavsenDataProviderId, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> bytes(size);
  ASSERT_EQ(EventAccessQuery(&kTavsenDataProviderId, bytes.data(), &size), ERROR_SUCCESS);
  auto entries = platform::etw::DecodeDescriptor(bytes);
  ASSERT_TRUE(entries.has_value());
  const std::vector<platform::etw::AccessEntry> expected = {
      {true, 0x120FFF, platform::security::ServiceSid(L"velta")},
      {true, 0x120FFF, platform::security::LocalSystemSid()},
      {true, 0x120FFF, platform::security::LocalServiceSid()}};
  EXPECT_EQ(*entries, expected);
  // The persisted copy was deleted: the list lasts until the next boot.
  HKEY key = nullptr;
  ASSERT_EQ(platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                             L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Security",
                                             0, platform::registry::KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD valueSize = 0;
  EXPECT_EQ(platform::registry::RegQueryValueEx(key, L"c19a3967-0ac9-43da-8d44-40583258013f", &type,
                                                nullptr, &valueSize),
            ERROR_FILE_NOT_FOUND);
  platform::registry::RegCloseKey(key);
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

// A consumer in another process at level 4, flags 0x1: event 1000 arrives
// and decodes whole with the installed manifest; event 1001 is not enabled.
TEST_F(SensorEventsTest, AConsumerInAnotherProcessDecodesEvent1000) {
  EnableSensor(4, 0x1);
  ChildProcess reader(
      {TAVSEN_EVENT_READER, "Tavsen Sensor Session", platform::FormatGuidA(kTavsenDataProviderId)});
  ASSERT_EQ(reader.ReadUntil("ready"), "ready");
  CreateProcessInput create;
  ASSERT_EQ(WriteCreateProcess(create), STATUS_SUCCESS);
  ASSERT_EQ(TavsenWriteExitProcessEvent({1000, T, 0x1111}, T, 0), STATUS_SUCCESS);
  ASSERT_EQ(WriteCreateProcess(create), STATUS_SUCCESS);  // a second one marks the end
  ASSERT_TRUE(platform::etw::test::Drain());
  const auto golden = Golden("event1000");
  const std::string expected =
      "event 1000 2 4 0 30 " + std::to_string(golden.size()) + " " + Hex(golden);
  EXPECT_EQ(reader.ReadUntil("event"), expected);
  EXPECT_EQ(reader.ReadUntil("event"), expected);
  EXPECT_EQ(reader.Wait(), 0);
}

struct SenderCase {
  const char* name;
  unsigned uid;
  bool delivered;
};
class SensorSenderTest : public SensorEventsTest,
                         public ::testing::WithParamInterface<SenderCase> {};

// Another process writing as the sensor provider reaches no consumer unless
// it runs as SYSTEM.
TEST_P(SensorSenderTest, OnlySystemMayWriteAsTheSensorProvider) {
  EnableSensor(5, 0xFFFFFFFF);
  ::chmod(host_root().c_str(), 0755);
  ::chmod((host_root() / "run").c_str(), 0755);
  auto state = platform::etw::test::ListState();
  ASSERT_EQ(state.consumers.size(), 1u);
  constexpr std::uint64_t kToken = 33;
  ChildProcess injector({ETW_TEST_HELPER, "inject", platform::FormatGuidA(kTavsenDataProviderId),
                         state.consumers[0].socket, std::to_string(state.consumers[0].incarnation),
                         std::to_string(kToken), std::to_string(GetParam().uid)});
  EXPECT_EQ(injector.ReadUntil("sent"), "sent 0 0");
  ASSERT_TRUE(platform::etw::test::WaitForMark(state.consumers[0].socket,
                                               static_cast<DWORD>(injector.pid()), kToken));
  EXPECT_EQ(injector.Wait(), 0);
  EXPECT_EQ(Sensor().size(), GetParam().delivered ? 1u : 0u);
  EXPECT_EQ(platform::etw::test::SessionCounters(kSession).rejected,
            GetParam().delivered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Senders, SensorSenderTest,
                         ::testing::Values(SenderCase{"System", 0, true},
                                           SenderCase{"Nobody", 65534, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

// Events whose level depends on their status, and 5052, a warning gated by
// the informational bit: a session at level 3 sees the other warnings but
// not 5052; flags without 0x1 see nothing.
struct LevelCase {
  const char* name;
  UCHAR level;
  ULONG64 flags;
  std::vector<UCHAR> levels;  // of the events received, in order
};
class DiagnosticLevelTest : public SensorEventsTest,
                            public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DiagnosticLevelTest, StatusesAndGatesPickTheLevel) {
  EnableDiagnostic(GetParam().level, GetParam().flags);
  Text volume{u"\\Device\\HarddiskVolume2"}, image{u"app.exe"};
  TavsenWriteUnloadDecisionEvent(2, 1, 0);                                  // 3, bit 0x1
  TavsenWriteDetachRequestEvent(STATUS_SUCCESS, 1, 2, 3, &volume, &image);  // 4
  TavsenWriteDetachRequestEvent(static_cast<NTSTATUS>(0xC01C0010), 1, 2, 3, &volume, &image);  // 3
  TavsenWriteDetachRequestEvent(STATUS_ACCESS_DENIED, 1, 2, 3, &volume, &image);               // 2
  TavsenWriteEnumerationEntryFailedEvent(static_cast<NTSTATUS>(0xC01C000B), 7, 100, {},
                                         &image);                                    // 3
  TavsenWriteEnumerationEntryFailedEvent(STATUS_ACCESS_DENIED, 7, 100, {}, &image);  // 2
  std::vector<UCHAR> levels;
  EXPECT_TRUE(platform::etw::test::Drain());
  for (const auto& e : consumer_.Events()) {
    if (e.provider == diagnostic_class::kUnload ||
        e.provider == diagnostic_class::kInstanceDetach ||
        e.provider == diagnostic_class::kProcessEnumeration) {
      levels.push_back(e.descriptor.Level);
    }
  }
  EXPECT_EQ(levels, GetParam().levels);
}

INSTANTIATE_TEST_SUITE_P(Sessions, DiagnosticLevelTest,
                         ::testing::Values(LevelCase{"Level4Flags1", 4, 0x1, {3, 4, 3, 2, 3, 2}},
                                           LevelCase{"Level3Flags1", 3, 0x1, {3, 2, 3, 2}},
                                           LevelCase{"Level2Flags1", 2, 0x1, {2, 2}},
                                           LevelCase{"Level4Flags2", 4, 0x2, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorEventsTest, TheFileOperationFailureCarriesItsSevenFields) {
  EnableDiagnostic(3, 0x1);
  Text requestor{u"app.exe"}, file{u"\\Device\\HarddiskVolume1\\x.txt"};
  ASSERT_EQ(TavsenWriteFileOperationFailedEvent(true, STATUS_ACCESS_DENIED, 51, 0xFF, 1000,
                                                &requestor, &file, 0x4),
            STATUS_SUCCESS);
  const auto events = Diagnostic(diagnostic_class::kFileOperations);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].descriptor.Level, 3);
  // status, failure point, major function (one byte), requestor, two counted
  // names, operation flags.
  std::vector<std::uint8_t> expected = {0x22, 0, 0, 0xC0, 51, 0, 0, 0, 0xFF, 0xE8, 3, 0, 0, 7, 0};
  for (char16_t c : requestor.text)
    expected.push_back(static_cast<std::uint8_t>(c)), expected.push_back(0);
  expected.push_back(static_cast<std::uint8_t>(file.text.size()));
  expected.push_back(0);
  for (char16_t c : file.text)
    expected.push_back(static_cast<std::uint8_t>(c)), expected.push_back(0);
  for (std::uint8_t b : {4, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(events[0].data, expected);
}

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

TEST_F(SensorEventsTest, LengthsThatOverflowEndTheProcessEventBeforeAnyRead) {
  EnableSensor(4, 0x1);
  EnableDiagnostic(1, 0x1);
  CreateProcessInput create;
  // A privilege length that wraps the 32-bit total: nothing is read or written.
  create.view.tokenPrivilegesLength = 0xFFFFFFF0u;
  EXPECT_EQ(WriteCreateProcess(create), STATUS_INTEGER_OVERFLOW);
  EXPECT_TRUE(Sensor().empty());
  const auto failures = Diagnostic(diagnostic_class::kSensorProvider);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].data[0] | failures[0].data[1] << 8, 0x0095);
}

// The caller's SID fills the 68-byte area when it is the largest one; a SID
// that does not check is left out rather than cut or overrun.
TEST_F(SensorEventsTest, TheImageEventsSidStaysWithinItsArea) {
  EnableSensor(4, 0x4);
  std::vector<DWORD> subs(15, 7);
  auto largest = platform::security::SidToBinary(platform::security::Sid{1, 5, subs});
  ASSERT_EQ(largest.size(), 68u);
  std::vector<std::uint8_t> broken = largest;
  broken[1] = 16;  // sixteen sub-authorities: not a SID
  broken.resize(72, 7);
  Text image{u"x.dll"};
  for (auto* sid : {&largest, &broken}) {
    TavsenLoadImageView load{};
    load.imageName = &image;
    load.callerUserSid = sid->data();
    ASSERT_EQ(TavsenWriteLoadImageEvent(&load), STATUS_SUCCESS);
  }
  const auto events = Sensor();
  ASSERT_EQ(events.size(), 2u);
  const size_t area = events[0].data.size() - 272 + 24;
  EXPECT_EQ(
      std::vector<std::uint8_t>(events[0].data.begin() + area, events[0].data.begin() + area + 68),
      largest);
  EXPECT_EQ(
      std::vector<std::uint8_t>(events[1].data.begin() + area, events[1].data.begin() + area + 68),
      std::vector<std::uint8_t>(68, 0));
}

std::vector<bool>* g_registryChanges = nullptr;
void RecordRegistryChange(bool enabled) {
  g_registryChanges->push_back(enabled);
}

TEST_F(SensorEventsTest, SensorEnableChangesReachTheRegistryMonitor) {
  std::vector<bool> changes;
  g_registryChanges = &changes;
  TavsenSetRegistryMonitorHook(RecordRegistryChange);
  EnableDiagnostic(4, 0x1);  // the diagnostic provider is not the registry's concern
  EnableSensor(4, 0x400);
  ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 0, 0, 0, 0, 5000, nullptr),
            ERROR_SUCCESS);
  TavsenSetRegistryMonitorHook(nullptr);
  g_registryChanges = nullptr;
  EXPECT_EQ(changes, std::vector<bool>({true, false}));
}

}  // namespace
}  // namespace tavsen

namespace tavsen {
namespace {

TEST(SensorManifest, ValidatesAgainstTheManifestSchema) {
  if (std::system("xmllint --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  const std::string command = std::string("xmllint --noout --nonet --schema ") + MANIFEST_SCHEMA +
                              " " + TAVSEN_MANIFEST + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace tavsen
