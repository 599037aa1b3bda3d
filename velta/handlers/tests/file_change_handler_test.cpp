// The file change handler fed with sensor payloads laid out as the sensor's
// manifest declares them, decoded by TDH, queued and handled on the thread
// pool, with a real process cache, a recording broker proxy, a fake driver
// and the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/file_change_handler.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
constexpr std::uint64_t kWriterUpid = 0x7001;
constexpr std::uint32_t kWriterPid = 700;

struct NewFileInput {
  std::wstring name = L"\\Device\\HarddiskVolume1\\Data\\a.txt";
  Kernel::CreateNewFilePackedData packed{};
  NewFileInput() {
    packed.RequestorProcessId = kWriterPid;
    packed.RequestorProcessUniqueId = kWriterUpid;
    packed.CreationTime = T + 1;
    packed.LastWriteTime = T + 2;
    packed.ChangeTime = T + 3;
    packed.FileAttributes = 0x20;
    packed.FileSize = 4096;
    packed.FileModificationFlags = 0x1;
  }
  std::vector<std::uint8_t> Build() const {
    Payload p;
    p.counted(name).binary({}).binary({});
    p.raw(&packed, sizeof(packed));
    return p.data();
  }
};

std::vector<std::uint8_t> RenamePayload(const std::wstring& old_name, const std::wstring& new_name,
                                        std::uint32_t new_flags,
                                        std::uint64_t upid = kWriterUpid) {
  Payload p;
  p.counted(old_name).counted(new_name).u32(kWriterPid).u64(upid).u32(0x1).u32(new_flags);
  p.u32(0).u32(1);
  return p.data();
}

std::vector<std::uint8_t> DeletePayload(const std::wstring& name, std::uint64_t upid = kWriterUpid) {
  Payload p;
  p.counted(name).u32(kWriterPid).u64(upid).u32(0x4).u32(1).u32(1);
  return p.data();
}

// The UTF-16 bytes of a text with embedded NULs.
std::vector<std::uint8_t> MultiSz(const std::wstring& text) {
  std::vector<std::uint8_t> out;
  for (wchar_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
  }
  return out;
}

const std::wstring kSessionManager =
    L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager";

std::vector<std::uint8_t> RegistryPayload(const std::wstring& key, const std::wstring& value,
                                          const std::vector<std::uint8_t>& captured,
                                          std::uint32_t data_size, std::uint32_t type = 7) {
  Kernel::RegistrySetValueKeyPackedData packed{};
  packed.DataType = type;
  packed.DataSize = data_size;
  packed.CallerProcessId = kWriterPid;
  packed.CallerProcessUniqueId = kWriterUpid;
  Payload p;
  p.counted(key).counted(value).binary(captured).binary({});
  p.raw(&packed, sizeof(packed)).u32(0);
  return p.data();
}

class FileChangeHandlerTest : public QueuedHandlerTest<FileChangeHandler> {
 protected:
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload, std::uint64_t time = T + 0x100) {
    SensorEvent event(id, std::move(payload), time);
    event.record.EventHeader.EventDescriptor.Version = (id == 1009 || id == 1010) ? 1 : 0;
    Handler().OnEvent(event.record);
  }
  // The cache keeps a removed record for a while: each test process gets
  // its own unique id.
  std::shared_ptr<system_audit::runtime_process_info> Writer(
      const std::wstring& path = L"C:\\Tools\\writer.exe", std::uint64_t upid = kWriterUpid) {
    return CachedProcess(kWriterPid, upid, path, 600);
  }
  std::vector<std::shared_ptr<const msg::FileChanged>> Sent() { return SentOf<msg::FileChanged>(); }
};

TEST_F(FileChangeHandlerTest, NewAndModifiedFilesBecomeMessagesWithTheirChangeTypeAndFlags) {
  auto writer = Writer();
  const struct {
    std::uint32_t modification;
    std::int32_t type;
  } cases[] = {{0x1, msg::kFileCreated}, {0x2, msg::kFileCreated}, {0x4, msg::kFileModified}};
  for (const auto& c : cases) {
    NewFileInput input;
    input.packed.FileModificationFlags = c.modification;
    input.packed.FileFlags = 0x3;
    Deliver(1009, input.Build());
  }
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]->operation(), cases[i].type);
    EXPECT_EQ(sent[i]->file_flags(), 0x3u);
    EXPECT_EQ(sent[i]->modification_flags(), cases[i].modification);
    EXPECT_EQ(sent[i]->file().file_path(), L"C:\\Data\\a.txt");
    EXPECT_EQ(sent[i]->file().file_size(), 4096u);
    EXPECT_EQ(sent[i]->file().creation_time(), T + 1);
    EXPECT_EQ(sent[i]->file().modifier_file_name(), L"C:\\Tools\\writer.exe");
    EXPECT_EQ(sent[i]->process(), writer);
    EXPECT_EQ(sent[i]->TimeStamp(), T + 0x100 - kEpoch);
    EXPECT_TRUE(sent[i]->previous_path().empty());
  }
}

TEST_F(FileChangeHandlerTest, AnExecutableIsWrittenBackToTheImageDatabaseUnsent) {
  Writer();
  context_.files.pe_types[L"C:\\Data\\tool.exe"] = 0x10B;
  NewFileInput input;
  input.name = L"\\Device\\HarddiskVolume1\\Data\\tool.exe";
  Deliver(1009, input.Build());
  ASSERT_TRUE(Drained());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(context_.store.updates, 1);
  ASSERT_EQ(context_.store.images.size(), 1u);
  EXPECT_FALSE(context_.store.images.begin()->second.sent());
  EXPECT_EQ(Log().Count("Skip collect info about file signature: file='C:\\Data\\tool.exe'"), 1u);
}

TEST_F(FileChangeHandlerTest, RenamesAndDeletionsCarryTheirOwnFields) {
  auto writer = Writer();
  Deliver(1015, RenamePayload(L"\\Device\\HarddiskVolume1\\Data\\setup.tmp",
                              L"\\Device\\HarddiskVolume1\\Data\\setup.EXE", 0x1));
  Deliver(1016, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\old.txt"));
  Deliver(1011, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\ignored.txt"));
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);

  EXPECT_EQ(sent[0]->operation(), msg::kFileRenamed);
  EXPECT_EQ(sent[0]->file_flags(), 0x11u);  // executable extension, no token
  EXPECT_EQ(sent[0]->modification_flags(), 0u);
  EXPECT_EQ(sent[0]->file().file_path(), L"C:\\Data\\setup.EXE");
  EXPECT_EQ(sent[0]->previous_path(), L"C:\\Data\\setup.tmp");
  EXPECT_EQ(sent[0]->previous_id(),
            context_.files.UniqueFileId(context_.files.FileSha256(L"C:\\Data\\setup.EXE"),
                                        L"C:\\Data\\setup.tmp"));
  EXPECT_EQ(sent[0]->file().zone_id(), 3);
  EXPECT_EQ(Log().Count("Renamed executable extension: file='C:\\Data\\setup.EXE'"), 1u);

  EXPECT_EQ(sent[1]->operation(), msg::kFileDeleted);
  EXPECT_EQ(sent[1]->file_flags(), 0u);
  EXPECT_EQ(sent[1]->file().image_hash(),
            context_.files.UniqueFileId({}, L"C:\\Data\\old.txt"));
  EXPECT_EQ(sent[1]->process(), writer);
  // The deleted file is never opened.
  EXPECT_EQ(context_.files.collected, std::vector<std::wstring>{L"C:\\Data\\setup.EXE"});
}

TEST_F(FileChangeHandlerTest, SkipRulesOfKnownWritersDropTheirFiles) {
  const struct {
    const wchar_t* process;
    const wchar_t* file;
    std::uint32_t flags;
    bool sent;
    const char* line;
    std::uint32_t sent_flags = 0;
  } cases[] = {
      {L"C:\\Program Files\\Internet Explorer\\iexplore.exe",
       L"C:\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\INetCache\\Low\\SuggestedSites.dat",
       0, false, "Skipped FileChangeNotification: file='"},
      {L"C:\\Tools\\other.exe",
       L"C:\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\INetCache\\Low\\SuggestedSites.dat",
       0, true, nullptr},
      {L"C:\\Windows\\explorer.exe", L"C:\\Users\\bob\\AppData\\Local\\Temp\\SYNAPSE\\x.dcm", 0,
       false, "Skipped FileChangeNotification for Synapse Workstation"},
      {L"C:\\Office\\InfoPath.exe", L"C:\\Users\\bob\\AppData\\Local\\Microsoft\\a.infopathxml",
       0, false, "Skipped FileChangeNotification for infopath"},
      {L"C:\\Tools\\FileOpenTruncateWriteClose.exe", L"C:\\Data\\x.bin", 0, false, nullptr},
      {L"C:\\Program Files\\Microsoft Office\\root\\WINWORD.EXE", L"C:\\Docs\\~$report.docx",
       0x40, false, "Skipped modification of ~$ files of MS Office: file='C:\\Docs\\~$report.docx'"},
      {L"C:\\Program Files\\Microsoft Office\\root\\WINWORD.EXE", L"C:\\Docs\\~$report.txt",
       0x40, true, nullptr, 0x50},
      {L"C:\\Program Files\\Microsoft Office\\root\\WINWORD.EXE", L"C:\\Docs\\A1B2.tmp", 0x40,
       false, "Skipped modification of temporary MS Office files"},
  };
  std::uint64_t upid = 0x7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.file));
    Writer(c.process, ++upid);
    context_.broker.Clear();
    NewFileInput input;
    input.packed.RequestorProcessUniqueId = upid;
    input.name = std::wstring(L"\\Device\\HarddiskVolume1") + (c.file + 2);
    input.packed.FileFlags = c.flags;
    Deliver(1009, input.Build());
    ASSERT_TRUE(Drained());
    ASSERT_EQ(Sent().size(), c.sent ? 1u : 0u);
    // A file marked 0x40 is opened with the writer's token and flagged 0x10.
    if (c.sent) {
      EXPECT_EQ(Sent()[0]->file_flags(), c.sent_flags);
    }
    if (c.line) {
      EXPECT_GE(Log().Count(c.line), 1u);
    }
  }
  EXPECT_FALSE(context_.files.token_requests.empty());
}

TEST_F(FileChangeHandlerTest, AnEventWhoseProcessComesLaterIsPublishedWithItsOwnTime) {
  NewFileInput input;
  Deliver(1009, input.Build(), T + 0x500);
  Deliver(1016, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\gone.txt"), T + 0x600);
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Handler().UnresolvedCount(), 2u);
  EXPECT_EQ(Log().Count("FileChange(create/modify) message delayed: target process not found in "
                        "the cache"),
            1u);

  clock_->Advance(std::chrono::seconds(1));
  Handler().ResolvePending();
  EXPECT_EQ(Handler().UnresolvedCount(), 2u);
  EXPECT_GE(Log().Count("Unresolved FileChaged result: target process was not found:\r\n"
                        "TargetUPID: 0x0000000000007001"),
            2u);

  clock_->Advance(std::chrono::seconds(2));
  auto writer = Writer();
  Handler().ResolvePending();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->TimeStamp(), T + 0x500 - kEpoch);
  EXPECT_EQ(sent[0]->operation(), msg::kFileCreated);
  EXPECT_EQ(sent[0]->process(), writer);
  EXPECT_FALSE(sent[0]->previous_id().empty());
  EXPECT_EQ(sent[1]->TimeStamp(), T + 0x600 - kEpoch);
  EXPECT_EQ(sent[1]->operation(), msg::kFileDeleted);
  EXPECT_EQ(sent[1]->file_flags(), 0u);
  EXPECT_EQ(Handler().UnresolvedCount(), 0u);
}

TEST_F(FileChangeHandlerTest, UnresolvedEventsAgeOutAfterTenSecondsOfTheMonotonicClock) {
  Deliver(1016, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\gone.txt"));
  ASSERT_TRUE(Drained());
  clock_->Advance(std::chrono::seconds(10));
  Handler().ResolvePending();
  EXPECT_EQ(Handler().UnresolvedCount(), 1u);  // exactly 10 s: still waiting
  clock_->Advance(std::chrono::milliseconds(1));
  Handler().ResolvePending();
  EXPECT_EQ(Handler().UnresolvedCount(), 0u);
  Writer();
  Handler().ResolvePending();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(FileChangeHandlerTest, ShutdownStopsTheRetryPassAndTheListIsBounded) {
  for (int i = 0; i < 10001; ++i) {
    FileChangeHandler::UnresolvedFileChange entry;
    entry.uniqueProcessId = kWriterUpid;
    entry.changeType = 4;
    entry.file.set_file_path(L"C:\\f" + std::to_wstring(i));
    Handler().AddUnresolved(std::move(entry));
  }
  EXPECT_EQ(Handler().UnresolvedCount(), 10000u);
  EXPECT_EQ(Log().Count("300 FileChangeHandler: unresolved list full, dropped upid=28673, "
                        "name='C:\\f0'"),
            1u);
  Writer();
  context_.shutting_down = true;
  Handler().ResolvePending();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Handler().UnresolvedCount(), 0u);
  EXPECT_EQ(Log().Count("Unresolved result queue was canceled: shutdown"), 1u);
}

TEST_F(FileChangeHandlerTest, WithServerProfileNothingIsParked) {
  context_.server_profile = true;
  Deliver(1016, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\gone.txt"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().UnresolvedCount(), 0u);
  EXPECT_EQ(Log().Count("FileChangeHandler: skip unresolved image upid=28673, "
                        "name='C:\\Data\\gone.txt'"),
            1u);
}

TEST_F(FileChangeHandlerTest, AProcessWritingMoreThanFiftyFilesASecondIsExcluded) {
  std::uint64_t upid = 0x7200;
  NewFileInput input;
  for (const int events : {50, 51}) {
    SCOPED_TRACE(events);
    handler_.reset();
    context_.sensor.flags.clear();
    context_.sensor.flags[kWriterPid] = 0x7;
    Writer(L"C:\\Tools\\writer.exe", ++upid);
    input.packed.RequestorProcessUniqueId = upid;
    for (int i = 0; i < events; ++i) Deliver(1009, input.Build());
    ASSERT_TRUE(Drained());
    const bool excluded = events > 50;
    EXPECT_EQ(context_.sensor.Flags(kWriterPid), excluded ? 0x60800007u : 0x7u);
    EXPECT_EQ(Handler().Statistics().Dropped(), excluded ? 1u : 0u);
    EXPECT_EQ(Log().Count("FileChangeHandler::NeedToSkip: speed=51 evts/sec, excluded pid=700"),
              excluded ? 1u : 0u);
  }
  // After a second the divisor is the elapsed time.
  clock_->Advance(std::chrono::seconds(2));
  Deliver(1009, input.Build());
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Dropped(), 1u);
}

TEST_F(FileChangeHandlerTest, AnUnknownProcessPassesTheRateCheck) {
  NewFileInput input;
  Deliver(1009, input.Build());
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Dropped(), 0u);
  EXPECT_EQ(Log().Count("FileChangeHandler::NeedToSkip: notification skipped pid=700, upid=28673 "
                        "not found."),
            1u);
}

TEST_F(FileChangeHandlerTest, TheThresholdFollowsTheTollcairnService) {
  const struct {
    bool exists, fails;
    std::uint32_t threshold;
    const char* line;
  } cases[] = {{false, false, 50, "400 FileChangeHandler: [CalculateSpeedTest] max = 50"},
               {true, false, 300, "400 FileChangeHandler: [CalculateSpeedTest] max = 300"},
               {true, true, 50, "300 FileChangeHandler: [CalculateSpeedTest] max = 50"}};
  for (const auto& c : cases) {
    handler_.reset();
    context_.services.clear();
    if (c.exists) context_.services.insert(L"QV.Tollcairn");
    context_.service_query_fails = c.fails;
    EXPECT_EQ(Handler().RateThreshold(), c.threshold);
    EXPECT_GE(Log().Count(c.line), 1u);
  }
}

TEST_F(FileChangeHandlerTest, APendingDeletionBecomesChangeTypeFive) {
  auto writer = Writer();
  const auto data = MultiSz(std::wstring(L"\\??\\C:\\a.tmp") + std::wstring(3, L'\0'));
  Deliver(1010, RegistryPayload(kSessionManager, L"PendingFileRenameOperations", data,
                                static_cast<std::uint32_t>(data.size())));
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->operation(), msg::kFileDeleteAtReboot);
  EXPECT_EQ(sent[0]->file_flags(), 0u);
  EXPECT_EQ(sent[0]->modification_flags(), 0u);
  EXPECT_EQ(sent[0]->file().file_path(), L"C:\\a.tmp");
  EXPECT_EQ(sent[0]->process(), writer);
  EXPECT_EQ(Log().Count("MOVEFILE_DELAY_UNTIL_REBOOT: triple terminating null character, fixed."),
            1u);
  EXPECT_EQ(Log().Count("MOVEFILE_DELAY_UNTIL_REBOOT: delete, processed."), 1u);
}

TEST_F(FileChangeHandlerTest, OtherPendingOperationsYieldTheirLinesAndNoMessage) {
  Writer();
  context_.files.directories.insert(L"C:\\dir");
  const std::wstring nul(1, L'\0');
  const struct {
    std::wstring key, value, text;
    const char* line;
  } cases[] = {
      {kSessionManager, L"PendingFileRenameOperations",
       L"\\??\\C:\\a.tmp" + nul + L"\\??\\C:\\b.tmp" + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: rename, skipped."},
      {kSessionManager, L"PendingFileRenameOperations",
       L"\\??\\C:\\d.tmp" + nul + nul + L"\\??\\C:\\a.tmp" + nul + L"\\??\\C:\\b.tmp" + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: rename, skipped."},
      {kSessionManager, L"PendingFileRenameOperations", L"C:\\a.tmp" + nul + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: delete, skipped, reason = unsupported pending operation "
       "format"},
      {kSessionManager, L"PendingFileRenameOperations", L"\\??\\C:\\dir" + nul + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: delete, skipped - path that is tagged for deletion is "
       "directory."},
      {L"\\REGISTRY\\USER\\S-1-5-18\\SYSTEM\\ControlSet001\\Control\\Session Manager",
       L"PendingFileRenameOperations", L"\\??\\C:\\a.tmp" + nul + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: REGISTRY\\MACHINE\\SYSTEM = 0"},
      {kSessionManager, L"pendingfilerenameoperations", L"\\??\\C:\\a.tmp" + nul + nul + nul,
       "MOVEFILE_DELAY_UNTIL_REBOOT: pendingfilerenameoperations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = Log().Count(c.line);
    const auto data = MultiSz(c.text);
    Deliver(1010, RegistryPayload(c.key, c.value, data, static_cast<std::uint32_t>(data.size())));
    ASSERT_TRUE(Drained());
    EXPECT_EQ(Log().Count(c.line), before + 1);
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_EQ(Log().Count("MOVEFILE_DELAY_UNTIL_REBOOT: pending operation registered."), 4u);
}

TEST_F(FileChangeHandlerTest, AShortCaptureReadsTheWholeValueFromTheRegistry) {
  Writer();
  namespace reg = platform::registry;
  const std::wstring key_path = L"SYSTEM\\ControlSet001\\Control\\Session Manager";
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_ALL_ACCESS, &key,
                                nullptr),
            ERROR_SUCCESS);
  const auto full = MultiSz(L"\\??\\C:\\old.tmp" + std::wstring(2, L'\0') + L"\\??\\C:\\b.tmp" +
                            std::wstring(3, L'\0'));
  ASSERT_EQ(reg::RegSetValueEx(key, L"PendingFileRenameOperations", 7, full.data(),
                               static_cast<DWORD>(full.size())),
            ERROR_SUCCESS);
  reg::RegCloseKey(key);
  const std::vector<std::uint8_t> captured(full.begin(), full.begin() + 10);
  Deliver(1010, RegistryPayload(kSessionManager, L"PendingFileRenameOperations", captured,
                                static_cast<std::uint32_t>(full.size())));
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->file().file_path(), L"C:\\b.tmp");
  EXPECT_EQ(Log().Count("Accessing registry, path = HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\"
                        "Control\\Session Manager\\PendingFileRenameOperations"),
            1u);
}

TEST_F(FileChangeHandlerTest, TheResolveTimerRetriesOnItsOwn) {
  context_.timer_ms = 1000;
  Deliver(1016, DeletePayload(L"\\Device\\HarddiskVolume1\\Data\\gone.txt"));
  ASSERT_TRUE(Drained());
  Writer();
  // The timer queue runs on the injectable clock: move it a second at a time.
  bool sent = false;
  for (int i = 0; i < 40 && !sent; ++i) {
    clock_->Advance(std::chrono::milliseconds(1000));
    sent = context_.broker.WaitForCount(1, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_GE(Log().Count("FileChangeHandler resolve info: size = "), 1u);
}

// Every write of the flags holds at least the bits of the write before it
// when two writers add bits at once.
class HistorySensor : public FakeSensor {
 public:
  std::uint64_t QueryProcessFlags(DWORD pid) override {
    const auto value = FakeSensor::QueryProcessFlags(pid);
    std::this_thread::yield();  // widen the window between read and write
    return value;
  }
  bool SetProcessFlags(DWORD pid, std::uint64_t value) override {
    std::lock_guard lock(mutex);
    history.push_back(value);
    flags[pid] = value;
    return true;
  }
  std::vector<std::uint64_t> history;
};

TEST(SensorProcessFlags, ConcurrentOrsNeverLoseEachOthersBits) {
  HistorySensor sensor;
  auto writer = [&](std::uint64_t base) {
    for (int i = 0; i < 2000; ++i) sensor.OrProcessFlags(9, base << (i % 16));
  };
  std::thread a(writer, 0x1), b(writer, 0x10000);
  a.join();
  b.join();
  ASSERT_EQ(sensor.history.size(), 4000u);
  for (std::size_t i = 1; i < sensor.history.size(); ++i)
    ASSERT_EQ(sensor.history[i] & sensor.history[i - 1], sensor.history[i - 1]) << i;
  EXPECT_EQ(sensor.Flags(9), 0xFFFFFFFFu);
}

TEST(FileChangeHandlerRules, WildcardsAndPendingPaths) {
  EXPECT_TRUE(WildcardMatchNoCase(L"C:\\Users\\Bob\\x.DCM", L"c:\\users\\*\\*.dcm"));
  EXPECT_TRUE(WildcardMatchNoCase(L"abc", L"a?c"));
  EXPECT_FALSE(WildcardMatchNoCase(L"abcd", L"a?c"));
  EXPECT_TRUE(WildcardMatchNoCase(L"", L"*"));
  EXPECT_EQ(FileChangeHandler::PendingDeletePath(std::wstring(L"\\??\\C:\\x") + L'\0' +
                                                L"\\??\\C:\\y"),
            L"C:\\y");
  EXPECT_THROW(FileChangeHandler::PendingDeletePath(L"C:\\y"), std::runtime_error);
}

// The retry pass the file, image-load and API monitor resolvers share.
TEST(UnresolvedListRetryPass, DoneEntriesGoTheOthersStayAheadOfNewOnesAndAShutdownDropsTheRest) {
  UnresolvedList<int> list;
  const auto none = [](const int&) {};
  for (int i = 1; i <= 5; ++i) list.Add(i, none);
  int canceled = 0;
  list.RetryPass([] { return false; }, [&] { ++canceled; },
                 [&](int& value) {
                   if (value == 2) list.Add(6, none);  // arrives during the pass
                   return value % 2 == 1;
                 });
  EXPECT_EQ(canceled, 0);
  EXPECT_EQ(list.TakeAll(), (std::list<int>{2, 4, 6}));

  for (int i = 1; i <= 3; ++i) list.Add(i, none);
  int stepped = 0;
  list.RetryPass([&] { return stepped == 2; }, [&] { ++canceled; },
                 [&](int&) {
                   ++stepped;
                   return false;
                 });
  EXPECT_EQ(stepped, 2);
  EXPECT_EQ(canceled, 1);
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace VELTA::BL::testing
