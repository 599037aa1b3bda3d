// The forensic collection on a host root: the file walk with its filters,
// depth and limits, named streams made with setfattr, drive roots from the
// volume table, running processes from the process cache, the autorun points
// the scan hands over, and the ends of a run.
#include "velta/tasks/get_forensic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/task_settings.h"
#include "tool/system_audit/autoruns/entry.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/tests/response_task_fixture.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

using Settings::GetForensicResult;
using Settings::GetForensicSettings;

bool HaveSetfattr() { return std::system("command -v setfattr >/dev/null 2>&1") == 0; }

class GetForensicTaskTest : public testing::ResponseTaskTest {
 protected:
  void SetUp() override {
    ResponseTaskTest::SetUp();
    TakeTaskChannel();
  }
  void TearDown() override {
    platform::fs::ResetVolumesForTesting();
    ResponseTaskTest::TearDown();
  }
  static GetForensicSettings Files(std::vector<std::wstring> folders, std::uint32_t depth = 1,
                                   std::uint32_t max = 0) {
    GetForensicSettings s;
    s.FilesSettings.Collect = true;
    s.FilesSettings.IncludeDirectories = std::move(folders);
    s.FilesSettings.DepthMax = depth;
    s.FilesSettings.FilesMax = max;
    return s;
  }
  testing::Outcome<GetForensicResult> Collect(const GetForensicSettings& settings) {
    return RunTask<GetForensicTask, GetForensicResult>(settings);
  }
  void Tree(const std::vector<std::wstring>& files) {
    for (const auto& f : files) {
      std::filesystem::create_directories(platform::fs::ToHostPath(f).parent_path());
      Write(f, "data of " + platform::WideToUtf8(f));
    }
  }
  static std::vector<std::wstring> Names(const GetForensicResult& r) {
    std::vector<std::wstring> names;
    for (const auto& f : r.Files) names.push_back(f->FileName);
    return names;
  }
  static std::vector<std::wstring> Paths(const GetForensicResult& r) {
    std::vector<std::wstring> paths;
    for (const auto& f : r.Files) paths.push_back(f->Path);
    return paths;
  }
  void AddStream(const std::wstring& file, const std::string& name, const std::string& data) {
    const std::string command = "setfattr -n user.velta.stream." + name + " -v '" + data + "' '" +
                                platform::fs::ToHostPath(file).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(GetForensicTaskTest, NothingToCollectCompletesWithAnEmptyResult) {
  const auto o = Collect(GetForensicSettings{});
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.result.SystemErrorCode, 0u);
  EXPECT_EQ(o.result.Comment, L"forensic computer data collected");
  EXPECT_TRUE(o.result.Files.empty());
  EXPECT_TRUE(o.result.Processes.empty());
  EXPECT_TRUE(o.result.Autoruns.empty());
}

// DepthMax counts the start folder as level 1; 0 is no limit. Records come in
// listing order, a folder's files before the next entry.
TEST_F(GetForensicTaskTest, TheDepthDecidesHowManyLevelsAreWalked) {
  Tree({L"C:\\d\\a.txt", L"C:\\d\\s1\\b.txt", L"C:\\d\\s1\\s2\\c.txt", L"C:\\d\\s1\\s2\\s3\\e.txt"});
  const struct {
    std::uint32_t depth;
    std::vector<std::wstring> names;
  } cases[] = {
      {1, {L"a.txt"}},
      {2, {L"a.txt", L"b.txt"}},
      {3, {L"a.txt", L"b.txt", L"c.txt"}},
      {0, {L"a.txt", L"b.txt", L"c.txt", L"e.txt"}},
  };
  for (const auto& c : cases) {
    const auto o = Collect(Files({L"C:\\d"}, c.depth));
    EXPECT_EQ(o.state, 9);
    EXPECT_EQ(Names(o.result), c.names) << c.depth;
  }
  const auto deep = Collect(Files({L"C:\\d\\"}, 0));
  EXPECT_EQ(Paths(deep.result),
            (std::vector<std::wstring>{L"C:\\d\\a.txt", L"C:\\d\\s1\\b.txt", L"C:\\d\\s1\\s2\\c.txt",
                                       L"C:\\d\\s1\\s2\\s3\\e.txt"}));
  const auto& record = *deep.result.Files[0];
  EXPECT_EQ(record.Size, std::string("data of C:\\d\\a.txt").size());
  EXPECT_EQ(record.ErrorCode, 0u);
  EXPECT_NE(record.Created, 0);
  EXPECT_NE(record.Modified, 0);
  EXPECT_NE(record.Attributes, 0u);
}

// A link under the start folder that points back at it is logged and never
// entered, so an unlimited walk ends.
TEST_F(GetForensicTaskTest, ALinkBackToAnAncestorIsSkippedAndTheWalkEnds) {
  Tree({L"C:\\loop\\a.txt", L"C:\\loop\\sub\\b.txt"});
  std::filesystem::create_directory_symlink(drive_c() / "loop", drive_c() / "loop" / "sub" / "back");
  logging::testing::ScopedCapture log("task");
  const auto o = Collect(Files({L"C:\\loop"}, 0));
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(Names(o.result), (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_EQ(log->Count("Link skipped: C:\\loop\\sub\\back"), 1u);
}

// Files filtered by name (with or without case), folders by full path.
TEST_F(GetForensicTaskTest, NamePatternsAndFolderPatternsFilterTheWalk) {
  Tree({L"C:\\f\\A.TMP", L"C:\\f\\b.tmp", L"C:\\f\\tool.exe", L"C:\\f\\notes.txt",
        L"C:\\f\\skip\\inner.exe", L"C:\\f\\keep\\inner.exe"});
  struct Case {
    const char* what;
    std::vector<std::wstring> include, exclude, exclude_directories;
    bool case_sensitive;
    std::vector<std::wstring> names;
  } cases[] = {
      {"everything", {}, {}, {}, false,
       {L"A.TMP", L"b.tmp", L"inner.exe", L"inner.exe", L"notes.txt", L"tool.exe"}},
      {"*.tmp without case", {}, {L"*.tmp"}, {}, false,
       {L"inner.exe", L"inner.exe", L"notes.txt", L"tool.exe"}},
      {"*.tmp with case", {}, {L"*.tmp"}, {}, true,
       {L"A.TMP", L"inner.exe", L"inner.exe", L"notes.txt", L"tool.exe"}},
      {"only *.exe", {L"*.exe"}, {}, {}, false, {L"inner.exe", L"inner.exe", L"tool.exe"}},
      {"folder by full path", {}, {}, {L"C:\\f\\s*"}, false,
       {L"A.TMP", L"b.tmp", L"inner.exe", L"notes.txt", L"tool.exe"}},
      {"a name is no full path", {}, {}, {L"skip"}, false,
       {L"A.TMP", L"b.tmp", L"inner.exe", L"notes.txt", L"tool.exe", L"inner.exe"}},
  };
  for (auto& c : cases) {
    auto s = Files({L"C:\\f"}, 2);
    s.FilesSettings.IncludeFiles = c.include;
    s.FilesSettings.ExcludeFiles = c.exclude;
    s.FilesSettings.ExcludeDirectories = c.exclude_directories;
    s.FilesSettings.CaseSensitive = c.case_sensitive;
    logging::testing::ScopedCapture log("task");
    const auto o = Collect(s);
    auto names = Names(o.result);
    std::sort(names.begin(), names.end());
    auto expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.what;
    if (!c.include.empty()) {
      EXPECT_EQ(log->Count("File not included: "), 3u) << c.what;
    }
    if (!c.exclude_directories.empty() && c.exclude_directories[0] == L"C:\\f\\s*") {
      EXPECT_EQ(log->Count("Directory excluded: C:\\f\\skip"), 1u);
    }
  }
}

// With streams on, each file is followed by its named streams; the main
// stream gives no record; the limit counts streams too and stops the walk.
TEST_F(GetForensicTaskTest, NamedStreamsFollowTheirFileAndCountAgainstTheLimit) {
  if (!HaveSetfattr()) GTEST_SKIP() << "setfattr (attr) is not installed";
  Tree({L"C:\\s\\1.doc", L"C:\\s\\2.doc", L"C:\\s\\3.doc", L"C:\\t\\plain.doc"});
  for (const wchar_t* f : {L"C:\\s\\1.doc", L"C:\\s\\2.doc", L"C:\\s\\3.doc"}) {
    AddStream(f, "Zone.Identifier", "zone");
    AddStream(f, "summary", "sum of it");
  }
  auto s = Files({L"C:\\s", L"C:\\t"}, 1, 5);
  s.FilesSettings.IncludeAlternateDataStreams = true;
  const auto o = Collect(s);
  EXPECT_EQ(o.state, 9);
  // Streams come in the order the stream query lists them.
  const auto names = Names(o.result);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], L"1.doc");
  EXPECT_EQ((std::set<std::wstring>{names[1], names[2]}),
            (std::set<std::wstring>{L"1.doc:summary:$DATA", L"1.doc:Zone.Identifier:$DATA"}));
  EXPECT_EQ(names[3], L"2.doc");
  EXPECT_EQ(names[4].substr(0, 6), L"2.doc:");
  EXPECT_EQ(names[5], L"plain.doc");
  const std::size_t zone = names[1] == L"1.doc:Zone.Identifier:$DATA" ? 1 : 2;
  const auto& stream = *o.result.Files[zone];
  EXPECT_EQ(stream.Path, L"C:\\s\\1.doc:Zone.Identifier:$DATA");
  EXPECT_EQ(stream.Size, 4u);
  EXPECT_EQ(stream.ErrorCode, 0u);
  EXPECT_NE(stream.Modified, 0);
}

// Every start folder gets the whole limit; a missing one is skipped, one
// with a variable is expanded, a file or a device path records nothing.
TEST_F(GetForensicTaskTest, StartFoldersAreTakenOneByOneEachWithTheWholeLimit) {
  std::vector<std::wstring> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(L"C:\\one\\" + std::to_wstring(100 + i) + L".log");
    files.push_back(L"C:\\Windows\\Temp\\" + std::to_wstring(100 + i) + L".log");
  }
  Tree(files);
  platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
  logging::testing::ScopedCapture log("task");
  const auto o = Collect(Files({L"C:\\missing", L"C:\\one", L"%SystemRoot%\\Temp",
                                L"C:\\one\\100.log", L"\\\\.\\C:\\one"},
                               1, 10));
  EXPECT_EQ(o.state, 9);
  ASSERT_EQ(o.result.Files.size(), 20u);
  EXPECT_EQ(o.result.Files[10]->Path, L"C:\\Windows\\Temp\\100.log");
  EXPECT_EQ(log->Count("Environment-variables expanded: C:\\Windows\\Temp"), 1u);
  EXPECT_EQ(log->Count("Skipped: "), 2u) << "the missing folder and the device path";
  EXPECT_EQ(log->Count("cannot get file attributes"), 1u);
}

// Without start folders the roots of the lettered volumes are walked and
// stay in the settings.
TEST_F(GetForensicTaskTest, WithoutStartFoldersTheDriveRootsAreWalked) {
  std::filesystem::create_directories(host_root() / "d");
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume2", L'D');
  platform::fs::MapVolume(L"\\Device\\HarddiskVolume3", 0);
  Write(L"C:\\c-root.txt", "c");
  Write(L"D:\\d-root.txt", "d");
  auto holder = std::make_shared<Settings::TaskSettingsHolder<GetForensicSettings>>();
  holder->GetSettings() = Files({});
  auto task = Make<GetForensicTask>(holder);
  task->Start();
  const auto o = Finish<GetForensicResult>(*task);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(holder->GetSettings().FilesSettings.IncludeDirectories,
            (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  const auto paths = Paths(o.result);
  EXPECT_NE(std::find(paths.begin(), paths.end(), L"C:\\c-root.txt"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), L"D:\\d-root.txt"), paths.end());
}

TEST(ExtractStartupParameters, TheTextAfterTheBlankFollowingTheLastNameOccurrence) {
  const struct {
    const wchar_t* name;
    const wchar_t* command_line;
    const wchar_t* parameters;
  } cases[] = {
      {L"svchost", L"C:\\Windows\\system32\\svchost.exe -k netsvcs", L"-k netsvcs"},
      {L"notepad", L"C:\\Windows\\notepad.exe", L""},
      {L"notepad", L"C:\\other.exe notepad", L""},
      {L"app", L"\"C:\\app\\app.exe\" --x app.cfg --y", L"--y"},
      {L"Notepad", L"C:\\Windows\\notepad.exe a.txt", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractStartupParameters(c.name, c.command_line), c.parameters) << c.command_line;
}

TEST(AutorunAreaName, NamesTheNineteenAreasAndUnspecifiedOtherwise) {
  EXPECT_EQ(AutorunAreaName(1), L"Logon");
  EXPECT_EQ(AutorunAreaName(7), L"Scheduled Tasks");
  EXPECT_EQ(AutorunAreaName(14), L"Session Manager");
  EXPECT_EQ(AutorunAreaName(19), L"Shell Extensions");
  for (int other : {0, 20, 21, -1}) EXPECT_EQ(AutorunAreaName(other), L"Unspecified") << other;
  EXPECT_EQ(FormatOptionalCount(std::nullopt), "<not set>");
  EXPECT_EQ(FormatOptionalCount(7u), "7");
}

std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid,
                                                            const std::wstring& image,
                                                            const std::wstring& command_line) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 1000 + pid, image, L"S-1-5-18", std::vector<std::uint8_t>(16, 0xAA),
      std::vector<std::uint8_t>(32, 0xBB), command_line, 132000000000000000ull + pid, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0x3E7, 5, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{},
      0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
}

TEST_F(GetForensicTaskTest, RunningProcessesComeFromTheCacheWithTheirParameters) {
  auto& cache = system_audit::runtime_process_cache::instance();
  cache.add(Process(71001, L"C:\\Windows\\system32\\svchost.exe",
                    L"C:\\Windows\\system32\\svchost.exe -k netsvcs"));
  cache.add(Process(71002, L"C:\\tools\\runner", L"C:\\tools\\runner now"));
  GetForensicSettings s;
  s.ProcessesSettings.Collect = true;
  const auto o = Collect(s);
  cache.remove(1000 + 71001);
  cache.remove(1000 + 71002);
  EXPECT_EQ(o.state, 9);
  const Settings::ForensicProcess* svchost = nullptr;
  const Settings::ForensicProcess* runner = nullptr;
  for (const auto& p : o.result.Processes) {
    if (p->SystemPID == 71001) svchost = p.get();
    if (p->SystemPID == 71002) runner = p.get();
  }
  ASSERT_TRUE(svchost && runner);
  EXPECT_EQ(svchost->FileName, L"svchost.exe");
  EXPECT_EQ(svchost->StartupParameters, L"-k netsvcs");
  EXPECT_EQ(svchost->Path, L"C:\\Windows\\system32\\svchost.exe");
  EXPECT_EQ(svchost->SessionID, 1u);
  EXPECT_EQ(svchost->LogonSessionID, 0x3E7u);
  EXPECT_EQ(svchost->LogonType, 5u);
  EXPECT_EQ(svchost->StartTime, static_cast<std::int64_t>(132000000000000000ull + 71001));
  EXPECT_EQ(svchost->MD5, std::vector<std::uint8_t>(16, 0xAA));
  EXPECT_EQ(svchost->SHA256, std::vector<std::uint8_t>(32, 0xBB));
  EXPECT_EQ(runner->FileName, L"runner.");
  EXPECT_EQ(runner->StartupParameters, L"now");
}

// The autorun step scans the areas and turns each entry into points: a Run
// value naming a program on disk becomes a point with its file described;
// the key hint of the Environment key drops the entries of other keys.
TEST_F(GetForensicTaskTest, TheAutorunStepTurnsTheScannedEntriesIntoPoints) {
  Tree({L"C:\\Apps\\run.exe"});
  HKEY run = nullptr;
  ASSERT_EQ(platform::registry::RegCreateKeyEx(
                HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                platform::registry::KEY_ALL_ACCESS, &run),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::registry::SetStringValue(run, L"App", L"C:\\Apps\\run.exe -a"),
            ERROR_SUCCESS);
  platform::registry::RegCloseKey(run);
  GetForensicSettings s;
  s.AutorunsSettings.Collect = true;
  const auto o = Collect(s);
  EXPECT_EQ(o.state, 9);
  const Settings::ForensicAutorunPoint* app = nullptr;
  for (const auto& p : o.result.Autoruns)
    if (p->Name == L"App") app = p.get();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Type, L"Run");
  EXPECT_EQ(app->RegistryKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_TRUE(EqualsNoCase(app->AutorunFile.Path, L"C:\\Apps\\run.exe")) << platform::WideToUtf8(app->AutorunFile.Path);
  EXPECT_TRUE(EqualsNoCase(app->AutorunFile.Name, L"run"));
  EXPECT_EQ(app->AutorunFile.SHA256.size(), 32u);

  HKEY environment = nullptr;
  ASSERT_EQ(platform::registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                               L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                                               0, platform::registry::KEY_ALL_ACCESS, &environment),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::registry::SetStringValue(environment, L"AutorunKeyHint",
                                               L"HKEY_CURRENT_USER\\*"),
            ERROR_SUCCESS);
  platform::registry::RegCloseKey(environment);
  const auto hinted = Collect(s);
  EXPECT_EQ(hinted.state, 9);
  for (const auto& p : hinted.result.Autoruns) {
    EXPECT_NE(p->Name, L"App");
    EXPECT_EQ(p->RegistryKey.rfind(L"HKEY_CURRENT_USER\\", 0), 0u) << platform::WideToUtf8(p->RegistryKey);
  }
}

// Exposes the cancellation state the run observes.
class ObservedForensicTask : public GetForensicTask {
 public:
  using GetForensicTask::GetForensicTask;
  bool Cancelled() const { return IsCancellationRequested(); }
};

// A stop while processes are being recorded ends the run as cancelled, with
// 1223 in the result and the processes recorded before the stop kept.
TEST_F(GetForensicTaskTest, AStopDuringTheProcessStepEndsTheRunAsCancelled) {
  auto& cache = system_audit::runtime_process_cache::instance();
  for (std::uint32_t pid = 72001; pid <= 72003; ++pid)
    cache.add(Process(pid, L"C:\\p\\app.exe", L"C:\\p\\app.exe -n"));
  auto holder = std::make_shared<Settings::TaskSettingsHolder<GetForensicSettings>>();
  holder->GetSettings().ProcessesSettings.Collect = true;
  auto task = Make<ObservedForensicTask>(holder);
  logging::testing::ScopedCapture log("task");
  std::atomic<bool> reached{false};
  // The first process line holds the run until the stop has been asked.
  log->SetOnWrite([&](const std::string& line) {
    if (line.find("PID = 7200") == std::string::npos || reached.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task->Cancelled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  });
  task->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reached && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(task->Stop());
  const auto o = Finish<GetForensicResult>(*task);
  log->SetOnWrite(nullptr);
  for (std::uint32_t pid = 72001; pid <= 72003; ++pid) cache.remove(1000 + pid);
  EXPECT_EQ(o.result.SystemErrorCode, 1223u);
  EXPECT_EQ(o.result.Comment, L"task execution canceled");
  EXPECT_LE(o.result.Processes.size(), 1u);
  EXPECT_EQ(log->Count("Task execution canceled: "), 1u);
}

TEST_F(GetForensicTaskTest, SettingsOfAnotherTaskEndTheRunFailed) {
  auto holder = std::make_shared<Settings::TaskSettingsHolder<Settings::GetFileSettings>>();
  auto task = Make<GetForensicTask>(holder);
  task->Start();
  const auto o = Finish<GetForensicResult>(*task);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, 1287u);
  EXPECT_EQ(o.result.Comment, L"failed to get forensic");
}

// The points of an entry as the scan hands it over, filtered by the hints.
class AutorunPointTest : public GetForensicTaskTest {
 protected:
  // A task that ran with nothing to collect: its result is there to append to.
  std::shared_ptr<GetForensicTask> MakeTask() {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<GetForensicSettings>>();
    auto task = Make<GetForensicTask>(holder);
    task->Start();
    Finish<GetForensicResult>(*task);
    return task;
  }
  static GetForensicResult& ResultOf(GetForensicTask& task) {
    return task.GetResult();
  }
  static system_audit::autoruns::entry Entry(std::int32_t area, const std::wstring& key,
                                             bool on_disk,
                                             std::vector<system_audit::autoruns::file_reference> files) {
    system_audit::autoruns::entry e;
    e.area = static_cast<system_audit::autoruns::areas::type>(area);
    e.key = key;
    e.name = L"Updater";
    e.value_type = 1;  // REG_SZ
    const std::u16string text = u"C:\\tools\\up.exe /quiet";
    for (char16_t c : text) {
      e.value.push_back(static_cast<std::uint8_t>(c & 0xFF));
      e.value.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    e.value.push_back(0);
    e.value.push_back(0);
    e.on_disk = on_disk;
    e.files = std::move(files);
    return e;
  }
};

TEST_F(AutorunPointTest, EachExecutableIsAPointAndAnEntryWithoutOneIsItsValue) {
  Tree({L"C:\\tools\\up.exe", L"C:\\tools\\helper.exe"});
  auto task = MakeTask();
  const std::wstring run = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_TRUE(task->OnAutorunEntry(
      nullptr, Entry(2, run, true,
                     {{L"C:\\tools\\up.exe", L"C:\\tools\\up.exe /quiet"},
                      {L"C:\\tools\\helper.exe", L"helper.exe -x"}})));
  EXPECT_TRUE(task->OnAutorunEntry(nullptr, Entry(2, run, true, {})));
  EXPECT_TRUE(task->OnAutorunEntry(
      nullptr, Entry(25, run, false, {{L"C:\\tools\\up.exe", L"C:\\tools\\up.exe /quiet"}})));
  const auto& points = ResultOf(*task).Autoruns;
  ASSERT_EQ(points.size(), 4u);
  for (const auto& p : points) {
    EXPECT_EQ(p->Name, L"Updater");
    EXPECT_EQ(p->RegistryKey, run);
  }
  EXPECT_EQ(points[0]->Type, L"Run");
  EXPECT_EQ(points[0]->CMD, L"C:\\tools\\up.exe /quiet");
  EXPECT_EQ(points[0]->AutorunFile.Path, L"C:\\tools\\up.exe");
  EXPECT_EQ(points[0]->AutorunFile.Name, L"up");
  EXPECT_EQ(points[0]->AutorunFile.SHA256.size(), 32u);
  EXPECT_NE(points[0]->AutorunFile.Modified, 0);
  EXPECT_EQ(points[1]->CMD, L"helper.exe -x");
  EXPECT_EQ(points[1]->AutorunFile.Name, L"helper");
  // No executable: the value's text, no file.
  EXPECT_EQ(points[2]->CMD, L"C:\\tools\\up.exe /quiet");
  EXPECT_EQ(points[2]->AutorunFile.Path, L"");
  // Fileless with an executable: the value's text and no file; another area
  // number is "Unspecified".
  EXPECT_EQ(points[3]->Type, L"Unspecified");
  EXPECT_EQ(points[3]->CMD, L"C:\\tools\\up.exe /quiet");
  EXPECT_TRUE(points[3]->AutorunFile.SHA256.empty());
}

TEST_F(AutorunPointTest, TheHintsKeepOnlyTheirKeysAndPaths) {
  Tree({L"C:\\tools\\up.exe", L"C:\\other\\x.exe"});
  auto task = MakeTask();
  task->SetAutorunHints(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\*", L"c:/tools/*");
  logging::testing::ScopedCapture log("task");
  const std::vector<std::pair<std::wstring, bool>> keys = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", true},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Run", true},
      {L"HKEY_CURRENT_USER\\SOFTWARE\\Run", false},
  };
  for (const auto& [key, kept] : keys)
    EXPECT_TRUE(task->OnAutorunEntry(nullptr, Entry(2, key, true, {})));
  EXPECT_EQ(log->Count("Autorun point: skipped, key = HKEY_CURRENT_USER\\SOFTWARE\\Run"), 1u);
  // The path hint drops executables of other folders, fileless ones never.
  EXPECT_TRUE(task->OnAutorunEntry(
      nullptr, Entry(2, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\R", true,
                     {{L"C:\\tools\\up.exe", L"up"}, {L"C:\\other\\x.exe", L"x"}})));
  EXPECT_TRUE(task->OnAutorunEntry(
      nullptr, Entry(2, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\R", false, {{L"C:\\other\\x.exe", L"x"}})));
  EXPECT_EQ(log->Count("Autorun point: skipped, path = C:\\other\\x.exe"), 1u);
  const auto& points = ResultOf(*task).Autoruns;
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[2]->AutorunFile.Path, L"C:\\tools\\up.exe");
  EXPECT_EQ(points[3]->CMD, L"C:\\tools\\up.exe /quiet");
}

TEST_F(GetForensicTaskTest, TheRegistryHintsAreReadFromTheEnvironmentKey) {
  EXPECT_EQ(ReadAutorunKeyHint(), L"");
  HKEY key = nullptr;
  ASSERT_EQ(platform::registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                               L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                                               0, platform::registry::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAutorunPathHint(), L"");
  ASSERT_EQ(platform::registry::SetStringValue(key, L"AutorunPathHint", L"C:\\Tools\\*"),
            ERROR_SUCCESS);
  platform::registry::RegCloseKey(key);
  EXPECT_EQ(ReadAutorunPathHint(), L"C:\\Tools\\*");
  EXPECT_EQ(ReadAutorunKeyHint(), L"");
}

}  // namespace
}  // namespace VELTA::BL
