// The process road as the kernel drives it: processes started through the
// kernel's test control run the create-process notify routine, which
// identifies and hashes the image, asks the service's endpoint for a verdict
// and writes event 1000; exits write event 1001. A trace session reads the
// events; digests are compared with md5sum and sha256sum of the image file.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "tavsen/tests/process_start_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using testing::CreateEvent;
using testing::kSession;
using testing::kVolume;
using testing::ProcessStartTest;
using testing::ServiceThread;
using testing::ToolDigest;
using testing::U16At;

TEST_F(ProcessStartTest, StartReportsTheImageDigestsAndTheAncestorsAndExitReportsTheEnd) {
  StartRoad();
  const auto a = Launch(WriteImage(L"C:\\a.exe", 100, 0x11));
  const auto b = Launch(WriteImage(L"C:\\b.exe", 200, 0x22), a.processId);
  const auto c = Launch(WriteImage(L"C:\\c.exe", 70000, 0x33), b.processId);
  ASSERT_EQ(c.status, STATUS_SUCCESS);
  ASSERT_FALSE(c.terminated);

  CreateEvent event;
  ASSERT_TRUE(CreateEventOf(c.processId, &event));
  EXPECT_EQ(event.name, kVolume + u"\\c.exe");
  EXPECT_EQ(event.commandLine, u"\"" + kVolume + u"\\c.exe\" --run");
  EXPECT_EQ(event.Md5(), ToolDigest("md5sum", L"C:\\c.exe"));
  EXPECT_EQ(event.Sha256(), ToolDigest("sha256sum", L"C:\\c.exe"));
  EXPECT_EQ(event.trailing[0], u"Velta Test Makers");
  EXPECT_EQ(event.trailing[3], u"app.exe");
  EXPECT_EQ(event.packed.FileVersion, 0x0001000200030004u);
  EXPECT_EQ(event.packed.FileSize, image_.size() + 70000);
  EXPECT_EQ(event.packed.Characteristics, 0x022E);
  EXPECT_EQ(event.packed.Subsystem, 2);
  EXPECT_EQ(event.trailing[6], kVolume + u"\\b.exe");
  EXPECT_EQ(event.trailing[8], kVolume + u"\\a.exe");
  EXPECT_EQ(event.packed.ParentProcessId, b.processId);
  EXPECT_EQ(event.packed.GrandparentProcessId, a.processId);
  const auto parentSha = ToolDigest("sha256sum", L"C:\\b.exe");
  const auto grandparentSha = ToolDigest("sha256sum", L"C:\\a.exe");
  EXPECT_EQ(std::vector<uint8_t>(event.packed.ParentSHA256Hash, event.packed.ParentSHA256Hash + 32),
            parentSha);
  EXPECT_EQ(std::vector<uint8_t>(event.packed.GrandparentSHA256Hash,
                                 event.packed.GrandparentSHA256Hash + 32),
            grandparentSha);
  // Hashed for want of a cached digest, then cached; a plain name on a volume with stream contexts.
  const ULONG64 flags = event.packed.ProcessFlags;
  EXPECT_EQ(flags & 0xDD000, kImageHashedUncached | kImageHashStored | kImageStreamContexts |
                                 kImageNameWithoutStream)
      << std::hex << flags;
  EXPECT_TRUE(flags & 0x800) << "the image's own file object was cleaned up: reopened";

  EXPECT_EQ(kt::ExitProcess(c.processId, 7), STATUS_SUCCESS);
  EXPECT_EQ(ExitEventsOf(c.processId), 1u);
  EXPECT_EQ(Entry(c.processId), nullptr);
  EXPECT_TRUE(StartFailurePoints().empty());
}

TEST_F(ProcessStartTest, AnUnchangedImageIsTakenFromTheCacheAndAWrittenOneHashedAgain) {
  StartRoad();
  const std::u16string image = WriteImage(L"C:\\tool.exe", 5000);
  const auto first = Launch(image);
  const auto second = Launch(image);
  CreateEvent one, two;
  ASSERT_TRUE(CreateEventOf(first.processId, &one));
  ASSERT_TRUE(CreateEventOf(second.processId, &two));
  EXPECT_TRUE(one.packed.ProcessFlags & kImageHashedUncached);
  EXPECT_EQ(two.packed.ProcessFlags &
                (kImageHashFromCache | kImageHashedUncached | kImageHashedStale | kImageHashStored),
            kImageHashFromCache);
  EXPECT_EQ(two.Sha256(), one.Sha256());
  EXPECT_EQ(two.packed.ProcessFlags & 0x800, 0u) << "no read of the file at all";

  // A write through the file system changes the USN: the digests are computed again.
  {
    DWORD error = 0;
    auto file = platform::fs::File::Open(L"C:\\tool.exe", platform::fs::GENERIC_WRITE, 7,
                                         platform::fs::OPEN_EXISTING, 0, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_EQ(file.Seek(0, platform::fs::FILE_END), ERROR_SUCCESS);
    ASSERT_EQ(file.Write("changed", 7), ERROR_SUCCESS);
  }
  const auto third = Launch(image);
  CreateEvent three;
  ASSERT_TRUE(CreateEventOf(third.processId, &three));
  EXPECT_EQ(three.packed.ProcessFlags &
                (kImageHashFromCache | kImageHashedUncached | kImageHashedStale | kImageHashStored),
            kImageHashedStale | kImageHashStored)
      << std::hex << three.packed.ProcessFlags;
  EXPECT_EQ(three.Sha256(), ToolDigest("sha256sum", L"C:\\tool.exe"));
  EXPECT_NE(three.Sha256(), one.Sha256());
  const auto fourth = Launch(image);
  CreateEvent four;
  ASSERT_TRUE(CreateEventOf(fourth.processId, &four));
  EXPECT_TRUE(four.packed.ProcessFlags & kImageHashFromCache);
  EXPECT_EQ(four.Sha256(), three.Sha256());
}

TEST_F(ProcessStartTest, AChildOfATrustedProcessIsEnteredWithoutVerdictOrEvent) {
  StartRoad();
  const ULONG service = StartService();
  ServiceThread& endpoint = Thread(service);
  ASSERT_EQ(endpoint.Register(u"starts", 0, 1, 5000), S_OK);
  endpoint.StartReceiver([](const auto&) { return TAVSEN_VERDICT_ALLOW; });

  const auto parent = Launch(WriteImage(L"C:\\parent.exe"));
  ASSERT_TRUE(endpoint.WaitForReceived(1));
  TavsenProcessEntry* entry = Entry(parent.processId);
  ASSERT_NE(entry, nullptr);
  TavsenUpdateFlags32(&entry->StateFlags, kEntryTrusted, 0);
  TavsenReleaseProcessEntry(entry, 1);

  const auto child = Launch(WriteImage(L"C:\\child.exe"), parent.processId);
  ASSERT_FALSE(child.terminated);
  TavsenProcessEntry* childEntry = Entry(child.processId);
  ASSERT_NE(childEntry, nullptr) << "entered all the same";
  EXPECT_EQ(childEntry->StateFlags & (kEntryVerdictPending | kEntryStartReported), 0u);
  TavsenReleaseProcessEntry(childEntry, 1);
  CreateEvent event;
  EXPECT_FALSE(CreateEventOf(child.processId, &event));
  EXPECT_TRUE(CreateEventOf(parent.processId, &event));
  EXPECT_EQ(endpoint.received().size(), 1u) << "only the parent's start was asked about";
  // Its exit is not reported either: its start never was.
  EXPECT_EQ(kt::ExitProcess(child.processId, 0), STATUS_SUCCESS);
  EXPECT_EQ(ExitEventsOf(child.processId), 0u);
}

TEST_F(ProcessStartTest, ADeniedStartIsTerminatedWithAccessDeniedAndNeverReported) {
  StartRoad();
  const ULONG service = StartService();
  ServiceThread& endpoint = Thread(service);
  ASSERT_EQ(endpoint.Register(u"starts", 0, 1, 5000), S_OK);
  endpoint.StartReceiver([](const std::vector<uint8_t>& request) {
    // The request names the image by its normalized name.
    return U16At(request, u"denied.exe") ? TAVSEN_VERDICT_DENY : TAVSEN_VERDICT_ALLOW;
  });
  const auto denied = Launch(WriteImage(L"C:\\denied.exe"));
  EXPECT_TRUE(denied.terminated);
  EXPECT_EQ(denied.exitStatus, STATUS_ACCESS_DENIED);
  const auto allowed = Launch(WriteImage(L"C:\\allowed.exe"));
  EXPECT_FALSE(allowed.terminated);
  ASSERT_EQ(endpoint.received().size(), 2u);

  CreateEvent event;
  EXPECT_FALSE(CreateEventOf(denied.processId, &event));
  EXPECT_EQ(ExitEventsOf(denied.processId), 0u);
  EXPECT_EQ(Entry(denied.processId), nullptr) << "removed at its exit";
  EXPECT_TRUE(CreateEventOf(allowed.processId, &event));
  EXPECT_EQ(consumer_.From(diagnostic_class::kBlockedOperations).size(), 1u);
}

TEST_F(ProcessStartTest, FailuresOnTheWayLetTheProcessRunAndNameTheirStep) {
  StartRoad();
  struct Case {
    const char* routine;  // failed from the start to the end of the case
    bool nameQuery;       // the next name query fails instead
    ULONG failurePoint;
    bool entered;
  } cases[] = {
      {"SeQueryInformationToken", false, 24, false},
      {"ZwQueryInformationProcess", false, 50, false},
      {"FltCreateFile", false, 47, false},
      {nullptr, true, 17, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine ? c.routine : "name query");
    consumer_.Clear();
    const std::u16string image = WriteImage(L"C:\\f" + std::to_wstring(n++) + L".exe");
    if (c.routine) kt::FailRoutine(c.routine, STATUS_INSUFFICIENT_RESOURCES);
    if (c.nameQuery) k::test::FailNextNameQuery();
    const auto outcome = Launch(image);
    if (c.routine) kt::FailRoutine(c.routine, STATUS_SUCCESS);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_FALSE(outcome.terminated);
    EXPECT_EQ(StartFailurePoints(), std::vector<ULONG>{c.failurePoint});
    TavsenProcessEntry* entry = Entry(outcome.processId);
    EXPECT_EQ(entry != nullptr, c.entered);
    if (entry) TavsenReleaseProcessEntry(entry, 1);
    CreateEvent event;
    EXPECT_FALSE(CreateEventOf(outcome.processId, &event));
    kt::ExitProcess(outcome.processId, 0);
  }
}

TEST_F(ProcessStartTest, RunningProcessesAreEnteredQuietlyAndReportedByTheCapture) {
  const auto early = Launch(WriteImage(L"C:\\early.exe", 10));
  const auto later = Launch(WriteImage(L"C:\\later.exe", 20), early.processId);
  StartRoad();
  EXPECT_TRUE(Sensor(kEventCreateProcess).empty());
  EXPECT_TRUE(TavsenProcessTableState() & kTableEnumerated);
  EXPECT_TRUE(FlagsOf(early.processId) & 0x200);
  EXPECT_TRUE(FlagsOf(4) & 0x800000) << "the System process";

  EXPECT_EQ(TavsenCmdCaptureState(), STATUS_SUCCESS);
  const auto events = Sensor(kEventCreateProcess);
  ASSERT_EQ(events.size(), 3u) << "System, early, later";
  std::vector<ULONG> order;
  for (const auto& e : events) {
    CreateEvent parsed;
    ASSERT_TRUE(CreateEvent::Parse(e.data, &parsed));
    order.push_back(parsed.packed.ProcessId);
    EXPECT_TRUE(parsed.packed.ProcessFlags & kProcessFlagEnumerated);
    if (parsed.packed.ProcessId == later.processId) {
      EXPECT_EQ(parsed.Sha256(), ToolDigest("sha256sum", L"C:\\later.exe"));
      EXPECT_EQ(parsed.trailing[6], kVolume + u"\\early.exe");
    }
  }
  EXPECT_EQ(order, (std::vector<ULONG>{4, early.processId, later.processId}));
  // Reported now, so their exits are too.
  EXPECT_EQ(kt::ExitProcess(later.processId, 0), STATUS_SUCCESS);
  EXPECT_EQ(ExitEventsOf(later.processId), 1u);
}

TEST_F(ProcessStartTest, ADownloadedImageAndTheSystemFolderServicesAreMarked) {
  StartRoad();
  const std::u16string downloaded = WriteImage(L"C:\\setup.exe");
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  ASSERT_EQ(::setxattr(platform::fs::ToHostPath(L"C:\\setup.exe").c_str(),
                       "user.velta.stream.Zone.Identifier", zone.data(), zone.size(), 0),
            0);
  const std::u16string plain = WriteImage(L"C:\\plain.exe");
  const std::u16string svchost = WriteImage(L"C:\\Windows\\System32\\svchost.exe");
  const std::u16string lsass = WriteImage(L"C:\\Windows\\System32\\LSASS.EXE");
  const std::u16string elsewhere = WriteImage(L"C:\\Windows\\svchost.exe");
  struct Case {
    const std::u16string* image;
    ULONG64 flags;  // of 0x8000000 and the system-folder bits
    ULONG streams;
  } cases[] = {
      {&downloaded, kImageZoneIdentifier, 2},
      {&plain, 0, 1},
      {&svchost, 0x400000000ull, 1},
      {&lsass, 0x40000000ull, 1},
      {&elsewhere, 0, 1},
  };
  constexpr ULONG64 kMarks = kImageZoneIdentifier | 0x400000000ull | 0x40000000ull | 0x20000000ull |
                             0x200000000ull | 0x1000000000ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image->begin(), c.image->end()));
    const auto outcome = Launch(*c.image);
    CreateEvent event;
    ASSERT_TRUE(CreateEventOf(outcome.processId, &event));
    EXPECT_EQ(event.packed.ProcessFlags & kMarks, c.flags);
    EXPECT_EQ(event.packed.NumberOfStreams, c.streams);
  }
}

TEST_F(ProcessStartTest, AnImageLoadOfASkippedFileIsNotExamined) {
  WriteImage(L"C:\\lib.dll");
  kt::FileOpen open;
  open.path = u"C:\\lib.dll";
  const kt::FileOutcome opened = kt::OpenFile(open);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  struct Case {
    ULONG64 config;
    ULONG64 stampedRevision;
    bool skipped;
  } cases[] = {{0x400, 7, true},
               {0x400, 6, false},
               {0, 7, false},
               // Revisions are 64-bit system times: the high half counts.
               {0x400, 7 + (1ull << 32), false}};
  const ULONG64 saved = *TavsenConfigFlags();
  for (const Case& c : cases) {
    *TavsenConfigFlags() = c.config;
    TavsenImageIdentity image{};
    image.filter = filter_;
    image.fileObject = opened.file;
    image.md5Algorithm = &md5_;
    image.sha256Algorithm = &sha_;
    image.imageLoad = true;
    image.fileControlFlags = 0x1;
    image.fileControlRevision = c.stampedRevision;
    image.currentFileControlRevision = 7;
    EXPECT_EQ(TavsenIdentifyProcessImage(&image), STATUS_SUCCESS);
    EXPECT_EQ((image.ownership & kImageSkippedByFileControl) != 0, c.skipped);
    EXPECT_EQ(image.hashesValid, !c.skipped) << "a skipped image is neither queried nor hashed";
    EXPECT_EQ(image.FileSize != 0, !c.skipped);
    TavsenReleaseImageIdentity(&image);
  }
  *TavsenConfigFlags() = saved;
  kt::CloseFile(opened.file);
}

TEST_F(ProcessStartTest, AnExitFilteredProcessIsNotReportedAtItsEnd) {
  StartRoad();
  const auto quiet = Launch(WriteImage(L"C:\\quiet.exe"));
  const auto plain = Launch(WriteImage(L"C:\\plain.exe"));
  TavsenProcessEntry* entry = Entry(quiet.processId);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->StateFlags & kEntryStartReported);
  TavsenUpdateFlags64(&entry->FilterFlags, 0x20000, 0);
  TavsenReleaseProcessEntry(entry, 1);
  EXPECT_EQ(kt::ExitProcess(quiet.processId, 0), STATUS_SUCCESS);
  EXPECT_EQ(kt::ExitProcess(plain.processId, 0), STATUS_SUCCESS);
  EXPECT_EQ(ExitEventsOf(quiet.processId), 0u);
  EXPECT_EQ(ExitEventsOf(plain.processId), 1u);
  EXPECT_EQ(Entry(quiet.processId), nullptr) << "removed all the same";
}

}  // namespace
}  // namespace tavsen
