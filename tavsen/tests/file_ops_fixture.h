// The driver's full minifilter on a fresh machine with its ports, process
// table, work queues and both event providers, a tracked user process that
// opens files through test control, and a decoder of the file events built
// from their documented field order.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/sensor_events.h"
#include "tavsen/filter/cleanup_report.h"
#include "tavsen/filter/file_callbacks.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/event_fields.h"
#include "tavsen/tests/ports_fixture.h"

namespace tavsen::testing {

namespace kt = platform::kernel::test;

// Event 1009 as its items lay it out: name, security descriptor, zone
// identifier content, then the 88-byte block.
struct NewFileEvent {
  std::u16string name;
  std::vector<uint8_t> motw;
  ULONG processId = 0;
  ULONG64 fileSize = 0;
  ULONG fileFlags = 0;
  ULONG imageType = 0;
  ULONG modificationFlags = 0;
  ULONG fileSystemType = 0;
};
inline NewFileEvent DecodeNewFile(const std::vector<uint8_t>& data) {
  EventFields f(data);
  NewFileEvent e;
  e.name = f.Text();
  f.Bytes(f.Get<ULONG>());
  e.motw = f.Bytes(f.Get<ULONG>());
  const std::vector<uint8_t> packed = f.Bytes(88);
  if (packed.size() != 88) return e;
  auto at = [&](size_t offset) {
    ULONG v;
    std::memcpy(&v, packed.data() + offset, 4);
    return v;
  };
  e.processId = at(0);
  std::memcpy(&e.fileSize, packed.data() + 48, 8);
  e.fileFlags = at(68);
  e.imageType = at(72);
  e.modificationFlags = at(76);
  e.fileSystemType = at(80);
  return e;
}

struct RenameEvent {
  std::u16string oldName, newName;
  ULONG processId = 0, oldFlags = 0, newFlags = 0, renameFlags = 0;
};
inline RenameEvent DecodeRename(const std::vector<uint8_t>& data) {
  EventFields f(data);
  RenameEvent e;
  e.oldName = f.Text();
  e.newName = f.Text();
  e.processId = f.Get<ULONG>();
  f.Get<ULONG64>();
  e.oldFlags = f.Get<ULONG>();
  e.newFlags = f.Get<ULONG>();
  e.renameFlags = f.Get<ULONG>();
  return e;
}

struct DeleteEvent {
  std::u16string name;
  ULONG processId = 0, fileFlags = 0, dispositionFlags = 0;
};
inline DeleteEvent DecodeDelete(const std::vector<uint8_t>& data) {
  EventFields f(data);
  DeleteEvent e;
  e.name = f.Text();
  e.processId = f.Get<ULONG>();
  f.Get<ULONG64>();
  e.fileFlags = f.Get<ULONG>();
  e.dispositionFlags = f.Get<ULONG>();
  return e;
}

// 5400/5401: status, failure point, major function, requestor, image, file, flags.
struct FailureEvent {
  NTSTATUS status = 0;
  ULONG failurePoint = 0;
  UCHAR major = 0;
  std::u16string fileName;
};
inline FailureEvent DecodeFailure(const std::vector<uint8_t>& data) {
  EventFields f(data);
  FailureEvent e;
  e.status = f.Get<NTSTATUS>();
  e.failurePoint = f.Get<ULONG>();
  e.major = f.Get<UCHAR>();
  f.Get<ULONG>();
  f.Text();
  e.fileName = f.Text();
  return e;
}

inline constexpr ULONG64 kFileEventFlags = (1ull << 9) | (1ull << 15) | (1ull << 16) | (1ull << 17);

class FileOpsTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    ASSERT_EQ(Start(TavsenInitializeProcessTable, TavsenTeardownProcessTable), STATUS_SUCCESS);
    TavsenUpdateProcessTableState(kTableEnumerated, 0);
    ASSERT_EQ(Start(TavsenCreateWorkQueues, TavsenDestroyWorkQueues), STATUS_SUCCESS);
    ASSERT_TRUE(StartDiagnosticCapture(kSession, &session_, consumer_));
    ASSERT_EQ(TavsenStartSensorProvider(), STATUS_SUCCESS);
    sensor_started_ = true;
    EnableSensor(kFileEventFlags);
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0x1, 0, 5000, nullptr),
              ERROR_SUCCESS);
    saved_config_ = *TavsenConfigFlags();
    TavsenResetFileCallbackCounters();
    pid_ = Track(u"\\Device\\HarddiskVolume1\\tools\\editor.exe");
  }
  void TearDown() override {
    *TavsenConfigFlags() = saved_config_;
    threads_.clear();
    if (sensor_started_) TavsenStopSensorProvider();
    StopDiagnosticCapture(kSession, consumer_);
    PortsTest::TearDown();
  }
  void RegisterFilter() override {
    platform::fs::ResetVolumesForTesting();
    TavsenInitInstanceList();
    platform::kernel::FLT_REGISTRATION r{};
    TavsenBuildFilterRegistration(&Unload, &r);
    ASSERT_EQ(platform::kernel::FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
    TavsenStartFileCallbacks(filter_);
    ASSERT_EQ(platform::kernel::FltStartFiltering(filter_), STATUS_SUCCESS);
  }
  void AfterUnregister() override {
    TavsenStopFileCallbacks();
    TavsenFreeBootVolumeName();
  }
  static NTSTATUS Unload(ULONG) { return STATUS_SUCCESS; }

  void EnableSensor(ULONG64 flags) {
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 1, 4, flags, 0, 5000, nullptr),
              ERROR_SUCCESS);
  }

  // A user process with its entry in the process table.
  ULONG Track(const std::u16string& image) {
    kt::ProcessStart start;
    start.imagePath = image;
    start.commandLine = u"editor.exe";
    start.identity.uid = 1000;
    start.identity.gid = 1000;
    const kt::ProcessOutcome outcome = kt::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    TavsenProcessStartRecord record;
    record.Process = outcome.process;
    record.ProcessId = outcome.processId;
    record.ProcessCreateTime = platform::kernel::PsGetProcessCreateTimeQuadPart(outcome.process);
    record.ParentProcessId = 4;
    record.CreatingProcessId = 4;
    EXPECT_EQ(TavsenQueryProcessUniqueId(outcome.process, &record.ProcessUniqueId), STATUS_SUCCESS);
    image_ = image;
    record.ImageName = {static_cast<USHORT>(image_.size() * 2),
                        static_cast<USHORT>(image_.size() * 2), image_.data()};
    TavsenProcessEntry* entry = nullptr;
    EXPECT_EQ(TavsenInsertProcessEntry(&record, &entry), STATUS_SUCCESS);
    if (entry) TavsenReleaseProcessEntry(entry, 1);
    return outcome.processId;
  }
  TavsenProcessEntry* Entry(ULONG processId) {
    TavsenProcessEntry* entry = nullptr;
    TavsenLookupProcessEntryById(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(processId)),
                                 &entry);
    return entry;
  }

  static void MakeFile(const std::wstring& path, const std::string& content = "content") {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, content.data(), content.size()), 0u);
  }
  kt::FileOutcome Open(const std::u16string& path, ACCESS_MASK access, ULONG disposition,
                       ULONG options = platform::kernel::FILE_NON_DIRECTORY_FILE) {
    kt::FileOpen open;
    open.processId = pid_;
    open.path = path;
    open.access = access;
    open.disposition = disposition;
    open.options = options;
    return kt::OpenFile(open);
  }

  std::vector<ConsumedEvent> Sensor(USHORT id) {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<ConsumedEvent> out;
    for (auto& e : consumer_.From(kTavsenDataProviderId)) {
      if (e.descriptor.Id == id) out.push_back(e);
    }
    return out;
  }
  std::vector<ConsumedEvent> Diagnostic(const GUID& eventClass) {
    EXPECT_TRUE(platform::etw::test::Drain());
    return consumer_.From(eventClass);
  }
  std::vector<FailureEvent> Failures() {
    std::vector<FailureEvent> out;
    for (auto& e : Diagnostic(diagnostic_class::kFileOperations)) {
      out.push_back(DecodeFailure(e.data));
    }
    return out;
  }

  inline static const std::wstring kSession = L"Tavsen File Operations";
  TRACEHANDLE session_ = 0;
  EventConsumer consumer_{kSession};
  bool sensor_started_ = false;
  ULONG64 saved_config_ = 0;
  ULONG pid_ = 0;
  std::u16string image_;
};

}  // namespace tavsen::testing
