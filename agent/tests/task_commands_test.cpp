// The commands scan-autostart, update, scan-yara and scan-ioc against the
// scripted main service: the task each prepares, and what it prints of the
// task's result.
#include <gtest/gtest.h>

#include "agent/task_commands.h"
#include "agent/tests/task_test_fixture.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/ioc_result.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/update_task_settings.h"
#include "settings/tasks/yara_result.h"
#include "tool/zip/minizipper.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

// The entry names of an archive the command sent.
std::vector<std::string> ArchiveEntries(const std::vector<std::uint8_t>& bytes,
                                        const std::filesystem::path& scratch) {
  // The folder must be the host path of C:\scratch, because the archive is written through this
  // path but unpacked through the C: path below. Callers pass drive_c() / "scratch".
  std::filesystem::create_directories(scratch);
  {
    // The temporary stream closes at the end of this statement, so the archive is complete on disk
    // before it is opened.
    std::ofstream(scratch / "sent.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  zip::minizipper(L"C:\\scratch\\sent.zip").ExtractAll(L"C:\\scratch\\out");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "out"))
    names.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before callers
  // compare them with a fixed list.
  std::sort(names.begin(), names.end());
  // Removing the folder keeps the entries of this archive out of the next call's result.
  std::filesystem::remove_all(scratch);
  return names;
}

// ---- The commands in the table.

TEST_F(TaskCommandTest, EachCommandHasItsHelpGroupAndItsPlaceInTheOrder) {
  // Each caption is the first line of its command's help, and the same table then serves to check
  // the combined help.
  const std::pair<const char*, const char*> groups[] = {
      {"quarantine", "Manage quarantine options:"},
      {"scan-ioc", "Scan IoC options:"},
      {"scan-yara", "Scan YARA options:"},
      {"scan-autostart", "Scan autostart entries:"},
      {"update", "Update options:"}};
  for (const auto& [command, caption] : groups) {
    EXPECT_EQ(Run({"--help", command}), 0);
    EXPECT_EQ(Output().rfind(caption, 0), 0u) << Output();
  }
  // The plain help appends every group but the empty one of scan-autostart.
  EXPECT_EQ(Run({"--help"}), 0);
  for (const auto& [command, caption] : groups) {
    // Two truth values are compared: the caption must be present for each command except
    // scan-autostart, and absent for that one.
    EXPECT_EQ(Output().find(caption) != std::string::npos, std::string(command) != "scan-autostart")
        << caption;
  }
  // trace comes before scan-ioc, scan-ioc before quarantine, quarantine before update.
  EXPECT_EQ(Run({"--scan-ioc", "--trace", "bad"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
  EXPECT_EQ(Run({"--update", "all", "--quarantine", "list"}), 4);
  EXPECT_EQ(Output(), "unknown (or invalid) action: list\n");
  // The update type is still invalid here, yet the run succeeds, so scan-autostart was chosen
  // before update was looked at.
  ScriptTask(vs::AutoStartScanResult{});
  EXPECT_EQ(Run({"--update", "all", "--scan-autostart"}), 0);
  EXPECT_NE(Output().find("Find items: 0\n"), std::string::npos) << Output();
}

// ---- scan-autostart.

TEST_F(TaskCommandTest, AutostartScanPrintsTheCountersAlsoOfAFailedTask) {
  // The five counters all differ, so two swapped lines in the output would show. The task's own
  // error 5 is printed, but the command still returns 0.
  vs::AutoStartScanResult result;
  result.SystemErrorCode = 5;
  result.Comment = L"access denied";
  result.FoundItemsCount = 7;
  result.ProcessedItemsCount = 6;
  result.FilelessItemsCount = 2;
  result.FileItemsCount = 4;
  result.ErrorItemsCount = 1;
  ScriptTask(result);
  EXPECT_EQ(Run({"--scan-autostart"}), 0);
  EXPECT_EQ(Output(), "Error  : 5\nComment: access denied\n" + std::string(89, '=') +
                          "\nFind items: 7\nProcessed items: 6\nProcessed fileless items: 2\n"
                          "Processed file items: 4\nFailed items: 1\n");
  // The prepared request is checked field by field. Number 0 differs by command: 0x100F here,
  // 0x1009 for update, 0x1007 for scan-yara and 0x1006 for scan-ioc.
  EXPECT_EQ(PreparedNumber(0), 0x100F);
  EXPECT_EQ(PreparedNumber(1), 2);
  EXPECT_EQ(PreparedText(2), L"scan-autostart@agent=1");
  EXPECT_EQ(PreparedText(3), L"scan-autostart:agent");
  EXPECT_EQ(server_->procedures().front(), cr::RegisterTrustedClient);
  EXPECT_EQ(Count(cr::RemoveResultByPersistentId), 1u);
  // This command waits without a limit, while update logs a wait period of 1000.
  EXPECT_TRUE(Logged("400 task was scheduled: wait INFINITE\n"));
}

// The second argument of ScriptTask is the status of fetching the result, the third that of
// removing it. With a failed removal only the error is printed and no counters, so the result is
// removed before anything of it is shown.
TEST_F(TaskCommandTest, AutostartScanStopsAtAResultThatCannotBeFetchedOrRemoved) {
  ScriptTask(vs::AutoStartScanResult{}, 0, 12);
  EXPECT_EQ(Run({"--scan-autostart"}), 2);
  EXPECT_EQ(Output(), "unable to remove task result error=12\n");
  ScriptTask(vs::AutoStartScanResult{}, -7);
  EXPECT_EQ(Run({"--scan-autostart"}), 2);
  EXPECT_EQ(Output(), "unable to get task result error=-7\n");
}

// ---- update.

TEST(UpdateExitCodeTest, FollowsTheUpdateResultCode) {
  // Several update codes share one exit code, for example 3 and 28 both give -206, and 43, 47 and
  // 51 all give -234. The last five pairs are codes without an exit code of their own, which give
  // 2: 51 still maps to -234, but 52 does not.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 0},     {2, 8},     {3, -206},  {28, -206}, {9, -209},  {38, -209}, {10, 200},
      {12, -236}, {39, -236}, {32, -232}, {42, -232}, {43, -234}, {47, -234}, {51, -234},
      {1, 2},     {13, 2},    {40, 2},    {52, 2},    {35, 2}};
  for (const auto& [code, exit] : cases) EXPECT_EQ(UpdateExitCode(code), exit) << code;
}

TEST_F(TaskCommandTest, UpdateSettingsFollowTheKindAndTheSource) {
  ScriptTask(vs::UpdateBasesResult{});
  // Without a source the update servers are used and the fallback flag stays on. The kind controls
  // the two module flags, which are both on for modules and both off for bases.
  ASSERT_EQ(Run({"--update", "Modules"}), 0);
  auto settings = PreparedSettings<vs::UpdateBasesSettings>();
  EXPECT_EQ(settings.CommonSettings.SourceOptions.SourceType, vs::UpdateSourceType::UpdateServers);
  EXPECT_TRUE(settings.CommonSettings.SourceOptions.UseQVServersWhenUnavailable);
  EXPECT_TRUE(settings.ModulesSettings.CheckModulesUpdates);
  EXPECT_TRUE(settings.ModulesSettings.InstallCriticalUpdates);
  EXPECT_EQ(PreparedNumber(0), 0x1009);
  EXPECT_EQ(PreparedText(2), L"update-bases@agent=1");
  EXPECT_EQ(PreparedText(3), L"update-bases:agent");
  EXPECT_TRUE(Logged("400 task was scheduled: wait period=1000"));

  // Naming this source keeps the same source type as the default; only the fallback flag is
  // switched off.
  ASSERT_EQ(Run({"--update", "bases", "--source", "qv"}), 0);
  settings = PreparedSettings<vs::UpdateBasesSettings>();
  EXPECT_EQ(settings.CommonSettings.SourceOptions.SourceType, vs::UpdateSourceType::UpdateServers);
  EXPECT_FALSE(settings.CommonSettings.SourceOptions.UseQVServersWhenUnavailable);
  EXPECT_FALSE(settings.ModulesSettings.CheckModulesUpdates);
  EXPECT_FALSE(settings.ModulesSettings.InstallCriticalUpdates);

  // A text that is not one of the known source words is taken as an address: it becomes the only
  // custom source, already enabled, with no fallback.
  ASSERT_EQ(Run({"--update", "bases", "--source", "\\\\server\\bases"}), 0);
  settings = PreparedSettings<vs::UpdateBasesSettings>();
  const auto& source = settings.CommonSettings.SourceOptions;
  EXPECT_EQ(source.SourceType, vs::UpdateSourceType::Custom);
  ASSERT_EQ(source.CustomSources.size(), 1u);
  EXPECT_EQ(source.CustomSources[0]->Url, L"\\\\server\\bases");
  EXPECT_TRUE(source.CustomSources[0]->Enabled);
  EXPECT_FALSE(source.UseQVServersWhenUnavailable);

  ASSERT_EQ(Run({"--update", "bases", "--source", "CVN"}), 0);
  EXPECT_EQ(PreparedSettings<vs::UpdateBasesSettings>().CommonSettings.SourceOptions.SourceType,
            vs::UpdateSourceType::ManagementServer);
}

TEST_F(TaskCommandTest, UpdatePrintsItsResultAndExitsWithTheUpdateCode) {
  // Two error values are printed. "Error" stays 0 because the task itself did not fail, while
  // ErrorCode is shown as the update code and sets the exit code: 10 gives 200, as in the table of
  // UpdateExitCode.
  vs::UpdateBasesResult result;
  result.ErrorCode = 10;
  result.Comment = L"no connection";
  result.NothingToUpdate = true;
  ScriptTask(result);
  EXPECT_EQ(Run({"--update", "bases"}), 200);
  EXPECT_EQ(Output(),
            "Error      : 0\nComment    : no connection\nUpdate Code: 10\n"
            "Updated    : nothing to update\n");
  result.ErrorCode = 0;
  result.NothingToUpdate = false;
  ScriptTask(result);
  EXPECT_EQ(Run({"--update", "bases"}), 0);
  EXPECT_EQ(Output(),
            "Error      : 0\nComment    : no connection\nUpdate Code: 0\nUpdated    : yes\n");
  // A runtime information that cannot be read ends the wait; the result is still fetched.
  result.ErrorCode = 47;
  ScriptTask(result);
  server_->Answer<cr::GetTaskRuntimeInfo>(5);
  EXPECT_EQ(Run({"--update", "bases"}), -234);
  EXPECT_TRUE(Logged("200 get task runtime info failed: status=5"));
}

// The checks run in order: first the update type, with no call to the server, then the
// registration. A task is prepared only after both have passed.
TEST_F(TaskCommandTest, UpdateRefusalsComeBeforeAnyTask) {
  EXPECT_EQ(Run({"--update", "all"}), 4);
  EXPECT_EQ(Output(), "failed: Invalid update type. should be 'bases' or 'modules'\n");
  EXPECT_TRUE(server_->procedures().empty());
  // The registration statuses map differently from those of the settings commands: 9 is the denial
  // with code 8, while 5 means an unavailable service with code 2.
  server_->Answer<cr::RegisterTrustedClient>(9);
  EXPECT_EQ(Run({"--update", "bases"}), 8);
  EXPECT_EQ(Output(), "Access Denied\n");
  server_->Answer<cr::RegisterTrustedClient>(5);
  EXPECT_EQ(Run({"--update", "bases"}), 2);
  EXPECT_EQ(Output(), "Service is unavailable\n");
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskStart), 0u);
}

// ---- scan-yara.

class ScanYaraTest : public TaskCommandTest {
 protected:
  // The base set-up runs first because the rule files and the scripted result below build on it.
  // The upper-case extension tests matching without regard to case, and notes.txt lies beside the
  // rule to show that other files in the folder are left out.
  void SetUp() override {
    TaskCommandTest::SetUp();
    WriteFile(L"C:\\rules\\r.YARA", "rule r { condition: true }");
    WriteFile(L"C:\\rules\\notes.txt", "notes");
    ScriptTask(vs::YaraScannerResult{});
  }
};

// Without a target the command scans files everywhere and forces recursion, so the explicit "no"
// given for --recursive has no effect.
TEST_F(ScanYaraTest, WithoutATargetTheWholeComputerIsScannedRecursively) {
  ASSERT_EQ(Run({"--scan-yara", "--path", "C:\\rules", "--recursive", "no"}), 0) << Output();
  auto settings = PreparedSettings<vs::YaraScannerSettings>();
  EXPECT_TRUE(settings.ScanFiles);
  EXPECT_TRUE(settings.Recursive);
  EXPECT_FALSE(settings.ScanMemory);
  EXPECT_EQ(ArchiveEntries(settings.YaraRules, drive_c() / "scratch"),
            (std::vector<std::string>{"r.YARA"}));
  EXPECT_EQ(PreparedNumber(0), 0x1007);
  EXPECT_EQ(PreparedText(2), L"scan-yara@agent=1");
  EXPECT_EQ(Output(), "Error  : 0\nComment: \n" + std::string(89, '=') + "\nNo matches.\n");

  // A memory scan counts as a target, so the default of scanning the whole computer does not apply
  // and both file flags stay off.
  ASSERT_EQ(Run({"--scan-yara", "--path", "C:\\rules", "--scan-memory", "Enable"}), 0);
  settings = PreparedSettings<vs::YaraScannerSettings>();
  EXPECT_TRUE(settings.ScanMemory);
  EXPECT_FALSE(settings.ScanFiles);
  EXPECT_FALSE(settings.Recursive);
  // Saying no to the memory scan leaves no target at all, which brings the default file scan back.
  ASSERT_EQ(Run({"--scan-yara", "--path", "C:\\rules", "--scan-memory", "no"}), 0);
  settings = PreparedSettings<vs::YaraScannerSettings>();
  EXPECT_FALSE(settings.ScanMemory);
  EXPECT_TRUE(settings.ScanFiles);
}

TEST_F(ScanYaraTest, ListsExpandTheirListFilesAndProcessesJoinTheFolders) {
  // The list mixes both kinds of line end, a name with a space and an empty line. It yields two
  // folders, and D:\B from the command line follows them, so three are sent in that order.
  WriteFile(L"C:\\list.txt", "C:\\A\r\nC:\\Program Files\n\n");
  ASSERT_EQ(Run({"--scan-yara", "C:\\rules\\r.YARA", "--scan-folders", "@C:\\list.txt", "D:\\B",
                 "--max-rules", "3", "--max-size", "4096", "--timeout", "9", "--tag-hint", "apt.*",
                 "--fast-scan", "yes"}),
            0)
      << Output();
  auto settings = PreparedSettings<vs::YaraScannerSettings>();
  EXPECT_EQ(settings.Folders,
            (std::vector<std::wstring>{L"C:\\A", L"C:\\Program Files", L"D:\\B"}));
  EXPECT_TRUE(settings.ScanFiles);
  // Named folders do not switch recursion on, unlike the default scan of the whole computer.
  EXPECT_FALSE(settings.Recursive);
  EXPECT_EQ(settings.MaxRules, 3u);
  EXPECT_EQ(settings.MaxFileSize, 4096u);
  EXPECT_EQ(settings.Timeout, 9u);
  EXPECT_EQ(settings.TagHints, L"apt.*");
  EXPECT_TRUE(settings.FastScan);

  // Process names travel in the same Folders list as paths; the ScanProcesses flag is what tells
  // the two uses apart.
  ASSERT_EQ(Run({"--scan-yara", "--path", "C:\\rules", "--scan-process", "evil.exe"}), 0);
  settings = PreparedSettings<vs::YaraScannerSettings>();
  EXPECT_TRUE(settings.ScanProcesses);
  EXPECT_FALSE(settings.ScanFiles);
  EXPECT_EQ(settings.Folders, (std::vector<std::wstring>{L"evil.exe"}));
}

// Rule files go to the service only from the files and the folder named.
TEST_F(ScanYaraTest, WithoutAPathNoFolderIsWalkedAndAnOversizedArchiveIsRefused) {
  // Relative paths are taken from C:\: the working folder of the utility.
  WriteFile(L"C:\\stray.yar", "rule stray { condition: true }");
  // The stray rule lies in the working folder. It must not be in the archive, because the command
  // line names one file and no folder.
  ASSERT_EQ(Run({"--scan-yara", "C:\\rules\\r.YARA"}), 0) << Output();
  EXPECT_EQ(
      ArchiveEntries(PreparedSettings<vs::YaraScannerSettings>().YaraRules, drive_c() / "scratch"),
      (std::vector<std::string>{"r.YARA"}));

  // A rule file that does not compress below the cap of 64 MiB.
  std::string noise(64 * 1024 * 1024 + 4096, '\0');
  // A xorshift generator fills the text with bytes that do not compress and are the same on each
  // run. Its state must not start at zero, since shifts and exclusive-ors of zero stay zero and
  // the file would then shrink to almost nothing.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  WriteFile(L"C:\\big\\noise.yar", noise);
  // The first run of this test has already prepared a task, so the count is compared with its
  // value before the refused run and not with zero.
  const std::size_t prepared = Count(cr::PrepareTemporaryTaskStart);
  EXPECT_EQ(Run({"--scan-yara", "C:\\big\\noise.yar"}), 5);
  EXPECT_EQ(Output(), "failed: unable to load YARA rule(s)\n");
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskStart), prepared);
}

// "@" list files are UTF-8 (with or without its mark) or UTF-16LE with its mark.
TEST_F(ScanYaraTest, ListFilesAreReadAsUtf8OrUtf16WithItsMark) {
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit after it:
  // the "e" that follows would otherwise become part of \xA9. The same holds for the "C" after
  // \xBF below.
  WriteFile(L"C:\\utf8.txt",
            "C:\\Donn\xC3\xA9"
            "es\n");
  WriteFile(L"C:\\bom8.txt",
            "\xEF\xBB\xBF"
            "C:\\\xE6\x97\xA5\n");
  // The mark FF FE announces UTF-16 with the low byte first.
  std::string utf16 = "\xFF\xFE";
  // Each unit is written low byte first to agree with the mark, so U+00C9 becomes the bytes C9 00.
  // The result does not depend on the byte order of the host.
  for (const char16_t c : std::u16string(u"C:\\\u00C9t\u00E9\r\nD:\\x\r\n")) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  WriteFile(L"C:\\utf16.txt", utf16);
  ASSERT_EQ(Run({"--scan-yara", "C:\\rules\\r.YARA", "--scan-folders", "@C:\\utf8.txt",
                 "@C:\\bom8.txt", "@C:\\utf16.txt"}),
            0)
      << Output();
  // The three lists are expanded in the order they were given. The UTF-16 one holds two lines,
  // hence four folders, and neither mark may show up in a name.
  EXPECT_EQ(PreparedSettings<vs::YaraScannerSettings>().Folders,
            (std::vector<std::wstring>{L"C:\\Donn\u00E9es", L"C:\\\u65E5", L"C:\\\u00C9t\u00E9",
                                       L"D:\\x"}));
}

// The exit codes separate the causes: 1 when nothing was named, 4 when an argument is unusable,
// and 5 when the arguments are valid but no rule could be loaded.
TEST_F(ScanYaraTest, RefusesMissingRulesAndFolders) {
  EXPECT_EQ(Run({"--scan-yara"}), 1);
  EXPECT_EQ(Output(), "failed: path or *.yar(a) file(s) are required\n");
  EXPECT_EQ(Run({"--scan-yara", "--path", "C:\\none"}), 4);
  EXPECT_EQ(Output(), "failed: path is invalid or does not exist\n");
  EXPECT_EQ(Run({"--scan-yara", "--path", "C:\\rules\\notes.txt"}), 4);
  EXPECT_EQ(Output(), "failed: path sould be a directory\n");
  // A rule file that does not exist adds nothing to the archive. The refusal comes from the
  // archive being empty, as the log line shows.
  EXPECT_EQ(Run({"--scan-yara", "C:\\rules\\missing.yar"}), 5);
  EXPECT_EQ(Output(), "failed: unable to load YARA rule(s)\n");
  EXPECT_TRUE(Logged("300 zip file is empty"));
  // The value must be a number, and the run ends before a task is prepared.
  EXPECT_EQ(Run({"--scan-yara", "--path", "C:\\rules", "--max-rules", "many"}), 4);
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskStart), 0u);
  // No archive is left in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(platform::fs::ToHostPath(platform::fs::GetTempPath())));
}

// Covers a file object with a rule, its meta data and a match, and a memory object without rules.
TEST_F(ScanYaraTest, PrintsEachMatchedObjectWithItsRules) {
  vs::YaraScannerResult result;
  result.Comment = L"done";
  auto scan = std::make_shared<vs::YaraScannerResult::ScanResult>();
  scan->ObjectName = L"C:\\evil.exe";
  auto rule = std::make_shared<vs::YaraScannerResult::Rule>();
  rule->Name = L"apt_rule";
  rule->Meta.push_back(std::make_shared<vs::YaraScannerResult::Meta>(
      vs::YaraScannerResult::Meta{L"author", L"lab"}));
  // The offset is negative to show that it is printed with its sign.
  rule->Matches.push_back(
      std::make_shared<vs::YaraScannerResult::Match>(vs::YaraScannerResult::Match{-12, L"MZ"}));
  scan->Rules.push_back(rule);
  result.FilesScanResult.push_back(scan);
  auto memory = std::make_shared<vs::YaraScannerResult::ScanResult>();
  memory->ObjectName = L"pid 4";
  // An object without rules still prints its name, and memory objects come after the file objects.
  result.MemoryScanResult.push_back(memory);
  ScriptTask(result);
  ASSERT_EQ(Run({"--scan-yara", "--path", "C:\\rules"}), 0);
  EXPECT_EQ(Output(), "Error  : 0\nComment: done\n" + std::string(89, '=') +
                          "\nObject Name: C:\\evil.exe\nRule Name: apt_rule\n++ Meta:\n |- " +
                          std::string(24, ' ') +
                          "author: lab\n+ Matched results:\n |-offset:-12\n |-data  :MZ\n"
                          "Object Name: pid 4\n");
}

// ---- scan-ioc.

// An OpenIOC 1.0 document with one indicator item per (document, search).
std::string IocDocument(const std::vector<std::pair<std::string, std::string>>& items) {
  // The condition and the content are the same for each item, because these tests look only at the
  // document and search names. Both are put into the XML without escaping, so callers must pass
  // names without markup characters. Items are numbered from 1, as a1, a2 and so on.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n"
      "<ioc xmlns=\"http://schemas.mandiant.com/2010/ioc\" "
      "id=\"6d2a1b7f-0a0e-4a3c-9d57-1c1d2a0b0001\" last-modified=\"2013-02-20T19:02:55\">\n"
      "<short_description>test</short_description><description>test</description>"
      "<keywords /><authored_by>lab</authored_by>"
      "<authored_date>2013-02-20T18:55:20</authored_date><links />\n"
      "<definition><Indicator operator=\"OR\" id=\"i-top\">\n";
  int n = 0;
  for (const auto& [document, search] : items) {
    text += "<IndicatorItem id=\"a" + std::to_string(++n) +
            "\" condition=\"is\"><Context document=\"" + document + "\" search=\"" + search +
            "\" type=\"mir\" /><Content type=\"string\">x</Content></IndicatorItem>\n";
  }
  return text + "</Indicator></definition></ioc>\n";
}

// scan-ioc with the indicator schemas of C:\Program.
int ScanIocWithTestSchemas(po::variables_map& vm) {
  // The command table calls a handler with the parsed options alone, so this wrapper supplies the
  // schema folder as the second argument.
  return ScanIocCommand(vm, L"C:\\Program\\");
}

// Runs scan-ioc through a command table of its own, so that the handler reads the schemas this
// fixture copies to its C: drive.
class ScanIocTest : public TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Program");
    std::filesystem::copy(IOC_SCHEMA_DIR, drive_c() / "Program",
                          std::filesystem::copy_options::recursive);
    WriteFile(L"C:\\iocs\\md5.ioc", IocDocument({{"FileItem", "FileItem/Md5sum"}}));
    // This document names two areas, so tests can switch one off and see that the other stays on.
    WriteFile(L"C:\\iocs\\process.ioc",
              IocDocument({{"ProcessItem", "ProcessItem/SectionList/MemorySection/PEInfo/Exports"},
                           {"RegistryItem", "RegistryItem/Path"}}));
    ScriptTask(vs::IocScannerResult{});
  }
  // The table lists only scan-ioc with the wrapper above as its handler, and is built once for all
  // runs. The console is emptied because RunCommandLine is called directly.
  int RunIoc(std::initializer_list<const char*> arguments) {
    static const std::vector<Command> table = {
        {"scan-ioc", &ScanIocOptions, &ScanIocWithTestSchemas, FreeTokens::InputParams}};
    std::vector<std::wstring> wide;
    for (const char* argument : arguments) wide.push_back(platform::Utf8ToWide(argument));
    console_.str("");
    return RunCommandLine(wide, table);
  }
  vs::IocScannerSettings Sent() const { return PreparedSettings<vs::IocScannerSettings>(); }
};

TEST_F(ScanIocTest, AFileHashDocumentSwitchesOnOnlyTheFileScanWithHashes) {
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc"}), 0) << Output();
  const auto s = Sent();
  // The areas are derived from the document: FileItem/Md5sum switches on the file area and, within
  // it, the hashes. PEInfos stays off because no item asks for it, and without --drives the
  // critical areas are the scope.
  EXPECT_TRUE(s.UseFileItem);
  EXPECT_TRUE(s.FileItem.Hashes);
  EXPECT_TRUE(s.FileItem.ScanCrititcalAreas);
  EXPECT_FALSE(s.FileItem.PEInfos);
  // These twelve areas are not named by the document, so none of them may be switched on.
  for (bool area : {s.UseProcessItem, s.UseRegistryItem, s.UseEventLogItem, s.UseVolumeItem,
                    s.UseServiceItem, s.UseUserItem, s.UsePortItem, s.UseArpEntryItem,
                    s.UseSystemInfoItem, s.UseDnsEntryItem, s.UseUrlHistoryItem, s.UseNetworkItem})
    EXPECT_FALSE(area);
  EXPECT_FALSE(s.IocData.empty());
  EXPECT_EQ(PreparedNumber(0), 0x1006);
  EXPECT_EQ(PreparedText(2), L"scan-ioc@agent=1");
  EXPECT_EQ(PreparedText(3), L"scan-ioc:agent");
  EXPECT_TRUE(Logged("400 task was scheduled: wait=1000"));
  EXPECT_TRUE(Logged("400 Compress file 'C:\\iocs\\md5.ioc'"));
  // The closing text has no line end, unlike the other outputs of this command.
  EXPECT_EQ(Output(), "Comment: \n" + std::string(70, '=') + "\nResult is empty");
}

TEST_F(ScanIocTest, NoOptionsSwitchAreasOffAndYesIsRefused) {
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\process.ioc"}), 0) << Output();
  auto s = Sent();
  EXPECT_TRUE(s.UseProcessItem);
  // One search path can need several details: the exports lie below MemorySection and PEInfo in
  // the path, so Sections and PEInfos are switched on along with Exports.
  EXPECT_TRUE(s.ProcessItem.Exports);
  EXPECT_TRUE(s.ProcessItem.Sections);
  EXPECT_TRUE(s.ProcessItem.PEInfos);
  EXPECT_TRUE(s.UseRegistryItem);
  EXPECT_FALSE(s.UseFileItem);

  // The option takes an area out although the document asks for it. The hint is independent of
  // that: it is still set for the process area that is off, and for the file area that was not
  // requested.
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\process.ioc", "--process", "no", "--hint", "ev.*"}),
            0);
  s = Sent();
  EXPECT_FALSE(s.UseProcessItem);
  EXPECT_TRUE(s.UseRegistryItem);
  EXPECT_EQ(s.ProcessItem.Hint, L"ev.*");
  EXPECT_TRUE(s.ProcessItem.UseHint);
  EXPECT_TRUE(s.FileItem.UseHint);

  const std::size_t prepared = Count(cr::PrepareTemporaryTaskStart);
  // An area option can only switch off. Any case of "yes" is no way to force an area on: the
  // command returns 4 and prepares no task.
  EXPECT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\process.ioc", "--process", "YES"}), 4);
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskStart), prepared);
}

TEST_F(ScanIocTest, DrivesScopeAndTimes) {
  // The given time is 18690 days and 18367 seconds after the start of 1970 in UTC: 18690 * 86400 +
  // 18367 = 1614834367. The word for all drives is accepted in upper case and replaces the
  // critical areas as the scope.
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "--drives", "ALL", "--datetime",
                    "2021-03-04T05:06:07Z"}),
            0);
  auto s = Sent();
  EXPECT_TRUE(s.FileItem.ScanAllDrives);
  EXPECT_FALSE(s.FileItem.ScanCrititcalAreas);
  EXPECT_EQ(s.EventLogItem.DateTime, 1614834367);

  // A scope given beside --drives sets the custom areas, in the order of the command line.
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "--drives", "all", "--scope", "C:\\a",
                    "C:\\b", "--excludes", "C:\\a\\x"}),
            0);
  s = Sent();
  EXPECT_TRUE(s.FileItem.ScanCustomAreas);
  EXPECT_EQ(s.FileItem.CustomAreas, (std::vector<std::wstring>{L"C:\\a", L"C:\\b"}));
  EXPECT_TRUE(s.FileItem.UseExcludes);

  // A retrospective scan moves the areas of both documents to the historical flags and switches
  // the live ones off. The start time was left out and becomes 0, and the lower-case "t" and "z"
  // are accepted in the end time.
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "C:\\iocs\\process.ioc", "--retro",
                    "--end-time", "2021-03-04t05:06:07z"}),
            0);
  s = Sent();
  EXPECT_TRUE(s.HistoricalScan.Enable);
  EXPECT_EQ(s.HistoricalScan.DateTimeInterval.StartTime, 0);
  EXPECT_EQ(s.HistoricalScan.DateTimeInterval.EndTime, 1614834367);
  EXPECT_TRUE(s.HistoricalScan.ScanFiles);
  EXPECT_TRUE(s.HistoricalScan.ScanProcesses);
  EXPECT_TRUE(s.HistoricalScan.ScanRegistry);
  EXPECT_FALSE(s.UseFileItem);
  EXPECT_FALSE(s.UseProcessItem);
  EXPECT_FALSE(s.UseRegistryItem);

  // The clock is read before the run, so an end time that defaults to the moment of the run cannot
  // lie below it.
  const auto before = std::time(nullptr);
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "--retro", "--start-time",
                    "2021-03-04T05:06:07Z"}),
            0);
  s = Sent();
  EXPECT_EQ(s.HistoricalScan.DateTimeInterval.StartTime, 1614834367);
  EXPECT_GE(s.HistoricalScan.DateTimeInterval.EndTime, before);

  // A blank in place of the "T" and no closing "Z" make the time unusable. The message names the
  // option at fault, here and for --end-time below.
  EXPECT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "--datetime", "2021-03-04 05:06:07"}), 4);
  EXPECT_EQ(Output(), "failed: datetime is wrong format\n");
  EXPECT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc", "--retro", "--end-time", "yesterday"}), 4);
  EXPECT_EQ(Output(), "failed: end-time is wrong format\n");
}

// The four files separate the two filters. The text file holds a valid document but has the wrong
// extension, so it is passed over and the user area stays off. The last file has an accepted
// extension but the wrong content, so it is reported and left out of the archive.
TEST_F(ScanIocTest, AFolderGivesItsIocAndXmlDocumentsOnly) {
  WriteFile(L"C:\\folder\\a.IOC", IocDocument({{"FileItem", "FileItem/Md5sum"}}));
  WriteFile(L"C:\\folder\\b.xml", IocDocument({{"PortItem", "PortItem/remotePort"}}));
  WriteFile(L"C:\\folder\\c.txt", IocDocument({{"UserItem", "UserItem/Username"}}));
  WriteFile(L"C:\\folder\\d.xml", "<not-an-ioc/>");
  ASSERT_EQ(RunIoc({"--scan-ioc", "--path", "C:\\folder"}), 0) << Output();
  const auto s = Sent();
  EXPECT_EQ(ArchiveEntries(s.IocData, drive_c() / "scratch"),
            (std::vector<std::string>{"a.IOC", "b.xml"}));
  EXPECT_TRUE(s.UseFileItem);
  EXPECT_TRUE(s.UsePortItem);
  EXPECT_FALSE(s.UseUserItem);
  // Only the start is compared, because the result of the scan is printed after this line.
  EXPECT_EQ(Output().rfind("file 'C:\\folder\\d.xml' is not IOC\n", 0), 0u) << Output();
  EXPECT_TRUE(Logged("400 Compress file 'C:\\folder\\a.IOC' from folder"));
}

// The codes differ by cause: 1 when no document is named or none can be loaded, 4 when --path does
// not lead to a folder.
TEST_F(ScanIocTest, RefusesMissingAndUnusableDocuments) {
  EXPECT_EQ(RunIoc({"--scan-ioc"}), 1);
  EXPECT_EQ(Output(), "failed: path or file are required\n");
  EXPECT_EQ(RunIoc({"--scan-ioc", "--path", "C:\\none"}), 4);
  EXPECT_EQ(Output(), "failed: path is invalid or does not exist\n");
  EXPECT_EQ(RunIoc({"--scan-ioc", "--path", "C:\\iocs\\md5.ioc"}), 4);
  EXPECT_EQ(Output(), "failed: path sould be a directory\n");
  WriteFile(L"C:\\bad.ioc", "<ioc/>");
  // The first file exists but is not an indicator document, the second does not exist. Only the
  // first is named on the console, and the command fails because the archive stays empty.
  EXPECT_EQ(RunIoc({"--scan-ioc", "C:\\bad.ioc", "C:\\missing.ioc"}), 1);
  EXPECT_EQ(Output(), "file 'C:\\bad.ioc' is not IOC\nfailed: unable to load IOCs\n");
  EXPECT_TRUE(Logged("300 cabinet file is empty"));
  EXPECT_EQ(Count(cr::PrepareTemporaryTaskStart), 0u);
}

// The printed text depends on the scripted result alone; the document on the command line only
// lets the command get as far as running a task.
TEST_F(ScanIocTest, PrintsTheMatchedIndicatorsAndObjects) {
  vs::IocScannerResult result;
  result.Comment = L"scanned";
  // The error is printed in both bases, 0x20 and 32.
  result.SystemErrorCode = 0x20;
  result.BackTrace = "at scan";
  auto info = std::make_shared<vs::IocScannerResult::IocInfo>();
  info->Uuid = L"6d2a1b7f";
  info->Name = L"dropper";
  info->IndicatorIds = {L"a1"};
  // Each number selects one section of the output. The first two print the ARP and system
  // information sections filled in below, and 77 belongs to no area, so it ends up as the invalid
  // item.
  info->Documents = {1, 9, 77};
  info->ArpItems.push_back(std::make_shared<vs::IocScannerResult::ArpItem>(
      vs::IocScannerResult::ArpItem{L"10.0.0.1", L"00-11"}));
  // Domain and MAC are left unset to show that empty fields keep their line.
  info->SystemInfoItem.HostName = L"host";
  info->SystemInfoItem.OsName = L"Windows";
  result.Results.push_back(info);
  ScriptTask(result);
  ASSERT_EQ(RunIoc({"--scan-ioc", "C:\\iocs\\md5.ioc"}), 0);
  const std::string rule(70, '=');
  // The rule line appears twice: once under the header and once after the indicator's last
  // section.
  EXPECT_EQ(Output(), "Comment: scanned\nError: 0x20 (32)\nTrace: at scan\n" + rule +
                          "\n+- Uuid   : 6d2a1b7f\n+- Name   : dropper\n"
                          "++ Matched Indicator Items:\n |- " +
                          std::string(35, ' ') +
                          "a1\n+ Matched objects:\n++ArpEntryItem\n"
                          " |-ipv4Address     :10.0.0.1\n |-physicalAddress :00-11\n"
                          "++SystemInfoItem\n |-hostName       :host\n |-domain         :\n"
                          " |-MAC            :\n |-OS             :Windows\n"
                          "++Invalid Indicator Item\n |-unknown        :\n" +
                          rule + "\n");
}

}  // namespace
}  // namespace agent::testing
