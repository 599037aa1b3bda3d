// The IOC scan's phases over a host root: the file roots the settings and
// hints choose, exclusions, per-file failures, the process filter, the
// registry hint, the critical areas and the historical browser visits, with
// OpenIOC documents compiled by the real loader and matched by the real
// matcher.
#include "velta/tasks/ioc_scan_phases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/eventlog/host.h"
#include "platform/eventlog/test_control.h"
#include "platform/registry/registry.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/nt_registry_path.h"
#include "settings/tasks/scan_task_settings.h"
#include "tool/bl_util/find_no_case.h"
#include "tool/system/file_io.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"
#include "velta/tasks/tests/ioc_test_documents.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

namespace stdfs = std::filesystem;
using Settings::IocScannerSettings;

// A type of its own, so that EXPECT_THROW can tell a requested stop from some other runtime_error
// raised in a phase.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// An OpenIOC 1.0 document with one indicator item.
std::string Document(const std::string& id, const std::string& document, const std::string& search,
                     const std::string& condition, const std::string& type,
                     const std::string& content) {
  // The operator is passed but makes no difference here: with a single item, OR and AND give the
  // same answer.
  return testing::IocDocument(
      id, testing::IocItem("item-" + id, document, search, condition, type, content), "OR");
}

// The fixture is itself the IocScanHost, so IocScanPhases(*this) calls back into the test for its
// processes, its stop checks and its matching. Matcher, result, pending list and term counter are
// kept for the whole test: a second phase run in the same test adds to what the first one left.
class IocScanPhasesTest : public platform::testing::HostRootTest, public IocScanHost {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    TakeTaskChannel();
    detail::SettingsLogger();
    stdfs::copy(IOC_SCHEMA_DIR, drive_c() / "Program", stdfs::copy_options::recursive);
    stdfs::create_directories(drive_c() / "Docs");
  }

  // The stream is a temporary, so the file is flushed and closed when the statement ends and
  // Load() can read it at once. Documents added after Load() are not seen by the matcher.
  void AddDocument(const std::string& name, const std::string& text) {
    std::ofstream(drive_c() / "Docs" / name) << text;
  }
  void Load() {
    const std::atomic<bool> cancel{false};
    for (const auto& hunt :
         system_audit::ioc::create_loader(1, testing::IocSchemas(L"C:\\Program\\"))
             ->load_folder(L"C:\\Docs\\", cancel)) {
      // The matcher and the pending list are filled together: each hunt the matcher knows starts
      // out as pending, and a match takes its id off that list.
      pending_.push_back(hunt->uuid());
      matcher_.add_hunt(hunt);
    }
  }
  // ASSERT_TRUE returns from this helper only. A failed write is reported as a failure, but the
  // calling test goes on.
  static void SetEnvironmentValue(const wchar_t* name, const std::wstring& value) {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, name, value));
  }
  static std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid,
                                                                     const std::wstring& image) {
    return testing::IocProcess(pid, image);
  }

  // IocScanHost
  bool MatchItem(const IocTerm& term, HuntProgressList& progress,
                 HuntProgressList& matched) override {
    // Counted before matching, so terms_ tells how many items a phase offered, whether or not a
    // document matched or was even loaded.
    ++terms_;
    return BL::MatchItem(matcher_, term, progress, matched, result_, pending_);
  }
  void ThrowIfCanceled() const override {
    // Only the flag decides. A test sets stop_ before it starts a phase, and the phase leaves by
    // this exception at its next check.
    if (stop_) throw Stopped();
  }
  bool IsStopRequested() const override { return stop_; }
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> Processes() override {
    return processes_;
  }
  // Neither process memory nor a kill chain store exists in these tests, so the phases run here
  // have to cope with null for both.
  std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() override { return nullptr; }
  VELTA::kill_chain::EventStorage* KillChain() override { return nullptr; }

  HuntMatcher matcher_;
  Settings::IocScannerResult result_;
  PendingHunts pending_;
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes_;
  HuntProgressList progress_;
  int terms_ = 0;
  bool stop_ = false;
};

TEST(IocPathFilters, FindNoCaseAndExclusionsArePlainPrefixesIgnoringCase) {
  // The first A of the run fails, as AAA is not aab; the match starts at the second, index 2. An
  // empty needle is found at 0, not reported as missing.
  EXPECT_EQ(FindNoCase(L"xAAAB", L"aab"), 2u);
  EXPECT_EQ(FindNoCase(L"xAAAB", L""), 0u);
  EXPECT_EQ(FindNoCase(L"xAAAB", L"c"), std::wstring_view::npos);
  // The prefix is not tied to a whole folder name, so C:\Temp also excludes C:\TempFiles. It has
  // to stand at the start, though: the same text further inside a path excludes nothing, nor does
  // a path shorter than the prefix.
  const std::vector<std::wstring> excludes{L"C:\\Temp"};
  const struct {
    const wchar_t* path;
    bool excluded;
  } cases[] = {{L"c:\\temp\\a.exe", true},
               {L"C:\\TempFiles\\b.exe", true},
               {L"D:\\C:\\Temp\\c.exe", false},
               {L"C:\\Tem", false}};
  for (const auto& c : cases) EXPECT_EQ(IsExcluded(excludes, c.path), c.excluded) << c.path;
  EXPECT_FALSE(IsExcluded({}, L"C:\\Temp\\a.exe"));
}

TEST_F(IocScanPhasesTest, HintsAreSearchedCaseInsensitivelyAndABadOneMatchesNothing) {
  logging::testing::ScopedCapture capture("task");
  // After C++ unescaping the pattern is \\temp\\, that is, temp between two literal backslashes.
  // It may match anywhere in the path and in any case.
  EXPECT_TRUE(MatchesHint(L"\\\\temp\\\\", L"C:\\Users\\a\\TEMP\\x.exe"));
  EXPECT_FALSE(MatchesHint(L"\\\\temp\\\\", L"C:\\Windows\\x.exe"));
  EXPECT_TRUE(MatchesHint(L"^c:", L"C:\\x.exe"));
  // The anchor is honoured: the path holds an x but ends in e, so x$ finds nothing.
  EXPECT_FALSE(MatchesHint(L"x$", L"C:\\x.exe"));
  EXPECT_FALSE(MatchesHint(L"[temp", L"C:\\temp\\x.exe"));
  // The unclosed bracket is reported once and the call returns false. A caller cannot tell a
  // malformed hint from one that does not match except by this line.
  EXPECT_EQ(capture->Count("200 Invalid hint='[temp': "), 1u);
  // A hint whose search runs away reaches the engine's limit and matches nothing.
  EXPECT_FALSE(MatchesHint(L"(a|a)*[bc]", std::wstring(40, L'a')));
  // Either branch can take each of the 40 letters, which allows 2^40 ways through the run before
  // the lack of a b or c is settled. The abandoned search is logged in the same form as a
  // malformed pattern.
  EXPECT_EQ(capture->Count("200 Invalid hint='(a|a)*[bc]': "), 1u);
}

// The service's own process, 0, 4 and ended ones are never scanned; with a
// hint only the processes whose image path it finds are.
TEST_F(IocScanPhasesTest, ProcessesOutsideTheHintAndTheSystemsOwnAreSkipped) {
  // No document was added, so nothing can match. The test rests on the term counter and the log
  // lines alone.
  Load();
  auto ended = Process(30, L"C:\\Temp\\ended.exe");
  ended->set_terminated();
  // self.exe and ended.exe both lie under Temp and would pass the hint, so only the own process id
  // and the terminated mark can keep them out. in.exe and out.exe differ only in their folder,
  // which leaves that pair to the hint.
  processes_ = {Process(0, L""),
                Process(4, L"System"),
                Process(platform::GetCurrentProcessId(), L"C:\\Temp\\self.exe"),
                ended,
                Process(10, L"C:\\Users\\a\\TEMP\\in.exe"),
                Process(20, L"C:\\Windows\\out.exe")};
  IocScannerSettings settings;
  settings.ProcessItem.UseHint = true;
  settings.ProcessItem.Hint = L"\\\\temp\\\\";
  logging::testing::ScopedCapture capture("task");
  IocScanPhases(*this).ScanProcesses(settings, progress_);
  // Of the six processes only pid 10 reaches the matcher.
  EXPECT_EQ(terms_, 1);
  EXPECT_EQ(capture->Count("400 IoC: scanning process: path='C:\\Users\\a\\TEMP\\in.exe', pid=10"),
            1u);
  // A process the hint turns down leaves a line of its own, which shows that it was seen and
  // passed over.
  EXPECT_EQ(
      capture->Count("400 IoC: scanning process skipped: path='C:\\Windows\\out.exe', pid=20"), 1u);
  EXPECT_EQ(capture->Count("IoC: scanning processes: sections=false, peinfos=false, imports=false, "
                           "exports=false, use_hint=true, hint=\\\\temp\\\\"),
            1u);
}

// The RegistryItemHint value replaces the predefined keys, even when they
// are switched off.
TEST_F(IocScanPhasesTest, TheRegistryHintOverridesThePredefinedKeys) {
  SetEnvironmentValue(L"RegistryItemHint", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Hinted");
  {
    // The inner block closes the key before the scan opens it.
    winapi::scoped_reg_key key(winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Hinted",
                                                      platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, L"v", L"x"));
  }
  IocScannerSettings settings;
  // With the predefined keys off, a key can be scanned here only because of the hint.
  settings.RegistryItem.UsePredefinedKeyPath = false;
  logging::testing::ScopedCapture task("task");
  logging::testing::ScopedCapture bl("bl");
  IocScanPhases(*this).ScanRegistry(settings, progress_);
  // A lower bound on purpose: the check is that the hinted key yields terms, not how many terms a
  // key with one value makes.
  EXPECT_GE(terms_, 1);
  // The hint is announced on the bl channel and the keys visited on the task channel, hence the
  // two captures.
  EXPECT_EQ(bl->Count("500 IoC: registry scan, hint = HKEY_LOCAL_MACHINE\\SOFTWARE\\Hinted"), 1u);
  EXPECT_EQ(task->Count("400 IoC: scanning registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Hinted"),
            1u);
  EXPECT_EQ(task->Count("IoC: registry scan: use predefined path"), 0u);
}

TEST_F(IocScanPhasesTest, CriticalAreasAreEachUsersTempAndDownloadsThenTheTempFolders) {
  // Writes one user profile the way Windows lists them: a subkey named by the SID, with the
  // profile folder in ProfileImagePath.
  const auto profile = [](const wchar_t* sid, const wchar_t* path) {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE,
        std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sid,
        platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, L"ProfileImagePath", path));
  };
  // The local system and local service accounts are listed as profiles too, but they add no
  // folders to the expected list; only alice does.
  profile(L"S-1-5-18", L"%SystemRoot%\\system32\\config\\systemprofile");
  profile(L"S-1-5-19", L"C:\\Windows\\ServiceProfiles\\LocalService");
  profile(L"S-1-5-21-1-1001", L"C:\\Users\\alice");
  // The order is part of the check, since the vectors are compared whole: a user's Temp, then
  // Downloads, then the temporary folders.
  std::vector<std::wstring> expected{L"C:\\Users\\alice\\Local Settings\\Temp",
                                     L"C:\\Users\\alice\\Downloads",
                                     winapi::expand_environment_text(L"%Temp%")};
  const std::wstring system_temp = winapi::expand_environment_text(L"%SystemRoot%\\Temp");
  // %Temp% may expand to the same folder as %SystemRoot%\Temp. The list then has three entries
  // instead of four, because a folder is not to be listed twice.
  if (expected.back() != system_temp) expected.push_back(system_temp);
  EXPECT_EQ(GetCriticalAreas(), expected);
}

// A FileItemHint naming a file gives no root; the custom areas are still
// walked; an exclusion is a plain prefix; a FIFO is refused by the file term
// and logged for itself; a document matched by two files gives one entry.
TEST_F(IocScanPhasesTest, FileRootsExclusionsAndPerFileFailures) {
  // The digest is that of the single letter a. Files written with "a" below match the document,
  // and z.txt with "b" does not.
  AddDocument("file.ioc", Document("doc-file", "FileItem", "FileItem/Md5sum", "is", "md5",
                                   "0cc175b9c0f1b6a831c399e269772661"));
  Load();
  ASSERT_EQ(pending_.size(), 1u);
  // Three files hold the matching letter: x.exe, sub\y.exe and TempFiles\w.exe. The last two fall
  // to the exclusions, so x.exe has to be the only match of the first run.
  stdfs::create_directories(drive_c() / "Temp" / "sub");
  stdfs::create_directories(drive_c() / "TempFiles");
  std::ofstream(drive_c() / "Temp" / "x.exe") << "a";
  std::ofstream(drive_c() / "Temp" / "sub" / "y.exe") << "a";
  std::ofstream(drive_c() / "Temp" / "z.txt") << "b";
  std::ofstream(drive_c() / "TempFiles" / "w.exe") << "a";
  // Opening a FIFO for reading blocks until a writer appears. One that was opened like a plain
  // file would hang the walk rather than fail it.
  ASSERT_EQ(::mkfifo((drive_c() / "Temp" / "pipe").c_str(), 0600), 0);
  SetEnvironmentValue(L"FileItemHint", L"C:\\Temp\\x.exe");

  IocScannerSettings settings;
  settings.FileItem.ScanCrititcalAreas = false;
  settings.FileItem.ScanCustomAreas = true;
  settings.FileItem.CustomAreas = {L"C:\\Temp", L"C:\\TempFiles"};
  settings.FileItem.UseExcludes = true;
  // The first entry differs from the folder in case; the second stops in the middle of a folder
  // name. Both still exclude.
  settings.FileItem.Excludes = {L"c:\\temp\\SUB", L"C:\\TempF"};
  logging::testing::ScopedCapture capture("task");
  const auto matched = IocScanPhases(*this).ScanFiles(settings, progress_);
  EXPECT_EQ(capture->Count("200 Invalid hint='C:\\Temp\\x.exe'. Must be a directory"), 1u);
  // Whole lines are compared here because Count accepts part of a line, and the text for C:\Temp
  // is also the beginning of the one for C:\Temp\sub.
  const auto lines = capture->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "400 IoC: scanning directory: C:\\Temp"), 1);
  EXPECT_EQ(capture->Count("400 IoC: scanning file: C:\\Temp\\sub\\y.exe was excluded"), 1u);
  EXPECT_EQ(capture->Count("400 IoC: scanning file: C:\\TempFiles\\w.exe was excluded"), 1u);
  // The pipe is the only failure, and x.exe is still matched in the same walk: one bad file does
  // not end the phase.
  EXPECT_EQ(capture->Count("200 IoC: scan failed: "), 1u);
  EXPECT_EQ(capture->Count(", path = C:\\Temp\\pipe"), 1u);
  ASSERT_EQ(matched.size(), 1u);
  ASSERT_EQ(result_.Results.size(), 1u);
  EXPECT_EQ(result_.Results[0]->Uuid, L"doc-file");
  ASSERT_EQ(result_.Results[0]->FileItems.size(), 1u);
  EXPECT_EQ(result_.Results[0]->FileItems[0]->Path, L"C:\\Temp\\x.exe");
  // The match took the document's id off the pending list.
  EXPECT_TRUE(pending_.empty());

  // The same files found again match the document again: one entry still.
  std::ofstream(drive_c() / "Temp" / "sub" / "v.exe") << "a";
  // The hint value is still set, but the folder is now sub alone and nothing is excluded, so y.exe
  // and v.exe are both scanned.
  settings.FileItem.Excludes.clear();
  settings.FileItem.CustomAreas = {L"C:\\Temp\\sub"};
  // The returned list covers this call only and has an element per matching file: y.exe and v.exe.
  // The result gathers by document, so its single entry grows from one file item to three with
  // x.exe from the first run.
  EXPECT_EQ(IocScanPhases(*this).ScanFiles(settings, progress_).size(), 2u);
  ASSERT_EQ(result_.Results.size(), 1u);
  EXPECT_EQ(result_.Results[0]->FileItems.size(), 3u);
}

TEST_F(IocScanPhasesTest, AStopEndsTheFileWalkAfterTheFileUnderWay) {
  Load();
  stdfs::create_directories(drive_c() / "Walk");
  for (int i = 0; i < 5; ++i) std::ofstream(drive_c() / "Walk" / (std::to_string(i) + ".txt")) << i;
  IocScannerSettings settings;
  settings.FileItem.ScanCrititcalAreas = false;
  settings.FileItem.ScanCustomAreas = true;
  settings.FileItem.CustomAreas = {L"C:\\Walk"};
  // The stop is already set when the walk begins, yet one term is counted below: the check comes
  // after a file has been handled, not before it.
  stop_ = true;
  EXPECT_THROW(IocScanPhases(*this).ScanFiles(settings, progress_), Stopped);
  EXPECT_EQ(terms_, 1);
}

// The historical phase matches the browser visits inside the interval, both
// ends included.
TEST_F(IocScanPhasesTest, HistoricalBrowserVisitsInsideTheIntervalBothEndsIncluded) {
  const stdfs::path db = drive_c() / "Users" / "alice" / "AppData" / "Local" / "Google" / "Chrome" /
                         "User Data" / "Default" / "History";
  stdfs::create_directories(db.parent_path());
  // Visits at 1000, 2000 and 2001 seconds after 1970, in Chrome's microseconds since 1601.
  std::string sql =
      "create table urls(id integer primary key, url longvarchar, last_visit_time integer not "
      "null);";
  // Chrome counts from 1601, which lies 11644473600 seconds before 1970. The visit at 1000 is
  // therefore stored as (1000 + 11644473600) * 1000000 = 11644474600000000.
  for (int seconds : {1000, 2000, 2001})
    sql += "insert into urls(url, last_visit_time) values ('https://v" + std::to_string(seconds) +
           ".example/', " + std::to_string((seconds + 11644473600ll) * 1000000) + ");";
  // Needs the sqlite3 command on the machine. The SQL stands between double quotes in the shell
  // command, so it may use only single quotes itself.
  ASSERT_EQ(std::system(("sqlite3 \"" + db.string() + "\" \"" + sql + "\"").c_str()), 0);
  IocScannerSettings settings;
  settings.HistoricalScan.Enable = true;
  settings.HistoricalScan.ScanBrowserHistory = true;
  // The visit at 2000 sits exactly on the end and counts; the one at 2001 is a second past it and
  // does not.
  settings.HistoricalScan.DateTimeInterval = {1000, 2000};
  logging::testing::ScopedCapture capture("task");
  IocScanPhases(*this).ScanHistoricalEvents(settings, progress_);
  EXPECT_EQ(terms_, 2);
  EXPECT_EQ(capture->Count("URL = https://v1000.example/"), 1u);
  EXPECT_EQ(capture->Count("URL = https://v2000.example/"), 1u);
  EXPECT_EQ(capture->Count("URL = https://v2001.example/"), 0u);
  // 1000 seconds are 16 minutes 40 seconds and 2000 are 33 minutes 20 seconds, so the interval is
  // logged in UTC.
  EXPECT_EQ(capture->Count("400 IoC: scanning historical interval [1970-01-01T00:16:40Z, "
                           "1970-01-01T00:33:20Z]."),
            1u);
}

// The event-log phase starts at DateTime whether or not UseDateTime is set:
// 0 reads every record since 1970; a later start leaves the older out. The
// records come from the feeder's own process.
TEST_F(IocScanPhasesTest, EventLogsAreReadFromTheDateTimeEvenWithoutUseDateTime) {
  namespace el = platform::eventlog;
  ASSERT_EQ(el::InitHost(), 0u);
  el::ChannelInfo channel;
  channel.name = u"Velta-Ioc/Operational";
  ASSERT_EQ(el::test::AddChannel(channel), 0u);
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  std::string lines;
  // System time runs in units of 100 nanoseconds, ten million to the second. The records are dated
  // two hours and one minute before now.
  for (std::uint64_t ago : {7200ull, 60ull})
    lines +=
        R"({"channel": "Velta-Ioc/Operational", "provider": "Velta-Ioc", "id": 5, "level": 4, "time": )" +
        std::to_string(now - ago * 10000000ull) + "}\n";
  std::ofstream(host_root() / "feed.jsonl") << lines;
  // std::system waits for the feeder to exit, so the feeding process has finished before the scan
  // reads the channel.
  ASSERT_EQ(
      std::system((std::string(FEEDER_PATH) + " " + (host_root() / "feed.jsonl").string()).c_str()),
      0);

  IocScannerSettings settings;
  settings.EventLogItem.Channels = {L"Velta-Ioc/Operational"};
  settings.EventLogItem.UseDateTime = false;
  settings.EventLogItem.DateTime = 0;
  logging::testing::ScopedCapture capture("task");
  IocScanPhases(*this).ScanEventLogs(settings, progress_);
  EXPECT_EQ(terms_, 2);
  EXPECT_EQ(capture->Count("500 IoC: event log scan: datetime = 1970-01-01T00:00:00Z"), 1u);
  EXPECT_EQ(capture->Count("500 IoC: event log scan: channel = Velta-Ioc/Operational"), 1u);
  EXPECT_EQ(capture->Count("500 IoC: event log scan: rec.id = "), 2u);

  // An hour ago: only the newer record.
  terms_ = 0;
  // Taking off the 1601 to 1970 distance and dividing by ten million turns the system time into
  // Unix seconds; 3600 less is an hour ago. The record 7200 seconds old falls before that start,
  // the one 60 seconds old after it.
  settings.EventLogItem.DateTime =
      static_cast<std::int64_t>((now - 11644473600ull * 10000000ull) / 10000000ull) - 3600;
  IocScanPhases(*this).ScanEventLogs(settings, progress_);
  EXPECT_EQ(terms_, 1);
  el::test::ResetFailures();
}

TEST(NtRegistryPath, UserAndMachineRootsBecomeTheirWin32Names) {
  // Only the USER and MACHINE roots are replaced. A root without a Win32 name, such as
  // \REGISTRY\A, and a path already in Win32 form come back unchanged.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"\\REGISTRY\\USER\\S-1-5-18\\Software", L"HKEY_USERS\\S-1-5-18\\Software"},
      {L"\\REGISTRY\\MACHINE\\SOFTWARE\\Run", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run"},
      {L"\\REGISTRY\\A\\x", L"\\REGISTRY\\A\\x"},
      {L"HKEY_USERS\\x", L"HKEY_USERS\\x"}};
  for (const auto& [nt, win32] : cases) EXPECT_EQ(Settings::NtRegistryPathToWin32(nt), win32);
}

}  // namespace
}  // namespace VELTA::BL
