// Images and threads as the kernel reports them: images mapped through the
// kernel's test control run the load-image notify routine (event 1002 for a
// library or driver, the token check with event 1008 for a main image), and
// threads created by one process in another run the create-thread routine
// (event 1007). Events are read back by a trace session and decoded from
// their templates; digests are compared with md5sum and sha256sum.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/pool.h"
#include "platform/security/token.h"
#include "tavsen/image/load_image_notify.h"
#include "tavsen/process/remote_thread.h"
#include "tavsen/runtime/work_queue.h"
#include "tavsen/tests/process_start_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using testing::kVolume;
using testing::ProcessStartTest;
using testing::ToolDigest;

constexpr ULONG_PTR kLibraryBase = 0x7FF800000000ull;
// Between the bases of libraries loaded into one process.
constexpr ULONG_PTR kLibraryStride = 0x1000000;

// Event 1002 as its template lays it out: seven counted strings, then the
// fixed block.
struct LoadEvent {
  std::u16string name;
  std::u16string strings[6];  // company ... product version
  TavsenLoadImagePackedData packed{};
  size_t size = 0;

  static bool Parse(const std::vector<uint8_t>& data, LoadEvent* e) {
    testing::EventFields f(data);
    e->name = f.Text();
    for (auto& s : e->strings) s = f.Text();
    e->packed = f.Get<TavsenLoadImagePackedData>();
    e->size = data.size();
    return f.AtEnd();
  }
};

// Event 1008: ids, the two logon sessions, two zero integrity levels, the two
// privilege lists, the change mask.
struct TokenEvent {
  ULONG processId = 0;
  ULONG64 uniqueId = 0, originalSession = 0, newSession = 0;
  std::vector<uint8_t> originalPrivileges, newPrivileges;
  ULONG changeMask = 0;

  static bool Parse(const std::vector<uint8_t>& data, TokenEvent* e) {
    testing::EventFields f(data);
    e->processId = f.Get<ULONG>();
    e->uniqueId = f.Get<ULONG64>();
    e->originalSession = f.Get<ULONG64>();
    e->newSession = f.Get<ULONG64>();
    const bool integrityZero = f.Get<ULONG64>() == 0;  // the two integrity levels
    e->originalPrivileges = f.Bytes(f.Get<ULONG>());
    e->newPrivileges = f.Bytes(f.Get<ULONG>());
    e->changeMask = f.Get<ULONG>();
    return integrityZero && f.AtEnd();
  }
};

// A loader that maps with all APCs disabled (inside a guarded region).
void LoadImageWithApcsDisabled(PUNICODE_STRING name, HANDLE processId, k::IMAGE_INFO* info) {
  k::KIRQL old = 0;
  k::KeRaiseIrql(k::APC_LEVEL, &old);
  TavsenLoadImageNotify(name, processId, info);
  k::KeLowerIrql(old);
}

// A process whose token gains (or loses) SeDebugPrivilege between its
// creation and its first image, as a create-process routine after the
// driver's sees it.
std::atomic<bool> g_change_next_token{false};
void ChangeTokenAfterCreation(HANDLE, HANDLE processId, BOOLEAN create) {
  if (!create || !g_change_next_token.exchange(false)) return;
  k::PEPROCESS process = nullptr;
  if (!NT_SUCCESS(k::PsLookupProcessByProcessId(processId, &process))) return;
  k::PACCESS_TOKEN token = k::PsReferencePrimaryToken(process);
  const platform::security::Token t = k::KsimTokenOf(token);
  platform::security::LUID debug{};
  platform::security::LookupPrivilegeValue(L"SeDebugPrivilege", &debug);
  const bool enabled = platform::security::PrivilegeEnabled(t, debug);
  bool notAll = false;
  platform::security::AdjustTokenPrivileges(t, {{debug, enabled ? 0u : 2u}}, &notAll);
  k::PsDereferencePrimaryToken(token);
  k::ObDereferenceObject(process);
}

class LoadImageTest : public ProcessStartTest {
 protected:
  void SetUp() override {
    ProcessStartTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(TavsenCreateWorkQueues(), STATUS_SUCCESS);
    queues_ = true;
    const TavsenLoadImageRoadConfig config{filter_, &md5_, &sha_, &revision_};
    ASSERT_EQ(TavsenInitLoadImageRoad(config), STATUS_SUCCESS);
    ASSERT_EQ(k::PsSetCreateThreadNotifyRoutine(TavsenCreateThreadNotify), STATUS_SUCCESS);
    ASSERT_EQ(k::PsSetLoadImageNotifyRoutine(TavsenLoadImageNotify), STATUS_SUCCESS);
    routines_ = true;
    StartRoad();
  }
  void TearDown() override {
    kt::FailRoutine("FltCreateFile", STATUS_SUCCESS);
    kt::FailRoutine("SeQueryInformationToken", STATUS_SUCCESS);
    kt::FailRoutine("SeCreateClientSecurity", STATUS_SUCCESS);
    kt::FailRoutine("PsLookupProcessByProcessId", STATUS_SUCCESS);
    kt::FailRoutine("PsLookupThreadByThreadId", STATUS_SUCCESS);
    if (routines_) {
      k::PsRemoveLoadImageNotifyRoutine(loader_);
      k::PsRemoveCreateThreadNotifyRoutine(TavsenCreateThreadNotify);
      if (token_changer_) k::PsSetCreateProcessNotifyRoutine(ChangeTokenAfterCreation, k::TRUE);
    }
    TavsenTeardownLoadImageRoad();
    if (queues_) TavsenDestroyWorkQueues();
    ProcessStartTest::TearDown();
  }

  // Sets state, filter and process flags on a tracked process's entry.
  void MarkEntry(ULONG processId, ULONG state, ULONG64 filter, ULONG64 processFlags) {
    TavsenProcessEntry* entry = Entry(processId);
    ASSERT_NE(entry, nullptr);
    TavsenUpdateFlags32(&entry->StateFlags, state, 0);
    __atomic_or_fetch(&entry->FilterFlags, filter, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&entry->ProcessFlags, processFlags, __ATOMIC_SEQ_CST);
    TavsenReleaseProcessEntry(entry, 1);
  }

  // Maps images with APCs disabled from now on.
  void UseApcDisabledLoader() {
    ASSERT_EQ(k::PsRemoveLoadImageNotifyRoutine(TavsenLoadImageNotify), STATUS_SUCCESS);
    ASSERT_EQ(k::PsSetLoadImageNotifyRoutine(LoadImageWithApcsDisabled), STATUS_SUCCESS);
    loader_ = LoadImageWithApcsDisabled;
  }

  // SizeOfImage of the fixture image (a PE32+).
  ULONG ViewSize() const {
    ULONG peOffset = 0, size = 0;
    std::memcpy(&peOffset, image_.data() + 0x3C, 4);
    std::memcpy(&size, image_.data() + peOffset + 24 + 56, 4);
    return size;
  }

  std::vector<LoadEvent> LoadEvents() {
    std::vector<LoadEvent> out;
    for (const auto& e : Sensor(kEventLoadImage)) {
      LoadEvent parsed;
      EXPECT_TRUE(LoadEvent::Parse(e.data, &parsed));
      EXPECT_EQ(e.tdh_status, 0u);
      out.push_back(parsed);
    }
    return out;
  }
  std::vector<TokenEvent> TokenEvents() {
    std::vector<TokenEvent> out;
    for (const auto& e : Sensor(kEventProcessTokenChange)) {
      TokenEvent parsed;
      EXPECT_TRUE(TokenEvent::Parse(e.data, &parsed));
      out.push_back(parsed);
    }
    return out;
  }
  struct ThreadEvent {
    ULONG caller;
    ULONG64 callerUnique;
    ULONG target;
    ULONG64 targetUnique;
    ULONG thread;
  };
  std::vector<ThreadEvent> ThreadEvents() {
    std::vector<ThreadEvent> out;
    for (const auto& e : Sensor(kEventCreateRemoteThread)) {
      EXPECT_EQ(e.data.size(), 28u);
      ThreadEvent t{};
      if (e.data.size() != 28) continue;
      std::memcpy(&t.caller, e.data.data(), 4);
      std::memcpy(&t.callerUnique, e.data.data() + 4, 8);
      std::memcpy(&t.target, e.data.data() + 12, 4);
      std::memcpy(&t.targetUnique, e.data.data() + 16, 8);
      std::memcpy(&t.thread, e.data.data() + 24, 4);
      out.push_back(t);
    }
    return out;
  }
  // The (status, location) of the diagnostic events of a class.
  std::vector<std::pair<ULONG, ULONG>> Failures(const GUID& eventClass) {
    EXPECT_TRUE(platform::etw::test::Drain());
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& e : consumer_.From(eventClass)) {
      ULONG status = 0, location = 0;
      if (e.data.size() >= 8) {
        std::memcpy(&status, e.data.data(), 4);
        std::memcpy(&location, e.data.data() + 4, 4);
      }
      out.emplace_back(status, location);
    }
    return out;
  }
  ULONG64 UniqueIdOf(ULONG processId) {
    TavsenProcessEntry* entry = Entry(processId);
    if (!entry) return 0;
    const ULONG64 id = entry->ProcessUniqueId;
    TavsenReleaseProcessEntry(entry, 1);
    return id;
  }

  ULONG64 revision_ = 0x01DC000000000000ull;
  k::PLOAD_IMAGE_NOTIFY_ROUTINE loader_ = TavsenLoadImageNotify;
  bool queues_ = false;
  bool routines_ = false;
  bool token_changer_ = false;
};

// The SID of LocalSystem, S-1-5-18, as the event's 68-byte area starts.
const uint8_t kLocalSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

TEST_F(LoadImageTest, ALibraryIsReportedWithItsFileAndVersionAndTheMainImageIsNot) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  ASSERT_EQ(host.status, STATUS_SUCCESS);
  const std::u16string library = WriteImage(L"C:\\lib.dll", 3000, 0x44);
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);

  const auto events = LoadEvents();
  ASSERT_EQ(events.size(), 1u) << "the main image of the host gives none";
  const LoadEvent& e = events[0];
  EXPECT_EQ(e.name, library);
  EXPECT_EQ(e.strings[0], u"Velta Test Makers");
  EXPECT_EQ(e.strings[3], u"app.exe");
  EXPECT_EQ(e.packed.CallerProcessId, host.processId);
  EXPECT_EQ(e.packed.TargetProcessId, host.processId);
  EXPECT_EQ(e.packed.CallerProcessUniqueId, UniqueIdOf(host.processId));
  EXPECT_EQ(e.packed.TargetProcessUniqueId, UniqueIdOf(host.processId));
  EXPECT_EQ(e.packed.ImageBase, kLibraryBase);
  EXPECT_EQ(e.packed.ImageSize, ViewSize());
  EXPECT_EQ(0, std::memcmp(e.packed.CallerUserSid, kLocalSystemSid, sizeof kLocalSystemSid));
  EXPECT_EQ(std::vector<uint8_t>(e.packed.MD5Hash, e.packed.MD5Hash + 16),
            ToolDigest("md5sum", L"C:\\lib.dll"));
  EXPECT_EQ(std::vector<uint8_t>(e.packed.SHA256Hash, e.packed.SHA256Hash + 32),
            ToolDigest("sha256sum", L"C:\\lib.dll"));
  EXPECT_EQ(e.packed.FileSize, image_.size() + 3000);
  EXPECT_EQ(e.packed.FileVersion, 0x0001000200030004u);
  EXPECT_EQ(e.packed.Characteristics, 0x022E);
  EXPECT_EQ(e.packed.Subsystem, 2);
  EXPECT_EQ(e.packed.ImageFlags & 0xFF, 0u) << "a plain user-mode image";
  EXPECT_EQ(
      e.packed.ImageFlags & (kImageHashedUncached | kImageStreamContexts | kImageNameWithoutStream |
                             kImageHashStored),
      kImageHashedUncached | kImageStreamContexts | kImageNameWithoutStream | kImageHashStored)
      << std::hex << e.packed.ImageFlags;
  EXPECT_EQ(e.packed.Payload, e.size);
  EXPECT_TRUE(TokenEvents().empty()) << "the host's token is as it was created";
  EXPECT_TRUE(Failures(diagnostic_class::kImageLoad).empty());

  // The same library in a second process, which is both caller and target:
  // the digests come from the library's stream, kept by its image section.
  const auto other = Launch(WriteImage(L"C:\\other.exe"));
  ASSERT_EQ(kt::LoadImage(other.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);
  const auto again = LoadEvents();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].packed.CallerProcessId, other.processId);
  EXPECT_EQ(again[1].packed.TargetProcessId, other.processId);
  EXPECT_TRUE(again[1].packed.ImageFlags & kImageHashFromCache)
      << std::hex << again[1].packed.ImageFlags;
  EXPECT_EQ(0, std::memcmp(again[1].packed.SHA256Hash, e.packed.SHA256Hash, 32));
}

TEST_F(LoadImageTest, TheImageInformationBecomesTheImageFlags) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  WriteImage(L"C:\\lib.dll");
  const struct {
    ULONG properties;
    ULONG64 flags;
  } cases[] = {{0, 0},
               {k::kImageMappedToAllProcesses, kImageFlagMappedToAll},
               {k::kImageMachineTypeMismatch, kImageFlagMachineMismatch},
               {k::kImagePartialMap, kImageFlagPartialMap},
               {k::kImageMappedToAllProcesses | k::kImagePartialMap,
                kImageFlagMappedToAll | kImageFlagPartialMap}};
  ULONG_PTR base = kLibraryBase;
  for (const auto& c : cases) {
    ASSERT_EQ(kt::LoadImage(host.processId, kVolume + u"\\lib.dll", base, ViewSize(), c.properties),
              STATUS_SUCCESS);
    base += kLibraryStride;
  }
  const auto events = LoadEvents();
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].packed.ImageFlags & 0xFF, cases[i].flags) << i;
  }
}

TEST_F(LoadImageTest, ADriverImageLoadsIntoTheSystemProcessInSystemMode) {
  const std::u16string driver = WriteImage(L"C:\\drv.sys", 10);
  const ULONG_PTR base = 0xFFFFF80000400000ull;
  ASSERT_EQ(kt::LoadImage(0, driver, base, ViewSize()), STATUS_SUCCESS);
  const auto events = LoadEvents();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(Failures(diagnostic_class::kImageLoad));
  EXPECT_EQ(events[0].packed.TargetProcessId, 4u);
  EXPECT_EQ(events[0].packed.CallerProcessId, 4u);
  EXPECT_EQ(events[0].packed.ImageFlags & 0xFF, kImageFlagSystemMode);
  EXPECT_EQ(events[0].packed.ImageBase, base);
  EXPECT_EQ(std::vector<uint8_t>(events[0].packed.SHA256Hash, events[0].packed.SHA256Hash + 32),
            ToolDigest("sha256sum", L"C:\\drv.sys"));
}

// A view goes where nothing is mapped: a load over the main image (which
// the routine would take for the main image's own) or over another library
// fails in the kernel, and the routine never hears of it.
TEST_F(LoadImageTest, ALoadOverAMappedRangeFailsUnreported) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  const std::u16string library = WriteImage(L"C:\\lib.dll");
  const auto mainImage =
      reinterpret_cast<ULONG_PTR>(k::PsGetProcessSectionBaseAddress(host.process));
  ASSERT_NE(mainImage, 0u);
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);
  const struct {
    const char* name;
    ULONG_PTR base;
  } cases[] = {{"the main image's base", mainImage},
               {"inside the main image", mainImage + 0x1000},
               {"the library's base", kLibraryBase},
               {"ending inside the library", kLibraryBase - 0x1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kt::LoadImage(host.processId, library, c.base, ViewSize()),
              k::STATUS_CONFLICTING_ADDRESSES);
  }
  EXPECT_EQ(LoadEvents().size(), 1u) << "the first library only";
  EXPECT_TRUE(TokenEvents().empty());
  EXPECT_TRUE(Failures(diagnostic_class::kImageLoad).empty());
}

TEST_F(LoadImageTest, AHeaderClaimingMoreThanTheMappedSizeIsNotReported) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  const std::u16string library = WriteImage(L"C:\\lib.dll");
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize() - 0x1000),
            STATUS_SUCCESS);
  EXPECT_TRUE(LoadEvents().empty());
  EXPECT_TRUE(Failures(diagnostic_class::kImageLoad).empty());
}

TEST_F(LoadImageTest, ExcludedCallersLoadWithoutEvents) {
  const std::u16string library = WriteImage(L"C:\\lib.dll");
  const std::u16string hostImage = WriteImage(L"C:\\host.exe");
  const struct {
    const char* name;
    ULONG state;
    ULONG64 filter;
    ULONG64 processFlags;
  } cases[] = {{"trusted", kEntryTrusted, 0, 0},
               {"filter flag 0x40000", 0, 0x40000, 0},
               {"a product process", 0, 0, 0x100000000ull},
               {"TrustedInstaller", 0, 0, 0x80000000ull}};
  const ULONG skippedBefore = TavsenLoadImageStatisticsRead().imagesSkipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = Launch(hostImage);
    ASSERT_NO_FATAL_FAILURE(MarkEntry(host.processId, c.state, c.filter, c.processFlags));
    ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);
  }
  EXPECT_TRUE(LoadEvents().empty());
  EXPECT_EQ(TavsenLoadImageStatisticsRead().imagesSkipped - skippedBefore, std::size(cases));
  EXPECT_TRUE(Failures(diagnostic_class::kImageLoad).empty());
}

TEST_F(LoadImageTest, AnUntrackedCallerIsSkippedOnlyWhileTheEnumerationRuns) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  const std::u16string library = WriteImage(L"C:\\lib.dll");
  TavsenProcessEntry* entry = Entry(host.processId);
  ASSERT_NE(entry, nullptr);
  TavsenReferenceProcessEntry(entry, 1);  // the removal takes one, as at an exit
  TavsenRemoveProcessEntry(entry);
  TavsenReleaseProcessEntry(entry, 1);

  // A process started before the driver, met before the enumeration found it.
  const ULONG skippedBefore = TavsenLoadImageStatisticsRead().imagesSkipped;
  TavsenUpdateProcessTableState(0, kTableEnumerated);
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);
  TavsenUpdateProcessTableState(kTableEnumerated, 0);
  EXPECT_EQ(TavsenLoadImageStatisticsRead().imagesSkipped - skippedBefore, 1u);
  EXPECT_TRUE(Failures(diagnostic_class::kImageLoad).empty());

  // Once the enumeration is done an untracked caller is a failure.
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase + kLibraryStride, ViewSize()),
            STATUS_SUCCESS);
  const auto failures = Failures(diagnostic_class::kImageLoad);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, 51u);
  EXPECT_TRUE(LoadEvents().empty());
}

TEST_F(LoadImageTest, ATokenChangedBeforeTheMainImageIsReportedOnce) {
  ASSERT_EQ(k::PsSetCreateProcessNotifyRoutine(ChangeTokenAfterCreation, k::FALSE), STATUS_SUCCESS);
  token_changer_ = true;
  const std::u16string image = WriteImage(L"C:\\tool.exe");
  const auto plain = Launch(image);
  g_change_next_token = true;
  const auto changed = Launch(image);
  ASSERT_FALSE(g_change_next_token);

  const auto events = TokenEvents();
  ASSERT_EQ(events.size(), 1u);
  const TokenEvent& e = events[0];
  EXPECT_EQ(e.processId, changed.processId);
  EXPECT_EQ(e.uniqueId, UniqueIdOf(changed.processId));
  EXPECT_EQ(e.changeMask, kTokenChangePrivileges);
  EXPECT_EQ(e.originalSession, 0x3E7u);
  EXPECT_EQ(e.newSession, 0x3E7u);
  EXPECT_EQ(e.originalPrivileges.size(), e.newPrivileges.size());
  EXPECT_NE(e.originalPrivileges, e.newPrivileges);
  EXPECT_TRUE(FlagsOf(changed.processId) & kProcessTokenChanged);
  EXPECT_FALSE(FlagsOf(plain.processId) & kProcessTokenChanged);
  EXPECT_TRUE(LoadEvents().empty()) << "main images give no event 1002";
  EXPECT_TRUE(Failures(diagnostic_class::kTokenChange).empty());
}

TEST_F(LoadImageTest, WithApcsDisabledTheOpenAndTheIdentificationRunOnAWorker) {
  UseApcDisabledLoader();
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  const std::u16string library = WriteImage(L"C:\\lib.dll", 500, 0x66);
  const ULONG queuedBefore = TavsenWorkQueueStatisticsRead().queued[1];
  ASSERT_EQ(kt::LoadImage(host.processId, library, kLibraryBase, ViewSize()), STATUS_SUCCESS);
  const auto events = LoadEvents();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(Failures(diagnostic_class::kImageLoad));
  EXPECT_EQ(events[0].packed.ImageFlags & 0xFF, kImageFlagApcsDisabled);
  EXPECT_EQ(events[0].name, library);
  EXPECT_EQ(std::vector<uint8_t>(events[0].packed.SHA256Hash, events[0].packed.SHA256Hash + 32),
            ToolDigest("sha256sum", L"C:\\lib.dll"));
  EXPECT_EQ(TavsenWorkQueueStatisticsRead().queued[1] - queuedBefore, 3u)
      << "the open, the identification and the handle's close";
}

// Each failure is taken by the road: the load itself always goes on, the
// image is reported neither half-filled nor at all, and the next load is
// reported again.
TEST_F(LoadImageTest, FailuresOfTheRoadFailOpen) {
  const auto host = Launch(WriteImage(L"C:\\host.exe"));
  const std::u16string library = WriteImage(L"C:\\lib.dll");
  const struct {
    const char* name;
    bool apcsDisabled;
    const char* routine;  // fails with STATUS_ACCESS_DENIED, or
    ULONG tag;            // its next allocation fails
    std::vector<std::pair<ULONG, ULONG>> failures;
  } cases[] = {
      {"no record",
       false,
       nullptr,
       kTagLoadImageRecord,
       {{static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 9}}},
      {"image not opened", false, "FltCreateFile", 0, {}},
      {"target not found",
       false,
       "PsLookupProcessByProcessId",
       0,
       {{static_cast<ULONG>(STATUS_ACCESS_DENIED), 13}}},
      {"caller's token user",
       false,
       "SeQueryInformationToken",
       0,
       {{static_cast<ULONG>(STATUS_ACCESS_DENIED), 22}}},
      // Before any item went back to the work-item list, so the next one comes from pool.
      {"deferred open without a work item", true, nullptr, kTagWorkItem, {}},
      {"deferred open without the loader's token", true, "SeCreateClientSecurity", 0, {}},
  };
  // Every load maps a view of its own.
  ULONG_PTR base = kLibraryBase;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.apcsDisabled && loader_ == TavsenLoadImageNotify) UseApcDisabledLoader();
    consumer_.Clear();
    if (c.routine) kt::FailRoutine(c.routine, STATUS_ACCESS_DENIED);
    if (c.tag) k::PoolFailTagAfterForTesting(c.tag, 0);
    EXPECT_EQ(kt::LoadImage(host.processId, library, base, ViewSize()), STATUS_SUCCESS);
    base += kLibraryStride;
    if (c.routine) kt::FailRoutine(c.routine, STATUS_SUCCESS);
    if (c.tag) k::PoolFailTagAfterForTesting(c.tag, -1);
    EXPECT_TRUE(LoadEvents().empty());
    EXPECT_EQ(Failures(diagnostic_class::kImageLoad), c.failures);
    ASSERT_EQ(kt::LoadImage(host.processId, library, base, ViewSize()), STATUS_SUCCESS);
    base += kLibraryStride;
    EXPECT_EQ(LoadEvents().size(), 1u) << "the road goes on";
  }
}

// ---- remote threads ----

TEST_F(LoadImageTest, OnlyAThreadFromAnUnrelatedProcessIsARemoteThread) {
  const std::u16string image = WriteImage(L"C:\\p.exe");
  const auto parent = Launch(image);
  const auto child = Launch(image, parent.processId);
  const auto other = Launch(image);
  EXPECT_TRUE(ThreadEvents().empty()) << "the first thread of a new process is its creator's";

  const ULONG local = kt::CreateThread(child.processId, child.processId);
  const ULONG fromParent = kt::CreateThread(child.processId, parent.processId);
  const ULONG fromSystem = kt::CreateThread(child.processId, 4);
  ASSERT_NE(local, 0u);
  ASSERT_NE(fromParent, 0u);
  ASSERT_NE(fromSystem, 0u);
  EXPECT_TRUE(ThreadEvents().empty());

  const ULONG injected = kt::CreateThread(child.processId, other.processId);
  const auto events = ThreadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].caller, other.processId);
  EXPECT_EQ(events[0].callerUnique, UniqueIdOf(other.processId));
  EXPECT_EQ(events[0].target, child.processId);
  EXPECT_EQ(events[0].targetUnique, UniqueIdOf(child.processId));
  EXPECT_EQ(events[0].thread, injected);
  EXPECT_TRUE(Failures(diagnostic_class::kRemoteThread).empty());
}

TEST_F(LoadImageTest, FilteredCreatorsMakeNoRemoteThreadEvents) {
  const std::u16string image = WriteImage(L"C:\\p.exe");
  const auto target = Launch(image);
  const struct {
    const char* name;
    ULONG state;
    ULONG64 filter;
    ULONG64 processFlags;
    ULONG TavsenRemoteThreadStatistics::*counter;
  } cases[] = {
      {"csrss", 0, 0, 0x20000000ull, &TavsenRemoteThreadStatistics::byCsrssOrLsass},
      {"lsass", 0, 0, 0x40000000ull, &TavsenRemoteThreadStatistics::byCsrssOrLsass},
      {"TrustedInstaller", 0, 0, 0x80000000ull, &TavsenRemoteThreadStatistics::byTrustedInstaller},
      {"a product process", 0, 0, 0x100000000ull, &TavsenRemoteThreadStatistics::byProductProcess},
      {"trusted", kEntryTrusted, 0, 0, &TavsenRemoteThreadStatistics::byTrusted},
      {"filter flag 0x200000", 0, 0x200000, 0, &TavsenRemoteThreadStatistics::byFilterFlag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto creator = Launch(image);
    ASSERT_NO_FATAL_FAILURE(MarkEntry(creator.processId, c.state, c.filter, c.processFlags));
    const ULONG before = TavsenRemoteThreadStatisticsRead().*c.counter;
    ASSERT_NE(kt::CreateThread(target.processId, creator.processId), 0u);
    EXPECT_EQ(TavsenRemoteThreadStatisticsRead().*c.counter - before, 1u);
  }
  EXPECT_TRUE(ThreadEvents().empty());
  EXPECT_TRUE(Failures(diagnostic_class::kRemoteThread).empty());
}

TEST_F(LoadImageTest, RemoteThreadFailuresGiveTheFailureEventAndNoEvent) {
  const std::u16string image = WriteImage(L"C:\\p.exe");
  const auto target = Launch(image);
  const auto creator = Launch(image);
  const struct {
    const char* name;
    const char* routine;
    ULONG location;
  } cases[] = {{"target process", "PsLookupProcessByProcessId", kRemoteThreadNoTarget},
               {"thread", "PsLookupThreadByThreadId", kRemoteThreadNoThread},
               {"target not tracked", nullptr, kRemoteThreadNoEntry}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consumer_.Clear();
    if (c.routine) kt::FailRoutine(c.routine, STATUS_ACCESS_DENIED);
    if (!c.routine) {
      TavsenProcessEntry* entry = Entry(target.processId);
      ASSERT_NE(entry, nullptr);
      TavsenReferenceProcessEntry(entry, 1);  // the removal takes one, as at an exit
      TavsenRemoveProcessEntry(entry);
      TavsenReleaseProcessEntry(entry, 1);
    }
    const ULONG thread = kt::CreateThread(target.processId, creator.processId);
    ASSERT_NE(thread, 0u) << "the thread is created whatever the driver met";
    if (c.routine) kt::FailRoutine(c.routine, STATUS_SUCCESS);
    EXPECT_TRUE(ThreadEvents().empty());
    const auto failures = Failures(diagnostic_class::kRemoteThread);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].second, c.location);
  }
}

}  // namespace
}  // namespace tavsen
