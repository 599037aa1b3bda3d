#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/kernel/test_control.h"
#include "platform/security/sid.h"
#include "tavsen/filter/contexts.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/testing/driver_test.h"
#include "tavsen/tests/context_filter.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

constexpr char16_t kFatDevice[] = u"\\Device\\HarddiskVolume2";
constexpr char16_t kRawDevice[] = u"\\Device\\HarddiskVolume3";
constexpr char16_t kDataDevice[] = u"\\Device\\HarddiskVolume4";

UNICODE_STRING View(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * 2);
  return UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(text.data())};
}

// The driver's filter with its contexts and instance callbacks, started on
// the machine's volumes plus a FAT-like, a RAW and a second NTFS-like one.
class FilterContextsTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    platform::fs::ResetVolumesForTesting();
    TavsenInitInstanceList();
    kt::AddVolume(kFatDevice, L'E', platform::fs::FileSystemKind::kFat32);
    kt::AddVolume(kRawDevice, L'F', platform::fs::FileSystemKind::kRaw);
    kt::AddVolume(kDataDevice, L'G', platform::fs::FileSystemKind::kNtfs);
    for (const wchar_t* root : {L"E:\\", L"G:\\"}) {
      std::filesystem::create_directories(platform::fs::ToHostPath(root));
    }
  }
  void TearDown() override {
    ReleaseHeld();
    if (filter_) k::FltUnregisterFilter(filter_);
    EXPECT_EQ(TavsenInstanceCount(), 0u);
    TavsenFreeBootVolumeName();
    TavsenSetParameterFlags(0);
    TavsenSetProductServiceSid(nullptr);
    DriverTest::TearDown();
  }
  void StartFilter() { ASSERT_EQ(testing::StartContextFilter(&driver_, &filter_), STATUS_SUCCESS); }
  // The instance context of a volume, referenced for the test's life.
  TavsenInstanceContext* Instance(const std::u16string& device) {
    UNICODE_STRING name = View(device);
    TavsenInstanceContext* context = TavsenFindInstanceContext(&name);
    if (context) held_.push_back(context);
    return context;
  }
  void ReleaseHeld() {
    for (auto* c : held_) k::FltReleaseContext(c);
    held_.clear();
  }
  k::PFLT_INSTANCE InstanceOf(k::PFILE_OBJECT file) {
    k::PFLT_VOLUME volume = nullptr;
    EXPECT_EQ(k::FltGetVolumeFromFileObject(filter_, file, &volume), STATUS_SUCCESS);
    k::PFLT_INSTANCE instance = nullptr;
    EXPECT_EQ(k::FltGetInstanceFromVolume(filter_, volume, &instance), STATUS_SUCCESS);
    return instance;
  }

  int driver_ = 0;
  k::PFLT_FILTER filter_ = nullptr;
  std::vector<TavsenInstanceContext*> held_;
};

TEST_F(FilterContextsTest, SetUpAttachesByVolumeKind) {
  kt::SetVolumeDisk(kDataDevice, 0, 0, 0x8000000000000000ull);
  StartFilter();
  EXPECT_EQ(TavsenInstanceCount(), 4u);  // C:, FAT, data, Mup; never RAW

  TavsenInstanceContext* system = Instance(u"\\Device\\HarddiskVolume1");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->nodeHeader, kInstanceContextNode);
  EXPECT_EQ(static_cast<ULONG>(system->flags), kInstanceUsnJournal | kInstanceExtendedAttributes |
                                                   kInstanceWritable | kInstanceBootVolume);
  EXPECT_EQ(system->fileSystemType, k::FLT_FSTYPE_NTFS);
  EXPECT_EQ(system->diskDeviceFlags, k::DO_SYSTEM_BOOT_PARTITION);
  EXPECT_EQ(system->maxComponentLength, 510u);
  EXPECT_EQ(system->sectorSize, 512);
  EXPECT_NE(system->usnJournalId, 0u);

  TavsenInstanceContext* fat = Instance(kFatDevice);
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(static_cast<ULONG>(fat->flags), kInstanceWritable);

  // A file system that reports no sector size is taken as 512-byte sectors.
  TavsenInstanceContext* data = Instance(kDataDevice);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->sectorSize, 512);
  EXPECT_EQ(data->gptAttributes, 0x8000000000000000ull);
  EXPECT_EQ(static_cast<ULONG>(data->flags) & kInstanceBootVolume, 0u);

  TavsenInstanceContext* mup = Instance(u"\\Device\\Mup");
  ASSERT_NE(mup, nullptr);
  EXPECT_EQ(static_cast<ULONG>(mup->flags), kInstanceNetwork | kInstanceWritable);
  EXPECT_EQ(mup->volumeDeviceType, k::FILE_DEVICE_NETWORK_FILE_SYSTEM);
  EXPECT_EQ(mup->diskDeviceFlags, 0u);
  EXPECT_EQ(mup->fileSystemAttributes, 0u);

  EXPECT_EQ(Instance(kRawDevice), nullptr);
  EXPECT_EQ(TavsenInstanceSetupCountersRead().rawVolumes, 1u);

  const std::u16string boot(TavsenBootVolumeName()->Buffer, TavsenBootVolumeName()->Length / 2);
  EXPECT_EQ(boot, u"\\Device\\HarddiskVolume1");
  ReleaseHeld();
}

TEST_F(FilterContextsTest, InactiveJournalClearsTheJournalFlagOnly) {
  platform::fs::usn_testing::DeleteJournal(L'G');
  StartFilter();
  TavsenInstanceContext* data = Instance(kDataDevice);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(static_cast<ULONG>(data->flags), kInstanceExtendedAttributes | kInstanceWritable);
  EXPECT_EQ(data->usnJournalId, 0u);
  ReleaseHeld();
}

// Without its disk device a local volume is not attached; the network
// volume needs none.
TEST_F(FilterContextsTest, LocalVolumesNeedTheirDiskDevice) {
  kt::FailRoutine("FltGetDiskDeviceObject", STATUS_UNSUCCESSFUL);
  StartFilter();
  EXPECT_EQ(TavsenInstanceCount(), 1u);
  EXPECT_NE(Instance(u"\\Device\\Mup"), nullptr);
  EXPECT_EQ(Instance(u"\\Device\\HarddiskVolume1"), nullptr);
  EXPECT_EQ(TavsenBootVolumeName()->Length, 0);
  kt::FailRoutine("FltGetDiskDeviceObject", STATUS_SUCCESS);
}

TEST_F(FilterContextsTest, ReducedSetUpRefusesNetworkAndRaw) {
  struct Case {
    ULONG deviceType;
    k::FLT_FILESYSTEM_TYPE fileSystem;
    NTSTATUS expected;
  } cases[] = {
      {k::FILE_DEVICE_NETWORK_FILE_SYSTEM, k::FLT_FSTYPE_MUP, STATUS_FLT_DO_NOT_ATTACH},
      {k::FILE_DEVICE_DISK_FILE_SYSTEM, k::FLT_FSTYPE_RAW, STATUS_FLT_DO_NOT_ATTACH},
      {k::FILE_DEVICE_DISK_FILE_SYSTEM, k::FLT_FSTYPE_NTFS, STATUS_SUCCESS},
      {k::FILE_DEVICE_DISK_FILE_SYSTEM, k::FLT_FSTYPE_FAT, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TavsenInstanceSetupReduced(nullptr, 0, c.deviceType, c.fileSystem), c.expected);
  }
}

// Manual detach: the parameter, the volume and the caller all have a say.
class ManualDetachTest : public FilterContextsTest {
 protected:
  NTSTATUS DetachAs(ULONG uid, const std::u16string& device) {
    kt::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\Windows\\System32\\cmd.exe";
    start.identity.uid = uid;
    const kt::ProcessOutcome process = kt::StartProcess(start);
    EXPECT_EQ(process.status, STATUS_SUCCESS);
    k::PFLT_VOLUME volume = nullptr;
    for (k::PFLT_INSTANCE i : Instances()) {
      k::PFLT_VOLUME v = nullptr;
      k::FltGetVolumeFromInstance(i, &v);
      char16_t buffer[64];
      UNICODE_STRING name{0, sizeof buffer, buffer};
      if (NT_SUCCESS(k::FltGetVolumeName(v, &name, nullptr)) &&
          std::u16string(buffer, name.Length / 2) == device) {
        volume = v;
      }
    }
    EXPECT_NE(volume, nullptr);
    k::KAPC_STATE apc{};
    k::KeStackAttachProcess(process.process, &apc);
    const NTSTATUS status = k::FltDetachVolume(filter_, volume, nullptr);
    k::KeUnstackDetachProcess(&apc);
    kt::ExitProcess(process.processId, 0);
    return status;
  }
  std::vector<k::PFLT_INSTANCE> Instances() {
    std::vector<k::PFLT_INSTANCE> out;
    // The filter's instances, one per attached volume, through a file on each.
    for (const char16_t* path : {u"C:\\probe.txt", u"G:\\probe.txt"}) {
      kt::FileOpen open;
      open.path = path;
      open.access = k::GENERIC_WRITE;
      open.disposition = k::FILE_OPEN_IF;
      const kt::FileOutcome opened = kt::OpenFile(open);
      if (!NT_SUCCESS(opened.status)) continue;
      out.push_back(InstanceOf(opened.file));
      kt::CloseFile(opened.file);
    }
    return out;
  }
  void UseServiceSidOfUid(ULONG uid) {
    service_sid_ = platform::security::SidToBinary(platform::security::SidFromUid(uid));
    TavsenSetProductServiceSid(service_sid_.data());
  }
  std::vector<uint8_t> service_sid_;
};

TEST_F(ManualDetachTest, OnlyTheServiceAccountDetachesADataVolume) {
  StartFilter();
  UseServiceSidOfUid(1234);
  // Without the parameter nobody may.
  EXPECT_EQ(DetachAs(1234, kDataDevice), STATUS_FLT_DO_NOT_DETACH);
  TavsenSetParameterFlags(0x800);
  EXPECT_EQ(DetachAs(1234, u"\\Device\\HarddiskVolume1"), STATUS_FLT_DO_NOT_DETACH);  // boot
  EXPECT_EQ(DetachAs(4321, kDataDevice), STATUS_FLT_DO_NOT_DETACH);
  EXPECT_EQ(TavsenInstanceCount(), 4u);
  EXPECT_EQ(DetachAs(1234, kDataDevice), STATUS_SUCCESS);
  EXPECT_EQ(TavsenInstanceCount(), 3u);
}

// Opens of one file share one stream context; each open has its own
// stream-handle context pointing at it.
TEST_F(FilterContextsTest, ConcurrentOpensShareOneStreamContext) {
  StartFilter();
  TavsenInstanceContext* system = Instance(u"\\Device\\HarddiskVolume1");
  ASSERT_NE(system, nullptr);
  constexpr int kOpens = 8;
  std::vector<k::PFILE_OBJECT> files;
  for (int i = 0; i < kOpens; ++i) {
    kt::FileOpen open;
    open.path = u"C:\\shared.txt";
    open.access = k::GENERIC_WRITE;
    open.disposition = k::FILE_OPEN_IF;
    const kt::FileOutcome opened = kt::OpenFile(open);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    files.push_back(opened.file);
  }
  k::PFLT_INSTANCE instance = InstanceOf(files[0]);
  std::vector<TavsenFileOpenRecord> records(kOpens);
  std::vector<NTSTATUS> results(kOpens);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpens; ++i) {
    records[i] = TavsenFileOpenRecord{
        filter_, instance, files[i], system, i == 0 ? kOpCreated : kOpExistingEmpty,
        77,      nullptr,  nullptr,  0};
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kOpens) std::this_thread::yield();
      results[i] = TavsenGetOrCreateFileContexts(&records[i]);
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  TavsenStreamContext* stream = nullptr;
  for (int i = 0; i < kOpens; ++i) {
    ASSERT_EQ(results[i], STATUS_SUCCESS);
    ASSERT_NE(records[i].streamHandleContext, nullptr);
    EXPECT_EQ(records[i].streamHandleContext->nodeHeader, kStreamHandleContextNode);
    if (records[i].operationFlags & kOpStreamContextCreated) ++created;
    if (!stream) stream = records[i].streamHandleContext->stream;
    EXPECT_EQ(records[i].streamHandleContext->stream, stream);
  }
  EXPECT_EQ(created, 1);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->nodeHeader, kStreamContextNode);
  EXPECT_EQ(stream->handleCount, static_cast<ULONG>(kOpens));
  EXPECT_EQ(stream->fileId, 77u);
  EXPECT_EQ(stream->instance, system);
  EXPECT_EQ(system->streamCount, 1u);
  EXPECT_EQ(static_cast<ULONG>(records[0].streamHandleContext->flags), kHandleCreated);
  EXPECT_EQ(static_cast<ULONG>(records[1].streamHandleContext->flags), kHandleWasEmpty);

  // Closing every handle takes the stream context and its list entry away
  // once the open records have let go of their stream-handle contexts.
  for (auto& record : records) k::FltReleaseContext(record.streamHandleContext);
  for (k::PFILE_OBJECT f : files) kt::CloseFile(f);
  EXPECT_EQ(system->streamCount, 0u);
  ReleaseHeld();
}

TEST_F(FilterContextsTest, OpenMarksMapToHandleFlags) {
  StartFilter();
  kt::FileOpen open;
  open.path = u"C:\\marks.txt";
  open.access = k::GENERIC_WRITE;
  open.disposition = k::FILE_OPEN_IF;
  const kt::FileOutcome opened = kt::OpenFile(open);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  TavsenInstanceContext* system = Instance(u"\\Device\\HarddiskVolume1");
  TavsenFileOpenRecord record{filter_,
                              InstanceOf(opened.file),
                              opened.file,
                              system,
                              kOpSuperseded | kOpOverwritten | kOpImpersonatedSystem | kOpLoopback |
                                  kOpDeleteOnClose | kOpExistingEmpty,
                              0,
                              nullptr,
                              nullptr,
                              0};
  ASSERT_EQ(TavsenGetOrCreateFileContexts(&record), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<ULONG>(record.streamHandleContext->flags),
            kHandleSuperseded | kHandleOverwritten | kHandleImpersonatedSystem | kHandleLoopback |
                kHandleDeleteOnClose | kHandleWasEmpty);
  EXPECT_EQ(static_cast<ULONG>(record.streamHandleContext->stream->flags),
            kStreamUnmodified | kStreamWasEmpty);
  k::FltReleaseContext(record.streamHandleContext);
  kt::CloseFile(opened.file);
  ReleaseHeld();
}

}  // namespace
}  // namespace tavsen
