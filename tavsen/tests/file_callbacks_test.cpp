// The file-operation callbacks on the simulated Filter Manager: verdicts on
// opens and sections through real message-port receivers, the rename and
// creation-time events, the loopback control, failure points reached by
// fault injection, and a set-information completion above APC level.
#include "platform/kernel/pool.h"
#include "tavsen/tests/file_ops_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using testing::FileOpsTest;
using testing::ServiceThread;

// The status a denied open or section comes back with. The tests compare against it to tell a
// filter's denial from success.
constexpr NTSTATUS kAccessDenied = Status(0xC0000022u);
constexpr ULONG kDeny = TAVSEN_VERDICT_DENY;
// The cacheable bit is combined with a verdict and lets the driver keep the answer with the
// stream. The section test relies on it: after one cacheable deny, the next executable mapping is
// refused without a message.
constexpr ULONG kCacheableDeny = TAVSEN_VERDICT_CACHEABLE | TAVSEN_VERDICT_DENY;
constexpr ULONG kCacheableAllow = TAVSEN_VERDICT_CACHEABLE | TAVSEN_VERDICT_ALLOW;

using FileCallbacksTest = FileOpsTest;

// The receiver answers every request with a deny, so the status of each open shows whether it was
// asked about at all: the existing file is refused, while the new file succeeds under the same
// receiver.
TEST_F(FileCallbacksTest, AnEndpointsDenyCancelsTheOpenOfAnExistingFile) {
  MakeFile(L"C:\\secret.txt");
  ServiceThread& t = Thread(StartService());
  // The third argument is a mask with one bit per request kind, made by shifting 1 by the kind.
  // Only kinds whose bit is set reach this endpoint, so here it gets opens and no sections.
  ASSERT_EQ(t.Register(u"opens", 0, 1u << TAVSEN_REQUEST_KIND_FILE_OPEN, 5000), S_OK);
  t.StartReceiver([](const auto&) { return kDeny; });

  const kt::FileOutcome denied = Open(u"C:\\secret.txt", k::GENERIC_READ, k::FILE_OPEN);
  EXPECT_EQ(denied.status, kAccessDenied);
  EXPECT_TRUE(denied.blocked);
  // The request has to be known to have arrived before the list is indexed. ASSERT ends the test
  // here if it has not, so element 0 is never read from an empty list.
  ASSERT_TRUE(t.WaitForReceived(1));
  const std::vector<uint8_t> request = t.received()[0];
  // Requests are checked as raw bytes: the kind is the 32-bit value at offset 8 and the process
  // that opened the file is at offset 48.
  EXPECT_EQ(testing::U32(request, 8), TAVSEN_REQUEST_KIND_FILE_OPEN);
  EXPECT_EQ(testing::U32(request, 48), pid_) << "the opener";
  EXPECT_EQ(Diagnostic(diagnostic_class::kBlockedOperations).size(), 1u) << "5602";

  // A new file is never held up: no request for it.
  const kt::FileOutcome created = Open(u"C:\\new.txt", k::GENERIC_WRITE, k::FILE_CREATE);
  EXPECT_EQ(created.status, STATUS_SUCCESS);
  // Still one request, the one from the denied open. The count would be 2 if the create had been
  // sent to the endpoint.
  EXPECT_EQ(t.received().size(), 1u);
  kt::CloseFile(created.file);
}

// A missing answer must not lock users out of their files. The open waits for a verdict that does
// not come and then succeeds, with blocked left false.
TEST_F(FileCallbacksTest, AFailedVerdictRoadLetsTheOpenThrough) {
  MakeFile(L"C:\\slow.txt");
  ServiceThread& t = Thread(StartService());
  // The last argument is 50 here and 5000 in the tests whose receivers do answer, which keeps this
  // test short.
  ASSERT_EQ(t.Register(u"opens", 0, 1u << TAVSEN_REQUEST_KIND_FILE_OPEN, 50), S_OK);
  t.StartReceiver([](const auto&) { return 0u; });  // never answers
  const kt::FileOutcome outcome = Open(u"C:\\slow.txt", k::GENERIC_READ, k::FILE_OPEN);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_FALSE(outcome.blocked);
  kt::CloseFile(outcome.file);
}

// Counts messages to tell an asked verdict from a cached one: the open is the first, the first
// executable section the second, the repeated section adds none, and the section after the
// writable mapping is the third.
TEST_F(FileCallbacksTest, ACachedDenyFailsAnExecutableSectionWithoutAMessage) {
  MakeFile(L"C:\\tool.exe");
  // Sections are asked about files whose opens are tracked: the endpoint
  // also takes the opens (and allows them).
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(
      t.Register(u"sections", 1,
                 (1u << TAVSEN_REQUEST_KIND_SECTION) | (1u << TAVSEN_REQUEST_KIND_FILE_OPEN), 5000),
      S_OK);
  // One receiver serves both kinds and picks its answer by the kind at offset 8. The open has to
  // be allowed, or there would be no file object to map.
  t.StartReceiver([](const std::vector<uint8_t>& request) {
    return testing::U32(request, 8) == TAVSEN_REQUEST_KIND_SECTION ? kCacheableDeny
                                                                   : kCacheableAllow;
  });

  const kt::FileOutcome open =
      Open(u"C:\\tool.exe", k::GENERIC_READ | k::FILE_EXECUTE, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  const kt::FileOutcome first = kt::MapFile(open.file, k::PAGE_EXECUTE);
  EXPECT_EQ(first.status, kAccessDenied);
  EXPECT_TRUE(first.blocked);
  // Two messages are expected because the open was asked about as well. The section's request is
  // therefore at index 1, not 0.
  ASSERT_TRUE(t.WaitForReceived(2));
  EXPECT_EQ(testing::U32(t.received()[1], 8), TAVSEN_REQUEST_KIND_SECTION);

  const kt::FileOutcome second = kt::MapFile(open.file, k::PAGE_EXECUTE);
  EXPECT_EQ(second.status, kAccessDenied) << "from the stream's cache";
  EXPECT_EQ(t.received().size(), 2u) << "no second message";
  // A denial served from the cache is recorded like one from the endpoint, so two refused sections
  // give two diagnostics although only one section message was sent.
  EXPECT_EQ(Diagnostic(diagnostic_class::kBlockedOperations).size(), 2u) << "5601 twice";

  // A section for writing changes the file: the cached deny goes with it.
  EXPECT_EQ(kt::MapFile(open.file, k::PAGE_READWRITE).status, STATUS_SUCCESS);
  EXPECT_EQ(kt::MapFile(open.file, k::PAGE_EXECUTE).status, kAccessDenied);
  // The writable mapping itself sent nothing; the count rises from 2 to 3 only for the executable
  // mapping that followed it. The status alone would not show this, since a cached deny gives the
  // same one.
  EXPECT_EQ(t.received().size(), 3u) << "asked again";
  kt::CloseFile(open.file);
}

// The receiver denies whatever it is asked, so a mapping that succeeds here proves that no request
// was made. The last step turns a switch on and repeats a mapping to show that the switch made the
// difference.
TEST_F(FileCallbacksTest, SectionsTheSwitchesExcludeAreNotAsked) {
  MakeFile(L"C:\\lib.dll");
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.Register(u"sections", 0, 1u << TAVSEN_REQUEST_KIND_SECTION, 5000), S_OK);
  t.StartReceiver([](const auto&) { return kDeny; });
  // Opened for writing, so the handle is tracked without an endpoint for opens.
  const kt::FileOutcome open =
      Open(u"C:\\lib.dll", k::GENERIC_READ | k::GENERIC_WRITE, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);

  *TavsenConfigFlags() = 0x2000;  // SkipKernelModeSections
  // The mapping is executable and would be asked about in user mode. KernelMode together with the
  // flag set above is what excludes it.
  EXPECT_EQ(kt::MapFile(open.file, k::PAGE_EXECUTE, k::KernelMode).status, STATUS_SUCCESS);
  *TavsenConfigFlags() = 0;  // ProcessDataScanSections off
  EXPECT_EQ(
      kt::MapFile(open.file, k::PAGE_READONLY, k::UserMode, k::FSRTL_FSP_TOP_LEVEL_IRP).status,
      STATUS_SUCCESS);
  EXPECT_EQ(t.received().size(), 0u);
  // Each skipped section moves its own counter once. This shows that the two mappings were left
  // out for the intended reasons and not by some other early exit.
  const TavsenFileCallbackCounters counters = TavsenFileCallbackCountersRead();
  EXPECT_EQ(counters.kernelSections, 1u);
  EXPECT_EQ(counters.dataScanSections, 1u);

  *TavsenConfigFlags() = 0x4000;  // ProcessDataScanSections on: asked
  // The same arguments as the mapping that passed a moment ago. Only the configuration flag has
  // changed, and the deny now reaches the caller.
  EXPECT_EQ(
      kt::MapFile(open.file, k::PAGE_READONLY, k::UserMode, k::FSRTL_FSP_TOP_LEVEL_IRP).status,
      kAccessDenied);
  EXPECT_EQ(t.received().size(), 1u);
  kt::CloseFile(open.file);
}

TEST_F(FileCallbacksTest, AReadOnlyOpenWithoutAnEndpointIsSkippedAndReportsNothing) {
  MakeFile(L"C:\\read.txt");
  const kt::FileOutcome open = Open(u"C:\\read.txt", k::GENERIC_READ, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  k::PFLT_CONTEXT context = nullptr;
  k::PFLT_INSTANCE instance = nullptr;
  // The instance comes back referenced and has to be released with FltObjectDereference, which is
  // done once the context lookup is over.
  ASSERT_EQ(TavsenGetVolumeInstance(filter_, open.file, &instance), STATUS_SUCCESS);
  EXPECT_EQ(k::FltGetStreamHandleContext(instance, open.file, &context), STATUS_NOT_FOUND)
      << "no contexts for the handle";
  k::FltObjectDereference(instance);
  kt::CloseFile(open.file);
  // The skip counters are indexed by reason, so this checks why the open was left alone as well as
  // that it was.
  EXPECT_EQ(TavsenFileCallbackCountersRead().skips[kSkipReadOnlyOpen], 1u);
  EXPECT_TRUE(Sensor(kEventCreateNewFile).empty());
  EXPECT_TRUE(Failures().empty());
}

TEST_F(FileCallbacksTest, RenamesAndCreationTimesAreReported) {
  MakeFile(L"C:\\draft.txt");
  // Renaming needs DELETE access and setting times needs FILE_WRITE_ATTRIBUTES, so both are asked
  // for on the one handle that serves all three operations below.
  const kt::FileOutcome open =
      Open(u"C:\\draft.txt", k::GENERIC_WRITE | k::DELETE | k::FILE_WRITE_ATTRIBUTES, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  EXPECT_EQ(kt::RenameFile(open.file, u"final.txt", true).status, STATUS_SUCCESS);
  // The creation time is the last argument, and a zero time means that it is left unchanged. This
  // call sets a creation time and is reported; the next passes zero there and is not.
  EXPECT_EQ(kt::SetFileTimes(open.file, 0, 0x01D0000000000000).status, STATUS_SUCCESS);
  EXPECT_EQ(kt::SetFileTimes(open.file, 0x01D0000000000000, 0).status, STATUS_SUCCESS)
      << "no creation time: nothing to report";
  kt::CloseFile(open.file);

  const auto renames = Sensor(kEventRenameFile);
  ASSERT_EQ(renames.size(), 1u);
  const testing::RenameEvent rename = testing::DecodeRename(renames[0].data);
  EXPECT_EQ(rename.oldName, u"\\Device\\HarddiskVolume1\\draft.txt");
  // The rename was given only "final.txt". The event carries the full device path, resolved
  // against the directory of the old name.
  EXPECT_EQ(rename.newName, u"\\Device\\HarddiskVolume1\\final.txt");
  EXPECT_EQ(rename.processId, pid_);
  EXPECT_EQ(rename.oldFlags, kFileMainStream);
  EXPECT_EQ(rename.newFlags, kFileMainStream);
  EXPECT_EQ(rename.renameFlags, 0x1u) << "replace if exists";

  const auto times = Sensor(kEventChangeFileCreationTime);
  ASSERT_EQ(times.size(), 1u);
  testing::EventFields f(times[0].data);
  // The time was set after the rename, so this event must carry the new name. The old one here
  // would mean that a stale name was reported.
  EXPECT_EQ(f.Text(), u"\\Device\\HarddiskVolume1\\final.txt");
  // The reader moves through the fields in order, so the 8 bytes in front of the new time have to
  // be taken even though their value is not checked.
  f.Get<ULONG64>();
  EXPECT_EQ(f.Get<ULONG64>(), 0x01D0000000000000ull);
  EXPECT_EQ(f.Get<ULONG>(), pid_);
}

TEST_F(FileCallbacksTest, ARenameWithItsEventOffStillEmptiesTheVerdictCache) {
  // The mask has one bit per event, counted from 1000: bit 9 is event 1009. The rename event is
  // thereby off, while the rename callback still has work to do.
  EnableSensor(1ull << 9);  // 1009 only
  MakeFile(L"C:\\moved.txt");
  const kt::FileOutcome open = Open(u"C:\\moved.txt", k::GENERIC_WRITE | k::DELETE, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  k::PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(TavsenGetVolumeInstance(filter_, open.file, &instance), STATUS_SUCCESS);
  k::PFLT_CONTEXT raw = nullptr;
  // Returns a reference, held across the rename so that the context can be read afterwards. It is
  // released before the instance and the file.
  ASSERT_EQ(k::FltGetStreamContext(instance, open.file, &raw), STATUS_SUCCESS);
  auto* stream = static_cast<TavsenStreamContext*>(raw);
  // No endpoint is registered, so the cache is filled by hand. Any nonzero values do, as the
  // rename has to bring both fields back to 0.
  stream->verdicts[TAVSEN_REQUEST_KIND_FILE_OPEN].verdict = TAVSEN_VERDICT_ALLOW;
  stream->lastReportedProcess = 77;
  EXPECT_EQ(kt::RenameFile(open.file, u"elsewhere.txt", false).status, STATUS_SUCCESS);
  EXPECT_EQ(stream->verdicts[TAVSEN_REQUEST_KIND_FILE_OPEN].verdict, 0u);
  EXPECT_EQ(stream->lastReportedProcess, 0u);
  k::FltReleaseContext(stream);
  k::FltObjectDereference(instance);
  kt::CloseFile(open.file);
  EXPECT_TRUE(Sensor(kEventRenameFile).empty());
}

// Name queries and paged memory are not available at DISPATCH_LEVEL, so the completion has to put
// its work off until the IRQL allows it. The event must still arrive with the new name.
TEST_F(FileCallbacksTest, ASetInformationCompletedAtDispatchLevelIsReportedWhenSafe) {
  MakeFile(L"C:\\late.txt");
  const kt::FileOutcome open = Open(u"C:\\late.txt", k::GENERIC_WRITE | k::DELETE, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // Applies to the next operation only, so it has to stand directly before the rename. An
  // operation put between them would use it up.
  kt::CompleteNextOperationAtDispatchLevel();
  EXPECT_EQ(kt::RenameFile(open.file, u"later.txt", false).status, STATUS_SUCCESS);
  kt::CloseFile(open.file);
  // Shows that the deferred path was really taken. Without this check the test would also pass if
  // the completion had run at a low IRQL.
  EXPECT_EQ(TavsenFileCallbackCountersRead().deferredCompletions, 1u);
  const auto renames = Sensor(kEventRenameFile);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(testing::DecodeRename(renames[0].data).newName,
            u"\\Device\\HarddiskVolume1\\later.txt");
}

TEST_F(FileCallbacksTest, TheLoopbackControlIsHandledOnlyWithTheDriversIdentifier) {
  // The identifier has to exist before it is copied on the next line, and it is deleted at the end
  // of the test.
  ASSERT_EQ(TavsenCreateLoopbackIdentifier(), STATUS_SUCCESS);
  const GUID id = *TavsenLoopbackIdentifier();
  // Builds the control's 24-byte input: the identifier in bytes 0 to 15, the version at 16 and the
  // flags at 20. The 12-byte case below is therefore too short to hold even the identifier.
  auto input = [&](const GUID& guid, ULONG version, ULONG flags) {
    std::vector<uint8_t> bytes(24);
    std::memcpy(bytes.data(), &guid, 16);
    std::memcpy(bytes.data() + 16, &version, 4);
    std::memcpy(bytes.data() + 20, &flags, 4);
    return bytes;
  };
  const kt::FileOutcome open = Open(u"C:\\shared.txt", k::GENERIC_WRITE, k::FILE_OPEN_IF);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // The last field is compared with the outcome's blocked flag, which is set when the filter
  // finished the request itself. Input without the driver's identifier is passed on; with it, even
  // a refused version or flag is answered by the driver.
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    NTSTATUS status;
    bool completedByDriver;
  } cases[] = {
      {"another identifier", input(GUID{1, 2, 3, {4}}, 1, 0x200), STATUS_INVALID_DEVICE_REQUEST,
       false},
      {"too short to hold one", std::vector<uint8_t>(12), STATUS_INVALID_DEVICE_REQUEST, false},
      {"version 2", input(id, 2, 0x200), Status(0xC00000BBu), true},
      {"a flag out of range", input(id, 1, 0x4000), Status(0xC00000F0u), true},
      {"the loopback mark", input(id, 1, kHandleLoopback), STATUS_SUCCESS, true},
  };
  for (const Case& c : cases) {
    const kt::FileOutcome outcome = kt::FsControl(open.file, kLoopbackFsctl, c.input);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    EXPECT_EQ(outcome.blocked, c.completedByDriver) << c.what;
  }
  kt::CloseFile(open.file);
  const auto created = Sensor(kEventCreateNewFile);
  ASSERT_EQ(created.size(), 1u);
  // Only the last case was accepted, and its handle mark shows up as a file flag in the event for
  // the new file.
  EXPECT_EQ(testing::DecodeNewFile(created[0].data).fileFlags & kFileLoopback, kFileLoopback);
  TavsenDeleteLoopbackIdentifier();
}

// Each failure point reached through the kernel's fault injection lets the
// operation pass and is reported by 5401 with its point.
TEST_F(FileCallbacksTest, FailurePointsLetTheOperationPassAndAreReported) {
  MakeFile(L"C:\\victim.txt");
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(
      t.Register(u"everything", 0,
                 (1u << TAVSEN_REQUEST_KIND_FILE_OPEN) | (1u << TAVSEN_REQUEST_KIND_SECTION), 5000),
      S_OK);
  t.StartReceiver([](const auto&) { return TAVSEN_VERDICT_ALLOW; });
  // Differs from the other statuses used here, so finding it in the report ties that report to the
  // injected fault.
  constexpr NTSTATUS kInjected = Status(0xC0000185u);
  enum Operation { kOpen, kSection, kRename };
  struct Case {
    const char* routine;
    Operation operation;
    ULONG failurePoint;
    UCHAR major;
  } cases[] = {
      {"FltGetInstanceContext", kOpen, kFailInstanceContext, k::IRP_MJ_CREATE},
      {"FltGetFileNameInformation", kOpen, kFailFileName, k::IRP_MJ_CREATE},
      {"FltParseFileNameInformation", kOpen, kFailParseName, k::IRP_MJ_CREATE},
      {"FltQueryInformationFile", kOpen, kFailFileInformation, k::IRP_MJ_CREATE},
      {"FltQuerySecurityObject", kOpen, kFailSecurity, k::IRP_MJ_CREATE},
      {"FltGetFileNameInformationUnsafe", kSection, kFailSectionName,
       k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION},
      {"SeQueryInformationToken", kSection, kFailTokenPrivileges,
       k::IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION},
      {"FltGetStreamHandleContext", kRename, kFailStreamHandleContext, k::IRP_MJ_SET_INFORMATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    // The open to map or rename is made before the fault is set.
    kt::FileOutcome open{};
    if (c.operation != kOpen) {
      open = Open(u"C:\\victim.txt", k::GENERIC_READ | k::GENERIC_WRITE | k::DELETE, k::FILE_OPEN);
      ASSERT_EQ(open.status, STATUS_SUCCESS);
    }
    // Drain first, then clear: events still on their way from the setup open or the previous case
    // would otherwise arrive later and be taken for this case's failure.
    EXPECT_TRUE(platform::etw::test::Drain());
    consumer_.Clear();
    kt::FailRoutine(c.routine, kInjected);
    kt::FileOutcome outcome{};
    switch (c.operation) {
      case kOpen:
        outcome = Open(u"C:\\victim.txt", k::GENERIC_READ, k::FILE_OPEN);
        // The file is handed to the shared variable so that the close at the end of the loop
        // serves all three operations.
        open = outcome;
        break;
      case kSection:
        outcome = kt::MapFile(open.file, k::PAGE_EXECUTE);
        break;
      case kRename:
        // After this the file is no longer called victim.txt. The rename case stands last because
        // the other cases open the file by its old name.
        outcome = kt::RenameFile(open.file, u"victim2.txt", true);
        break;
    }
    // STATUS_SUCCESS turns the fault off again. This comes before the close and the next case, so
    // neither of them runs into it.
    kt::FailRoutine(c.routine, STATUS_SUCCESS);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS) << "fails open";
    EXPECT_FALSE(outcome.blocked);
    const auto failures = Failures();
    ASSERT_FALSE(failures.empty());
    // Only the first report is compared, as one fault may lead to further ones.
    EXPECT_EQ(failures[0].failurePoint, c.failurePoint);
    EXPECT_EQ(failures[0].status, kInjected);
    EXPECT_EQ(failures[0].major, c.major);
    if (open.file) kt::CloseFile(open.file);
  }
}

// A name the Filter Manager will not give on the caller's thread is asked
// for again on a worker thread, impersonating the caller.
TEST_F(FileCallbacksTest, ANameRefusedOnTheCallersThreadIsQueriedOnAWorker) {
  // Fails one query only, so the second attempt on the worker can succeed. That is why no failure
  // is expected and the event still carries the full name.
  kt::FailNextNameQuery();
  const kt::FileOutcome open = Open(u"C:\\worker.txt", k::GENERIC_WRITE, k::FILE_CREATE);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  kt::CloseFile(open.file);
  EXPECT_TRUE(Failures().empty());
  const auto created = Sensor(kEventCreateNewFile);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(testing::DecodeNewFile(created[0].data).name, u"\\Device\\HarddiskVolume1\\worker.txt");
}

// Names of network opens: only files on ordinary shares are of interest.
TEST_F(FileCallbacksTest, OnlyFilesOnOrdinarySharesAreNetworkFilesOfInterest) {
  // A name counts when a server, an ordinary share and a file remain after the parts that begin
  // with a semicolon. The second case comes down to \server\share\a.txt and counts;
  // \;LanmanRedirector\server leaves only a server and does not.
  const struct {
    std::u16string name;
    bool interesting;
  } cases[] = {
      {u"\\server\\share\\report.docx", true},
      {u"\\;LanmanRedirector\\;Z:000003e7\\server\\share\\a.txt", true},
      {u"\\server\\IPC$\\x", false},
      {u"\\dc\\SYSVOL\\policy.ini", false},
      {u"\\dc\\NETLOGON\\logon.cmd", false},
      {u"\\server", false},
      {u"\\;LanmanRedirector\\server", false},
      {u"\\a", false},
  };
  for (const auto& c : cases) {
    k::FILE_OBJECT fileObject;
    // The FILE_OBJECT is built by hand, without an open. FileName only points at characters it
    // does not own, so KsimName is set first and must not change until the call is over.
    fileObject.KsimName = c.name;
    k::RtlInitUnicodeString(&fileObject.FileName, fileObject.KsimName.c_str());
    k::FLT_RELATED_OBJECTS objects{sizeof objects, 0,           filter_, nullptr,
                                   nullptr,        &fileObject, nullptr};
    k::FLT_CALLBACK_DATA data{};
    EXPECT_EQ(TavsenIsRemoteFileOfInterest(&data, &objects), c.interesting)
        << std::string(c.name.begin(), c.name.end());
  }
}

// Runs a second, smaller filter beside the full one. It has no context registration, so it cannot
// attach contexts to files.
TEST_F(FileCallbacksTest, TheReducedRegistrationOnlyResolvesNames) {
  k::FLT_REGISTRATION r{};
  TavsenBuildReducedFilterRegistration(&Unload, &r);
  EXPECT_EQ(r.Size, 0x58);
  EXPECT_EQ(r.Version, 0x0200);
  EXPECT_EQ(r.ContextRegistration, nullptr);
  k::PFLT_FILTER reduced = nullptr;
  int driverObject = 0;
  ASSERT_EQ(k::FltRegisterFilter(&driverObject, &r, &reduced), STATUS_SUCCESS);
  ASSERT_EQ(k::FltStartFiltering(reduced), STATUS_SUCCESS);
  EnableSensor(0);  // the full filter stays quiet
  const kt::FileOutcome open = Open(u"C:\\reduced.txt", k::GENERIC_WRITE, k::FILE_CREATE);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  kt::WriteFile(open.file, 0, {1});
  kt::CloseFile(open.file);
  // The filter is unregistered before the names are counted, so that none of its work is still
  // under way.
  k::FltUnregisterFilter(reduced);
  EXPECT_EQ(kt::OutstandingFileNames(), 0u) << "every name it asked for was released";
  EXPECT_TRUE(Failures().empty());
}

TEST_F(FileCallbacksTest, NoMemoryForTheSetInformationRecordLetsTheRenamePass) {
  MakeFile(L"C:\\short.txt");
  const kt::FileOutcome open = Open(u"C:\\short.txt", k::GENERIC_WRITE | k::DELETE, k::FILE_OPEN);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // Fails the first allocation with this tag. It is armed after the open, so that only the rename
  // can meet it.
  k::PoolFailTagOrdinalForTesting(kTagSetInformationRecord, 1);
  EXPECT_EQ(kt::RenameFile(open.file, u"short2.txt", false).status, STATUS_SUCCESS);
  // Ends the injected failure before the close, so that the rest of the test allocates normally.
  k::PoolResetForTesting();
  kt::CloseFile(open.file);
  EXPECT_TRUE(Sensor(kEventRenameFile).empty());
  const auto failures = Failures();
  // Exactly one report, from the record that could not be allocated, with the status for
  // insufficient resources. The rename is done but goes without its event.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failurePoint, kFailSetInformationRecord);
  EXPECT_EQ(failures[0].status, Status(0xC000009Au));
}

}  // namespace
}  // namespace tavsen
