// The process road's test fixture: a filter on the volumes, the process
// table, both hash algorithms, a trace session reading the sensor and
// diagnostic providers, and the process road set up as driver start does.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "platform/etw/tests/etw_fixture.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/image/image_identification.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_start.h"
#include "tavsen/testing/tool_digest.h"
#include "tavsen/tests/context_filter.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/event_fields.h"
#include "tavsen/tests/ports_fixture.h"

namespace tavsen::testing {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

inline const std::wstring kSession = L"Tavsen Process Road";
inline const std::u16string kVolume = u"\\Device\\HarddiskVolume1";

inline std::vector<uint8_t> FixtureImage() {
  std::ifstream in(std::string(TAVSEN_TEST_DATA) + "/pe/app64.exe", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The digest a coreutils tool prints for a file of the host root's drive C:.
inline std::vector<uint8_t> ToolDigest(const char* tool, const std::wstring& windowsPath) {
  return ToolDigest(tool, platform::fs::ToHostPath(windowsPath).string());
}

// Whether the UTF-16 text occurs in the bytes.
inline bool U16At(const std::vector<uint8_t>& bytes, const std::u16string& text) {
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  return std::search(bytes.begin(), bytes.end(), begin, begin + text.size() * 2) != bytes.end();
}

// Event 1000 as its template lays it out: three strings, the SID, the
// privileges, ten strings, then the fixed block.
struct CreateEvent {
  std::u16string name, commandLine, directory;
  std::vector<std::u16string> trailing;  // six version strings, parent and grandparent
  TavsenCreateProcessPackedData packed{};

  static bool Parse(const std::vector<uint8_t>& data, CreateEvent* e) {
    EventFields f(data);
    e->name = f.Text();
    e->commandLine = f.Text();
    e->directory = f.Text();
    f.Get<uint8_t>();  // the SID: 8 bytes and its sub-authorities
    f.Bytes(6 + 4 * size_t{f.Get<uint8_t>()});
    f.Bytes(f.Get<ULONG>());  // the privileges
    e->trailing.resize(10);
    for (auto& s : e->trailing) s = f.Text();
    e->packed = f.Get<TavsenCreateProcessPackedData>();
    return f.AtEnd();
  }
  std::vector<uint8_t> Md5() const { return {packed.MD5Hash, packed.MD5Hash + 16}; }
  std::vector<uint8_t> Sha256() const { return {packed.SHA256Hash, packed.SHA256Hash + 32}; }
};

class ProcessStartTest : public PortsTest {
 protected:
  void RegisterFilter() override {
    platform::fs::ResetVolumesForTesting();
    TavsenInitInstanceList();
    ASSERT_EQ(StartContextFilter(&driver_, &filter_), STATUS_SUCCESS);
  }
  void AfterUnregister() override { TavsenFreeBootVolumeName(); }

  void SetUp() override {
    PortsTest::SetUp();
    ULONG dataScan = 0;
    ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
    ASSERT_EQ(TavsenInitializeProcessTable(), STATUS_SUCCESS);
    ASSERT_EQ(TavsenOpenAlgorithmRecord(0, &md5_), STATUS_SUCCESS);
    ASSERT_EQ(TavsenOpenAlgorithmRecord(1, &sha_), STATUS_SUCCESS);
    ASSERT_EQ(platform::etw::InstallManifest(TAVSEN_MANIFEST), ERROR_SUCCESS);
    ASSERT_TRUE(StartDiagnosticCapture(kSession, &session_, consumer_));
    ASSERT_EQ(TavsenStartSensorProvider(), STATUS_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 1, 5, 0xFFFFFFFF, 0, 5000, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0x1, 0, 5000, nullptr),
              ERROR_SUCCESS);
    image_ = FixtureImage();
    ASSERT_GT(image_.size(), 1024u);
    ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows"), ERROR_SUCCESS);
    ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows\\System32"), ERROR_SUCCESS);
    ASSERT_EQ(TavsenGetSystemDirectoryInstance(filter_, &system_directory_, &system_instance_),
              STATUS_SUCCESS);
    const TavsenProcessRoadConfig config{filter_, &md5_, &sha_, &system_directory_};
    ASSERT_EQ(TavsenInitProcessRoad(config), STATUS_SUCCESS);
  }
  void TearDown() override {
    threads_.clear();
    StopRoad();
    TavsenTeardownProcessRoad();
    TavsenTeardownProcessTable();
    TavsenFreeStringBuffer(&system_directory_, kTagSystemDirectoryName);
    if (system_instance_) k::FltObjectDereference(system_instance_);
    TavsenCloseAlgorithm(&md5_);
    TavsenCloseAlgorithm(&sha_);
    TavsenStopSensorProvider();
    StopDiagnosticCapture(kSession, consumer_);
    TavsenResetSystemServices();
    PortsTest::TearDown();
  }

  // Registers the notify routine and enters the running processes, as driver start does.
  void StartRoad() {
    ASSERT_EQ(k::PsSetCreateProcessNotifyRoutine(TavsenCreateProcessNotify, k::FALSE),
              STATUS_SUCCESS);
    notifying_ = true;
    ULONG failurePoint = 0;
    ASSERT_EQ(TavsenEnumerateRunningProcesses(&failurePoint), STATUS_SUCCESS);
    EXPECT_EQ(failurePoint, 0u);
  }
  void StopRoad() {
    if (notifying_) k::PsSetCreateProcessNotifyRoutine(TavsenCreateProcessNotify, k::TRUE);
    notifying_ = false;
  }

  // An image file on C: (the fixture image with `extra` bytes behind it).
  std::u16string WriteImage(const std::wstring& path, size_t extra = 0, uint8_t fill = 0x5A) {
    std::vector<uint8_t> bytes = image_;
    bytes.resize(image_.size() + extra, fill);
    EXPECT_EQ(platform::fs::WriteFileBytes(path, bytes.data(), bytes.size()), ERROR_SUCCESS);
    return NtPath(path);
  }
  static std::u16string NtPath(const std::wstring& path) {
    std::u16string out = kVolume;
    for (size_t i = 2; i < path.size(); ++i) out.push_back(static_cast<char16_t>(path[i]));
    return out;
  }

  kt::ProcessOutcome Launch(const std::u16string& image, ULONG parentId = 4) {
    kt::ProcessStart start;
    start.parentId = parentId;
    start.imagePath = image;
    start.commandLine = u"\"" + image + u"\" --run";
    return kt::StartProcess(start);
  }

  std::vector<ConsumedEvent> Sensor(USHORT id) {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<ConsumedEvent> out;
    for (auto& e : consumer_.From(kTavsenDataProviderId)) {
      if (e.descriptor.Id == id) out.push_back(e);
    }
    return out;
  }
  // The event 1000 of a process, if there is one.
  bool CreateEventOf(ULONG processId, CreateEvent* out) {
    for (const auto& e : Sensor(kEventCreateProcess)) {
      CreateEvent parsed;
      EXPECT_TRUE(CreateEvent::Parse(e.data, &parsed));
      if (parsed.packed.ProcessId == processId) {
        *out = parsed;
        return true;
      }
    }
    return false;
  }
  size_t ExitEventsOf(ULONG processId) {
    size_t count = 0;
    for (const auto& e : Sensor(kEventExitProcess)) {
      ULONG pid = 0;
      std::memcpy(&pid, e.data.data(), 4);
      if (pid == processId) ++count;
    }
    return count;
  }
  // The failure points of the process-start failure events, in order.
  std::vector<ULONG> StartFailurePoints() {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<ULONG> points;
    for (const auto& e : consumer_.From(diagnostic_class::kProcessStart)) {
      ULONG location = 0;
      if (e.data.size() >= 8) std::memcpy(&location, e.data.data() + 4, 4);
      points.push_back(location);
    }
    return points;
  }
  TavsenProcessEntry* Entry(ULONG processId) {
    TavsenProcessEntry* entry = nullptr;
    TavsenLookupProcessEntryById(k::KsimIdToHandle(processId), &entry);
    return entry;
  }
  ULONG64 FlagsOf(ULONG processId) {
    TavsenProcessEntry* entry = Entry(processId);
    if (!entry) return 0;
    const ULONG64 flags = entry->ProcessFlags;
    TavsenReleaseProcessEntry(entry, 1);
    return flags;
  }

  TavsenAlgorithmRecord md5_{};
  TavsenAlgorithmRecord sha_{};
  TRACEHANDLE session_ = 0;
  EventConsumer consumer_{kSession};
  std::vector<uint8_t> image_;
  UNICODE_STRING system_directory_{};
  k::PFLT_INSTANCE system_instance_ = nullptr;
  bool notifying_ = false;
};

}  // namespace tavsen::testing
