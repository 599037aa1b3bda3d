/*
 * Runs single steps of the autorun processor over scheduled tasks, startup folders and
 * shell-folder values, and checks what they find. A test first seeds the faked host with files,
 * registry values or task documents, then calls one step and compares its return value, its log
 * lines and the records its callback collected. The log shows the path taken, including early
 * exits that still return true, while the records show what was reported. Seeding has to come
 * before the call, and Mark separates the log of one call from the next where a test makes
 * several.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <cstdio>

#include "platform/base/text.h"
#include "platform/taskschd/testing.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"

namespace {

using namespace autoruns_testing;
using autoruns::areas::type;
using Lines_t = std::vector<std::string>;
namespace taskschd_testing = platform::taskschd::testing;

// Used both as the registry key under CLSID and as the ClassId in a task document; the two must
// match for the handler's library to be found.
constexpr char kClassId[] = "{A6BA00FE-40E8-477C-B713-C64A14F19BF6}";
// Has no leading backslash, so a profile path needs one put between: C:\Users\alice plus a
// backslash plus this text.
constexpr wchar_t kStartup[] =
    L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";

// A task document with the given actions (Exec or ComHandler elements).
std::string TaskXml(const std::string& actions) {
  // The actions go in as raw XML and in document order. Nothing is escaped, so a command holding &
  // or < would make the document malformed.
  return "<?xml version=\"1.0\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         "<Settings><Hidden>false</Hidden></Settings><Actions>" +
         actions + "</Actions></Task>";
}
std::string Exec(const std::string& command) {
  // The fixed /x argument shows that arguments stay out of the result: the expected log lines and
  // record values hold the command alone.
  return "<Exec><Command>" + command + "</Command><Arguments>/x</Arguments></Exec>";
}
std::string ComHandler(const std::string& class_id) {
  return "<ComHandler><ClassId>" + class_id + "</ClassId></ComHandler>";
}

// Adds to the common fixture the clean-up of injected scheduler failures and the helpers that put
// expected and found values into comparable form.
class AutorunTasksFoldersTest : public AutorunsTest {
 protected:
  // Failures are cleared here as well as in the test body, because a fatal assertion can leave a
  // test before its own clean-up and the next test would then meet the failure.
  void TearDown() override {
    taskschd_testing::ClearFailures();
    AutorunsTest::TearDown();
  }
  // Puts the "500 " prefix of the log before each line, so "a_28 : beg" is compared as "500 a_28 :
  // beg".
  static Lines_t Golden(std::initializer_list<std::string> lines) {
    Lines_t out;
    for (const std::string& line : lines) out.push_back("500 " + line);
    return out;
  }
  // Takes the list by value, so sorting leaves the caller's vector in its found order.
  static std::vector<std::wstring> Sorted(std::vector<std::wstring> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  // Joins little-endian byte pairs: 0x25 0x00 gives L'%'. An odd last byte is dropped, and an
  // empty value gives an empty text. A terminating null in the value would stay in the text and
  // make a comparison with a literal fail.
  static std::wstring Utf16Text(const std::vector<std::uint8_t>& value) {
    std::wstring text;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // value.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
      text += static_cast<wchar_t>(value[i] | (value[i + 1] << 8));
    return text;
  }
};

// Actions are visited last first; the class id a second task names again is
// resolved once per scan; the program path is expanded before its check.
TEST_F(AutorunTasksFoldersTest, TaskActionsAreVisitedLastFirstAndAClassIdResolvedOnce) {
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  MakeFile(L"C:\\Windows\\System32\\upd.exe");
  MakeFile(L"C:\\Com\\handler.dll");
  Regtool(std::string("set 'HKLM\\SOFTWARE\\Classes\\CLSID\\") + kClassId +
          "\\InProcServer32' '' REG_SZ 'C:\\Com\\handler.dll'");
  // The program stands first and the COM handler second in the document, yet the log below has
  // type 0x5 (COM handler) before 0x0 (program): that is the last-first order.
  taskschd_testing::WriteTaskFile(
      L"\\Two", TaskXml(Exec("%SystemRoot%\\System32\\upd.exe") + ComHandler(kClassId)));
  // Lies one folder down, so it is reached after the root's own tasks, and its class id is the
  // repeated one.
  taskschd_testing::WriteTaskFile(L"\\Sub\\Other", TaskXml(ComHandler(kClassId)));

  const auto processor = Processor();
  EXPECT_TRUE(processor->a_28(type::scheduled_tasks, L"", L"", L"", L"", L""));
  const std::string id(kClassId);
  EXPECT_EQ(
      Lines("a_28 :"),
      Golden(
          {"a_28 : beg", "a_28 : est : task count: 1", R"(a_28 : est : task : "Two")",
           "a_28 : est : action count  : 2", "a_28 : est : action type : 0x5",
           R"(a_28 : est : task : "Two" clsId : ")" + id + "\"", "a_28 : est : action type : 0x0",
           R"(a_28 : est : task : "Two" exec path : "%SystemRoot%\System32\upd.exe")",
           "a_28 : est : folder count  : 1", "a_28 : est : task count: 1",
           R"(a_28 : est : task : "Other")", "a_28 : est : action count  : 1",
           "a_28 : est : action type : 0x5", R"(a_28 : est : task : "Other" clsId : ")" + id + "\"",
           "a_28 : est : folder count  : 0", "a_28 : end"}));
  // HKEY_CLASSES_ROOT shows the machine's classes, so the second root finds
  // the same file again, already attached in this scan.
  const std::wstring clsid = L"\\CLSID\\" + platform::Utf8ToWide(id) + L"\\InProcServer32";
  // Three actions give three records, but not one each: the first class id gives one per registry
  // root, the program gives one, and the repeated class id gives none. The second root's record
  // has an empty file list.
  EXPECT_EQ(Summary(),
            (std::vector<std::wstring>{L"HKEY_CLASSES_ROOT" + clsid + L"||c:\\com\\handler.dll",
                                       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes" + clsid + L"||",
                                       L"Two||c:\\windows\\system32\\upd.exe"}));
  const auto found = records();
  ASSERT_EQ(found.size(), 3u);
  // Type 1 is REG_SZ. The value keeps the command as the task wrote it, with %SystemRoot%, while
  // the record's file has the expanded path.
  EXPECT_EQ(found[2].value_type, 1u);
  EXPECT_EQ(Utf16Text(found[2].value), L"%SystemRoot%\\System32\\upd.exe");
  EXPECT_TRUE(found[2].on_disk);
}

// The three steps before the walk return true without an end line; a task
// that cannot be read is written with its HRESULT and skipped.
TEST_F(AutorunTasksFoldersTest, TheSchedulerStepsBeforeTheWalkEndWithoutAnEndLine) {
  // The program is not created on the host, so these passes are judged by their log lines alone.
  taskschd_testing::WriteTaskFile(L"\\One", TaskXml(Exec("C:\\none.exe")));
  const struct {
    const char* method;
    std::string line;
  } cases[] = {
      {"CoCreateInstance", "a_28 : ITaskService not created : hr : 0x80004005"},
      {"ITaskService::Connect", "a_28 : ITaskService not connected : hr : 0x80004005"},
      {"ITaskService::GetFolder", "a_28 : ITaskFolder not created : hr : 0x80004005"},
  };
  // The cases follow the order in which the scheduler is reached: create, connect, get the folder.
  // Each failure must be cleared before the next case, or that case could end at the earlier step.
  for (const auto& c : cases) {
    taskschd_testing::FailMethod(c.method, static_cast<HRESULT>(0x80004005u));
    Mark();
    EXPECT_TRUE(Processor()->a_28(type::scheduled_tasks, L"", L"", L"", L"", L""));
    EXPECT_EQ(Lines("a_28 :"), Golden({"a_28 : beg", c.line})) << c.method;
    taskschd_testing::ClearFailures();
  }

  taskschd_testing::FailMethod("IRegisteredTask::get_Definition",
                               static_cast<HRESULT>(0x80070005u));
  // Unlike the three cases above, this failure concerns one task, so the folder count and the end
  // line still follow it.
  Mark();
  EXPECT_TRUE(Processor()->a_28(type::scheduled_tasks, L"", L"", L"", L"", L""));
  EXPECT_EQ(Lines("a_28 :"),
            Golden({"a_28 : beg", "a_28 : est : task count: 1", R"(a_28 : est : task : "One")",
                    "a_28 : est : task definition not got : hr : 0x80070005",
                    "a_28 : est : folder count  : 0", "a_28 : end"}));
}

// Task folders are walked 32 levels deep (the root the first); a deeper one
// is written and left out.
TEST_F(AutorunTasksFoldersTest, TaskFoldersBelowThirtyTwoLevelsAreLeftOut) {
  // Both programs exist, so a missing record for at32.exe can come from the depth limit and not
  // from a missing file.
  MakeFile(L"C:\\Deep\\at31.exe");
  MakeFile(L"C:\\Deep\\at32.exe");
  std::wstring folder;
  // The root counts as level 1, so \L1 is level 2, L31 is level 32 and still walked, and L32 would
  // be level 33. Tasks are placed just on the two sides of that limit.
  for (int level = 1; level <= 32; ++level) {
    folder += L"\\L" + std::to_wstring(level);
    if (level >= 31)
      taskschd_testing::WriteTaskFile(
          folder + L"\\t", TaskXml(Exec("C:\\Deep\\at" + std::to_string(level) + ".exe")));
  }
  EXPECT_TRUE(Processor()->a_28(type::scheduled_tasks, L"", L"", L"", L"", L""));
  EXPECT_EQ(Summary(), std::vector<std::wstring>{L"t||c:\\deep\\at31.exe"});
  std::wstring deepest;
  for (int level = 1; level <= 32; ++level) deepest += L"\\L" + std::to_wstring(level);
  EXPECT_EQ(Lines("too deep"),
            Golden({"a_28 : est : folder too deep : \"" + platform::WideToUtf8(deepest) + "\""}));
}

// The record on which the callback answers false is still kept; the walk then returns false and
// closes with a stopped line in place of the end line.
TEST_F(AutorunTasksFoldersTest, AFalseCallbackStopsTheTaskWalk) {
  MakeFile(L"C:\\A\\a.exe");
  taskschd_testing::WriteTaskFile(L"\\A", TaskXml(Exec("C:\\A\\a.exe")));
  taskschd_testing::WriteTaskFile(L"\\B", TaskXml(Exec("C:\\A\\a.exe")));
  EXPECT_FALSE(Processor(0, 1)->a_28(type::scheduled_tasks, L"", L"", L"", L"", L""));
  EXPECT_EQ(Lines("a_28 :").back(), "500 a_28 : stopped");
  EXPECT_EQ(records().size(), 1u);
}

// A startup folder with a program, a text file and two shortcuts: the
// profile walk attaches every file but the shortcuts to one record, then each
// shortcut whose target exists gets a record of its own.
TEST_F(AutorunTasksFoldersTest, ProfileStartupFoldersAttachFilesAndResolveShortcuts) {
  const std::wstring folder = L"C:\\Users\\alice\\" + std::wstring(kStartup);
  MakeFile(folder + L"\\app.exe");
  MakeFile(folder + L"\\readme.txt", "text");
  MakeFile(folder + L"\\tool.lnk", LinkFixture("local.lnk"));
  // This shortcut's target is not created on the host, unlike that of tool.lnk, whose target is
  // made on the next line.
  MakeFile(folder + L"\\gone.lnk", LinkFixture("idlist.lnk"));
  MakeFile(L"C:\\Program Files\\Velta\\velta.exe");
  const std::string list = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  Regtool("set '" + list + "\\S-1-5-21-1001' ProfileImagePath REG_SZ 'C:\\Users\\alice'");
  // This profile has no ProfileImagePath. It still yields a folder, with an empty profile part,
  // which is why the first expected entry begins with a bare backslash.
  Regtool("set '" + list + "\\S-1-5-18' Flags REG_DWORD 12");

  EXPECT_EQ(autoruns::detail::user_startup_folders(kStartup),
            (std::vector<std::wstring>{L"\\" + std::wstring(kStartup), folder}));

  EXPECT_TRUE(Processor()->a_29(type::run, kStartup, L"", L"", L"", L""));
  const auto found = records();
  ASSERT_EQ(found.size(), 2u);
  // The record for plain files carries the folder as passed in, without a profile, whereas the
  // shortcut's record below is keyed by the full folder of its profile.
  EXPECT_EQ(found[0].key, kStartup);
  std::vector<std::wstring> files;
  for (const auto& file : found[0].files) files.push_back(file.path);
  // Sorted before comparing, so the test does not depend on the order in which the directory is
  // listed.
  EXPECT_EQ(Sorted(files),
            (std::vector<std::wstring>{folder + L"\\app.exe", folder + L"\\readme.txt"}));
  EXPECT_TRUE(found[0].on_disk);
  EXPECT_EQ(found[1].key, folder);
  EXPECT_EQ(found[1].value_type, 1u);
  // The value names the shortcut itself; the target it leads to is in the file list.
  EXPECT_EQ(Utf16Text(found[1].value), folder + L"\\tool.lnk");
  ASSERT_EQ(found[1].files.size(), 1u);
  EXPECT_EQ(found[1].files[0].path, L"C:\\Program Files\\Velta\\velta.exe");
  // Both shortcuts resolve; only the one whose target exists is reported.
  EXPECT_EQ(Lines("a_3 : resolved : ").size(), 2u);
  EXPECT_EQ(Lines("a_29 : folder : ").size(), 4u);
  EXPECT_EQ(Lines("a_29 : end").size(), 1u);
}

// No ProfileList key is seeded here, so there are no folders to visit. That counts as success: the
// step returns true with its begin and end lines and reports nothing.
TEST_F(AutorunTasksFoldersTest, ProfilesThatCannotBeListedEndTheWalkSilently) {
  EXPECT_TRUE(Processor()->a_29(type::run, kStartup, L"", L"", L"", L""));
  EXPECT_EQ(Lines("a_29"), Golden({"a_29 : beg", "a_29 : end"}));
  EXPECT_TRUE(records().empty());
}

// The catalogue's folder with %AppData% is expanded before the walk; the
// record keeps the folder as written and the shortcut's expanded path.
TEST_F(AutorunTasksFoldersTest, AShortcutFolderIsExpandedWithTheServicesEnvironment) {
  platform::SetEnvironmentVariable(L"AppData", L"C:\\Users\\bob\\AppData\\Roaming");
  const std::wstring written = L"%AppData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  const std::wstring expanded = L"C:\\Users\\bob\\" + std::wstring(kStartup);
  MakeFile(expanded + L"\\tool.lnk", LinkFixture("local.lnk"));
  MakeFile(L"C:\\Program Files\\Velta\\velta.exe");
  EXPECT_TRUE(Processor()->a_3(type::run, written, L"", L"", L"", L""));
  EXPECT_EQ(Lines("a_3 :"),
            Golden({"a_3 : beg", "a_3 : folder : \"" + platform::WideToUtf8(expanded) + "\"",
                    R"(a_3 : LNK : "tool.lnk")",
                    R"(a_3 : resolved : "C:\Program Files\Velta\velta.exe")", "a_3 : end"}));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].key, written);
  EXPECT_EQ(Utf16Text(records()[0].value), expanded + L"\\tool.lnk");
}

// A startup folder's entries are names any user may make: a FIFO named as a
// shortcut is read without waiting and resolves to nothing.
TEST_F(AutorunTasksFoldersTest, AFifoNamedAsAShortcutIsPassedOverWithoutWaiting) {
  // An ordinary shortcut lies beside the FIFO to show that the walk still reports its neighbours.
  // Making it first also creates the folder that mkfifo needs.
  MakeFile(L"C:\\Fifo\\tool.lnk", LinkFixture("local.lnk"));
  MakeFile(L"C:\\Program Files\\Velta\\velta.exe");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(platform::fs::ToHostPath(L"C:\\Fifo\\pipe.lnk").c_str(), 0644), 0);
  EXPECT_TRUE(Processor()->a_3(type::run, L"C:\\Fifo", L"", L"", L"", L""));
  EXPECT_EQ(Summary(), std::vector<std::wstring>{L"C:\\Fifo||C:\\Program Files\\Velta\\velta.exe"});
  // Both names are logged as shortcuts, though just one leads to a record.
  EXPECT_EQ(Lines("a_3 : LNK : ").size(), 2u);
}

// lnkinfo, the shell-link tools' reader, finds the same target in the
// shortcut the walk resolved.
TEST_F(AutorunTasksFoldersTest, LnkinfoReadsTheShortcutsTargetAsTheWalkDoes) {
  // The tool is optional on the host, so its absence skips the test instead of failing it.
  if (std::system("command -v lnkinfo > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  const std::string path = std::string(SHELL_LINK_DATA) + "/local.lnk";
  // Error output is discarded, so a failing lnkinfo shows up as output without the target, and the
  // search below fails.
  FILE* pipe = ::popen(("lnkinfo '" + path + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  // Looks for the path anywhere in the output, so the layout of the tool's report does not matter.
  EXPECT_NE(output.find("C:\\Program Files\\Velta\\velta.exe"), std::string::npos) << output;
}

// The shell-folder value's folder: the six masks in order, nothing else; a
// folder without such files reports nothing; a missing value writes the end.
TEST_F(AutorunTasksFoldersTest, ShellFolderValuesAttachTheMaskedFilesInMaskOrder) {
  const std::string key =
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const std::wstring full =
      L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  Regtool("set '" + key + "' 'Common Startup' REG_SZ 'C:\\ProgramData\\Startup'");
  Regtool("set '" + key + "' 'Empty' REG_SZ 'C:\\ProgramData\\Nothing'");
  // The files are made in neither name nor mask order, and c.txt matches no mask, so the expected
  // list can come only from the masks.
  for (const wchar_t* name : {L"b.bat", L"c.txt", L"d.lnk", L"a.exe", L"e.pif"})
    MakeFile(L"C:\\ProgramData\\Startup\\" + std::wstring(name));
  MakeFile(L"C:\\ProgramData\\Nothing\\notes.txt");

  // The .lnk file comes last and is attached as a file of its own; this step does not replace it
  // with its target.
  EXPECT_TRUE(Processor()->a_13(type::shell, full, L"", L"Common Startup", L"", L""));
  EXPECT_EQ(Summary(),
            std::vector<std::wstring>{
                full + L"||C:\\ProgramData\\Startup\\a.exe,C:\\ProgramData\\Startup\\"
                       L"b.bat,C:\\ProgramData\\Startup\\e.pif,C:\\ProgramData\\Startup\\d.lnk"});
  EXPECT_EQ(Lines("a_13 : : collect_files_by_mask : file : ").size(), 4u);

  Mark();
  EXPECT_TRUE(Processor()->a_13(type::shell, full, L"", L"Empty", L"", L""));
  EXPECT_TRUE(Processor()->a_13(type::shell, full, L"", L"Missing", L"", L""));
  // An existing value logs its folder even when nothing there matches, while a missing value goes
  // from the key line straight to the end line.
  EXPECT_EQ(Lines("a_13"),
            Golden({"a_13 : beg",
                    "a_13 : key : \"" + platform::WideToUtf8(full) + "\" : v_name : \"Empty\"",
                    R"(a_13 : val : "C:\ProgramData\Nothing")", "a_13 : end", "a_13 : beg",
                    "a_13 : key : \"" + platform::WideToUtf8(full) + "\" : v_name : \"Missing\"",
                    "a_13 : end"}));
  // Still the one record from the first call: Mark does not clear the records, and neither later
  // call added any.
  EXPECT_EQ(records().size(), 1u);
}

// The per-user form runs the shell-folder walk in every loaded hive.
TEST_F(AutorunTasksFoldersTest, ThePerUserShellFolderFormWalksEachHive) {
  Regtool(
      "set 'HKU\\S-1-5-21-7\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell "
      "Folders' 'Common Startup' REG_SZ 'C:\\U7\\Startup'");
  MakeFile(L"C:\\U7\\Startup\\run.cmd");
  // The hive root and the key below it are passed apart, so the step can put each hive's name
  // between them, as in HKEY_USERS\S-1-5-21-7\SOFTWARE.
  EXPECT_TRUE(
      Processor()->a_24(type::shell, L"HKEY_USERS",
                        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        L"Common Startup", L"", L""));
  EXPECT_EQ(Summary(), std::vector<std::wstring>{
                           L"HKEY_USERS\\S-1-5-21-7\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                           L"Explorer\\Shell Folders||C:\\U7\\Startup\\run.cmd"});
  EXPECT_EQ(Lines("a_24 : ").front(), "500 a_24 : beg");
}

}  // namespace
