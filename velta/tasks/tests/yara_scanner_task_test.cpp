/*
 * Runs the YARA scanner task over files on a simulated drive C and checks its rule loading, file
 * selection, limits, results and cancellation. Each test packs rules into a zip, puts it in the
 * settings, runs the task through the fixture and inspects the outcome; state 9 is the successful
 * end and 8 the failed one. For the matches themselves the installed yara program is the
 * reference: its text output and the task's result are both turned into a Report and compared.
 * Many tests also check that the folder holding the unpacked rules is gone afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/convertor.h"
#include "velta/tasks/tests/hold_at_line.h"
#include "velta/tasks/tests/yara_task_fixture.h"
#include "velta/tasks/yara_scanner_task.h"

namespace VELTA::BL {
namespace {

namespace fs = std::filesystem;
using Settings::YaraScannerResult;
using Settings::YaraScannerSettings;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

using testing::Entry;

class YaraTaskTest : public testing::YaraTaskFixture {
 protected:
  testing::Outcome<YaraScannerResult> Run(const YaraScannerSettings& settings) {
    return RunTask<YaraScannerTask, YaraScannerResult>(settings);
  }
  // The folder name repeats the GUID that identifies the fixture's task. A test that changes that
  // id would look in the wrong place and find no folder whatever the task left behind.
  fs::path RulesFolder() {
    return platform::fs::ToHostPath(winapi::get_temp_path() +
                                    L"11111111-2222-3333-4444-555555555555\\");
  }
  // Takes a path relative to the root of C with forward slashes, creates missing parent folders
  // and replaces a file that is already there.
  void WriteC(const std::string& relative, const std::string& data) {
    const fs::path path = drive_c() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // Every file below the host root whose name is `name`.
  std::vector<fs::path> FindNamed(const std::string& name) {
    // Compares the whole name with regard to case, and counts folders as well as files.
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(host_root())) {
      if (entry.path().filename() == name) found.push_back(entry.path());
    }
    return found;
  }
};

// The metas cover a string, a negative number and a boolean, so the comparison with the yara
// program checks how each kind is turned into text. "marker" or "beta" alone is enough for a
// match.
const char* kRuleMetas = R"(rule two_strings : alpha {
  meta:
    author = "ann"
    level = -5
    hot = true
  strings:
    $a = "marker"
    $b = "beta"
  condition:
    any of them
})";

// Two rules in one file. A text with just "gamma" matches the first, while the second also needs
// "marker".
const char* kRulePair = R"(rule gamma_rule { strings: $g = "gamma" condition: $g }
rule both_rule { strings: $m = "marker" $g = "gamma" condition: $m and $g })";

// Matches on either half of the condition: "ABCD at the start" has the bytes at offset 0, while
// "xxABCDxxABCD" has them at 2 and 8 and passes by the count of two.
const char* kRuleHex = R"(rule hex_rule {
  meta:
    note = "bytes"
  strings:
    $h = { 41 42 43 44 }
  condition:
    $h at 0 or #h > 1
})";

// The condition uses $b, which is not defined, so compilation fails after the rule's name has been
// read. That is why the skipped entry can carry the name "broken".
const char* kRuleSyntax = "rule broken { strings: $a = \"x\" condition: $b }";
// Fails at the include, before a rule is named, so its skipped entry has an empty name.
const char* kRuleInclude = "include \"/etc/passwd\"\nrule included { condition: true }";

TEST_F(YaraTaskTest, EmptyRulesFailWith87AndCreateNothing) {
  YaraScannerSettings settings;
  settings.ScanFiles = true;
  const auto outcome = Run(settings);
  EXPECT_EQ(outcome.state, 8);
  EXPECT_EQ(outcome.result.SystemErrorCode, 87u);
  EXPECT_EQ(outcome.result.Comment, L"list of yara rules is empty");
  EXPECT_FALSE(fs::exists(RulesFolder()));
}

TEST_F(YaraTaskTest, AnArchiveWithoutRuleFilesFailsWith4306AndLeavesNoFolder) {
  YaraScannerSettings settings;
  // The second entry holds valid rules, but its extension is .yara and not .yar, so it doesn't
  // count as a rule file.
  settings.YaraRules = Zip({{"readme.txt", "no rules here"}, {"notes.yara", kRulePair}});
  const auto outcome = Run(settings);
  EXPECT_EQ(outcome.state, 8);
  EXPECT_EQ(outcome.result.SystemErrorCode, 4306u);
  EXPECT_EQ(outcome.result.Comment, L"YARA scan failed");
  EXPECT_FALSE(fs::exists(RulesFolder()));
}

// What `yara -s -m` reports: per file name, per rule, its metas and matches.
using Report = std::map<std::string, std::map<std::string, std::string>>;

// Reads the output line by line. A rule line sets the current file and rule, and the match lines
// after it are appended to that entry, so the order of the lines matters.
Report YaraProgram(const std::vector<fs::path>& rules, const fs::path& folder) {
  std::string command = "yara -s -m";
  for (const auto& r : rules) command += " '" + r.string() + "'";
  // The program's warnings and errors are dropped so that they can't be read as report lines.
  command += " '" + folder.string() + "' 2>/dev/null";
  const auto out = platform::testing::CommandOutput(command.c_str());
  EXPECT_TRUE(out) << command;
  Report report;
  std::istringstream lines(out.value_or(""));
  std::string line, file, rule;
  for (; std::getline(lines, line);) {
    // A rule name can't start with a digit, so the prefix is enough to tell match lines from rule
    // lines.
    if (line.rfind("0x", 0) == 0) {
      // 0x<offset>:$<id>: <data>
      const auto colon = line.find(':');
      // The first ": " after the identifier ends the prefix; later ones belong to the data.
      // "0x8:$h: 41 42 43 44" gives offset 8 and data "41 42 43 44".
      const auto second = line.find(": ", colon + 1);
      const std::uint64_t offset = std::stoull(line.substr(2, colon - 2), nullptr, 16);
      // Hex strings are printed as their bytes in hexadecimal.
      std::string data = line.substr(second + 2);
      const auto bytes = system_audit::convertor::from_hex_string(data);
      // Printed hex takes two digits per byte with a space between bytes: "41 42 43 44" is 11
      // characters for 4 bytes, 4 * 3 - 1, and becomes "ABCD". Text such as "marker" has no space
      // and is kept. With no decoded bytes the unsigned subtraction wraps to a huge number, so the
      // sizes differ.
      if (data.size() == bytes.size() * 3 - 1 && data.find(' ') != std::string::npos)
        data.assign(bytes.begin(), bytes.end());
      report[file][rule] += " " + std::to_string(offset) + "=" + data;
      continue;
    }
    // <rule> [<metas>] <path>
    const auto open = line.find(" [");
    const auto close = line.find("] ", open);
    rule = line.substr(0, open);
    // Just the file name is kept, because the program prints host paths and the task reports drive
    // paths.
    file = fs::path(line.substr(close + 2)).filename().string();
    std::string metas;
    std::istringstream items(line.substr(open + 2, close - open - 2));
    // Splits at each comma, so the metas in the test rules must not have commas in their values.
    for (std::string item; std::getline(items, item, ',');) {
      const auto eq = item.find('=');
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      // Strings are printed in quotes, numbers and booleans without; the task's values have no
      // quotes.
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      metas += key + ":" + value + ";";
    }
    // Starts the entry that the following match lines extend.
    report[file][rule] = metas + " |";
  }
  return report;
}

// Builds the same text as YaraProgram, down to separators and spaces, so that the two maps can be
// compared directly. A change to the format in one has to be made in the other.
Report TaskReport(const YaraScannerResult& result) {
  Report report;
  for (const auto& scan : result.FilesScanResult) {
    const std::string file = fs::path(Narrow(scan->ObjectName)).filename().string();
    std::string name = Narrow(scan->ObjectName);
    // Keeps the part after the last backslash. Without a backslash npos + 1 wraps to 0 and the
    // whole name stays.
    name = name.substr(name.find_last_of('\\') + 1);
    for (const auto& rule : scan->Rules) {
      EXPECT_EQ(rule->Origin, kYaraRuleOrigin);
      std::string text;
      for (const auto& meta : rule->Meta)
        text += Narrow(meta->Id) + ":" + Narrow(meta->Value) + ";";
      text += " |";
      for (const auto& match : rule->Matches) {
        // The task stores matched bytes as base64; they are decoded here because the program's
        // side holds the raw bytes.
        const auto bytes = system_audit::convertor::from_base64_string(Narrow(match->Data));
        text += " " + std::to_string(match->Offset) + "=" + std::string(bytes.begin(), bytes.end());
      }
      report[name][Narrow(rule->Name)] = text;
    }
  }
  return report;
}

TEST_F(YaraTaskTest, TheCorpusGivesTheYaraProgramsMatchesAndSkipsTheBrokenRuleFiles) {
  // Twenty files, some matching one rule, some several, some none.
  const std::vector<std::string> contents = {"marker",
                                             "beta only",
                                             "gamma",
                                             "marker and gamma",
                                             "ABCD at the start",
                                             "xxABCDxxABCD",
                                             "nothing",
                                             "",
                                             "marker beta marker",
                                             "GAMMA upper",
                                             "gamma gamma marker",
                                             "ABC",
                                             "betabeta",
                                             "x marker y",
                                             "ABCDmarker",
                                             "plain text",
                                             "gammamarker",
                                             "m a r k e r",
                                             "beta gamma",
                                             "end"};
  // Counting from 10 gives the names f10.txt to f29.txt.
  for (std::size_t i = 0; i < contents.size(); ++i)
    WriteC("corpus/f" + std::to_string(10 + i) + ".txt", contents[i]);
  // The three valid files must stay first, because the loop further down takes entries 0 to 2 for
  // the yara program.
  const std::vector<std::pair<std::string, const char*>> rules = {{"r1_metas.yar", kRuleMetas},
                                                                  {"r2_pair.yar", kRulePair},
                                                                  {"r3_hex.yar", kRuleHex},
                                                                  {"r4_syntax.yar", kRuleSyntax},
                                                                  {"r5_include.yar", kRuleInclude}};
  std::vector<Entry> entries;
  for (const auto& [name, text] : rules) entries.push_back({name, text});

  YaraScannerSettings settings;
  settings.YaraRules = Zip(entries);
  settings.ScanFiles = true;
  // The pattern is needed: a folder without one, in a run that isn't recursive, yields no files
  // from inside it.
  settings.Folders = {L"C:\\corpus\\*"};
  const auto outcome = Run(settings);
  ASSERT_EQ(outcome.state, 9) << Narrow(outcome.result.Comment) << outcome.result.BackTrace;
  EXPECT_EQ(outcome.result.Comment, L"completed successfully");

  // These are the names of the loaded rules, whether or not they matched. A set is used so that
  // their order doesn't matter.
  std::set<std::wstring> identifiers(outcome.result.Identifiers.begin(),
                                     outcome.result.Identifiers.end());
  EXPECT_EQ(identifiers,
            (std::set<std::wstring>{L"two_strings", L"gamma_rule", L"both_rule", L"hex_rule"}));
  std::map<std::wstring, std::pair<std::wstring, std::uint32_t>> skipped;
  // Origin is the rule file's name without its extension, which makes it a unique key here.
  for (const auto& s : outcome.result.SkippedRules) skipped[s->Origin] = {s->Name, s->Error};
  EXPECT_EQ(skipped, (std::map<std::wstring, std::pair<std::wstring, std::uint32_t>>{
                         {L"r4_syntax", {L"broken", 13u}}, {L"r5_include", {L"", 13u}}}));

  // The same three rule files through the yara program over the same files.
  const fs::path peer_rules = host_root() / "peer";
  fs::create_directories(peer_rules);
  std::vector<fs::path> good;
  // The two broken files are left out, since the yara program stops at a compile error, whereas
  // the task skips the file and goes on.
  for (std::size_t i = 0; i < 3; ++i) {
    good.push_back(peer_rules / rules[i].first);
    std::ofstream(good.back()) << rules[i].second;
  }
  const Report expected = YaraProgram(good, drive_c() / "corpus");
  // Two empty reports would be equal too, so the reference has to contain something before the
  // comparison means anything.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(TaskReport(outcome.result), expected);

  // One AuxFile per result, with the file's size and digests.
  ASSERT_EQ(outcome.result.FilesScanAux.size(), outcome.result.FilesScanResult.size());
  // Results and aux entries belong together by index, which the name check in the loop confirms
  // for each pair.
  for (std::size_t i = 0; i < outcome.result.FilesScanAux.size(); ++i) {
    const auto& aux = *outcome.result.FilesScanAux[i];
    EXPECT_EQ(aux.ObjectName, outcome.result.FilesScanResult[i]->ObjectName);
    const fs::path host = platform::fs::ToHostPath(aux.ObjectName);
    EXPECT_EQ(aux.Size, fs::file_size(host));
    const auto md5 = platform::testing::CommandOutput(("md5sum '" + host.string() + "'").c_str());
    const auto sha =
        platform::testing::CommandOutput(("sha256sum '" + host.string() + "'").c_str());
    // md5sum and sha256sum print the digest first and then the file name; an MD5 digest is 32 hex
    // digits, a SHA-256 digest 64. If the command fails, the empty text doesn't equal the digest.
    EXPECT_EQ(system_audit::convertor::to_hex_string(aux.MD5), md5.value_or("").substr(0, 32));
    EXPECT_EQ(system_audit::convertor::to_hex_string(aux.SHA256), sha.value_or("").substr(0, 64));
  }
  EXPECT_FALSE(fs::exists(RulesFolder()));
}

TEST_F(YaraTaskTest, RuleArchiveEntriesLandInsideTheRulesFolderOrAreRefused) {
  // Needs no input to be valid, so the runs can leave scanning off and look just at whether the
  // rule was loaded.
  const std::string rule = "rule landed { condition: true }";
  struct Case {
    std::string name;
    bool symlink;
    bool lands;  // else the run fails 123 before scanning
  };
  // Names with parent steps, roots, drive prefixes or a colon still load, but must not decide
  // where the file is written. Names that are a dot form or end in a separator leave no file name
  // and are refused. The last case has an ordinary name and is marked as a symlink.
  const Case cases[] = {
      {"../../x.yar", false, true}, {"..\\x.yar", false, true}, {"/abs/x.yar", false, true},
      {"C:\\x.yar", false, true},   {"C:x.yar", false, true},   {"a:b.yar", false, true},
      {".", false, false},          {"..", false, false},       {"dir/", false, false},
      {"dir\\", false, false},      {"x.yar", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YaraScannerSettings settings;
    settings.YaraRules = Zip({{c.name, rule, c.symlink}});
    const auto outcome = Run(settings);
    if (c.lands) {
      EXPECT_EQ(outcome.state, 9) << outcome.result.BackTrace;
      // Listing the rule proves that the entry was extracted, found as a .yar file and compiled.
      EXPECT_EQ(outcome.result.Identifiers, std::vector<std::wstring>{L"landed"});
    } else {
      EXPECT_EQ(outcome.state, 8);
      EXPECT_EQ(outcome.result.SystemErrorCode, 123u) << outcome.result.BackTrace;
    }
    // Nothing named after the entry outside the folder, and the folder gone.
    EXPECT_TRUE(FindNamed("x.yar").empty());
    EXPECT_TRUE(FindNamed("b.yar").empty());
    EXPECT_FALSE(fs::exists(RulesFolder()));
  }
}

TEST_F(YaraTaskTest, ArchivesBeyondTheBoundsFailWith223BeforeExtracting) {
  logging::testing::ScopedCapture capture("task");
  // 10,001 entries, then one entry declaring a byte more than 256 MiB.
  {
    // Python writes the archives because the large one can be streamed: 256 blocks of 1 MiB and
    // one more byte make 268,435,457 bytes. The zero blocks deflate to a small file. The other
    // archive has entries r0.yar to r10000.yar, 10,001 in all.
    const fs::path script = host_root() / "many.py";
    std::ofstream(script)
        << "import zipfile\nz = zipfile.ZipFile('" << (host_root() / "many.zip").string()
        << "', 'w')\nfor i in range(10001): z.writestr('r%d.yar' % i, 'rule r%d "
           "{ condition: true }' % i)\nz.close()\n"
           "z = zipfile.ZipFile('"
        << (host_root() / "big.zip").string()
        << "', 'w', zipfile.ZIP_DEFLATED)\nw = z.open('big.yar', 'w', force_zip64=True)\n"
           "block = bytes(1 << 20)\nfor i in range(256): w.write(block)\n"
           "w.write(b' ')\nw.close()\nz.close()\n";
    ASSERT_TRUE(platform::testing::CommandOutput(("python3 " + script.string()).c_str()));
  }
  for (const char* archive : {"many.zip", "big.zip"}) {
    SCOPED_TRACE(archive);
    YaraScannerSettings settings;
    settings.YaraRules = ReadHost(host_root() / archive);
    const auto outcome = Run(settings);
    EXPECT_EQ(outcome.state, 8);
    EXPECT_EQ(outcome.result.SystemErrorCode, 223u) << outcome.result.BackTrace;
    EXPECT_EQ(outcome.result.Comment, L"YARA scan failed");
    EXPECT_FALSE(fs::exists(RulesFolder()));
  }
  // The capture spans both runs, so zero means that neither archive got as far as finished
  // extraction or the processing of a rule file.
  EXPECT_EQ(capture->Count("decompressed finished successfully"), 0u);
  EXPECT_EQ(capture->Count("YARA: processing file: "), 0u);
}

TEST_F(YaraTaskTest, MasksSizesAndWalksChooseTheScannedFiles) {
  // Each file written below contains this text and so matches the rule. The list of results is
  // therefore the list of files scanned.
  const std::string hit = "marker";
  WriteC("Windows/a.exe", hit);
  WriteC("Tools/A.EXE", hit);
  WriteC("Tools/b.txt", hit);
  WriteC("Data/top.txt", hit);
  WriteC("Data/sub/deep.txt", hit);
  // A folder named like a program, to show how a *.exe pattern treats folders: a recursive walk
  // takes its whole tree, including inner.txt, which doesn't fit the pattern itself.
  WriteC("Data/tool.exe/inner.txt", hit);
  WriteC("Data/run.exe", hit);
  WriteC("Sizes/five.txt",
         "marke"
         "r");  // 6 bytes
  WriteC("Sizes/seven.txt", "marker!");
  const auto rules = Zip({{"r.yar", kRuleMetas}});

  // A max_size of 0 means no limit. The remaining fields are copied into the settings of the same
  // meaning, and scanned is the exact set of files expected.
  struct Case {
    const char* what;
    std::vector<std::wstring> folders, includes, excludes;
    bool recursive;
    std::uint64_t max_size;
    std::set<std::wstring> scanned;
  };
  // In the first case b.txt fails the include mask and a.exe is dropped by the exclude mask, while
  // A.EXE passes the lower-case *.exe. In the last one a limit of 6 keeps the file of exactly 6
  // bytes and drops the one of 7, so the limit itself is allowed.
  const Case cases[] = {
      {"include and exclude masks over the whole path, without case",
       {L"C:\\Windows\\*", L"C:\\Tools\\*"},
       {L"*.exe"},
       {L"*\\Windows\\*"},
       false,
       0,
       {L"C:\\Tools\\A.EXE"}},
      {"a folder without a pattern is its own entry only", {L"C:\\Data"}, {}, {}, false, 0, {}},
      {"recursively the folder's whole tree",
       {L"C:\\Data"},
       {},
       {},
       true,
       0,
       {L"C:\\Data\\top.txt", L"C:\\Data\\sub\\deep.txt", L"C:\\Data\\tool.exe\\inner.txt",
        L"C:\\Data\\run.exe"}},
      {"with a pattern the flat walk takes the folder's entries",
       {L"C:\\Data\\*"},
       {},
       {},
       false,
       0,
       {L"C:\\Data\\top.txt", L"C:\\Data\\run.exe"}},
      {"a recursive pattern takes matching entries and the trees of matching folders",
       {L"C:\\Data\\*.exe"},
       {},
       {},
       true,
       0,
       {L"C:\\Data\\run.exe", L"C:\\Data\\tool.exe\\inner.txt"}},
      {"a file a byte over the size limit is skipped",
       {L"C:\\Sizes\\*"},
       {},
       {},
       false,
       6,
       {L"C:\\Sizes\\five.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YaraScannerSettings settings;
    settings.YaraRules = rules;
    settings.ScanFiles = true;
    settings.Folders = c.folders;
    settings.Includes = c.includes;
    settings.Excludes = c.excludes;
    settings.Recursive = c.recursive;
    settings.MaxFileSize = c.max_size;
    const auto outcome = Run(settings);
    ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
    // Collected in a set because the order of the walk is not part of what is checked.
    std::set<std::wstring> scanned;
    for (const auto& scan : outcome.result.FilesScanResult) scanned.insert(scan->ObjectName);
    EXPECT_EQ(scanned, c.scanned);
  }
}

TEST_F(YaraTaskTest, WithoutFoldersEveryDriveRootIsWalked) {
  logging::testing::ScopedCapture capture("task");
  // Lies directly in the root, since without the recursive setting the walk doesn't go into
  // folders.
  WriteC("root.txt", "marker");
  YaraScannerSettings settings;
  settings.YaraRules = Zip({{"r.yar", kRuleMetas}});
  settings.ScanFiles = true;
  const auto outcome = Run(settings);
  ASSERT_EQ(outcome.state, 9) << outcome.result.BackTrace;
  EXPECT_EQ(capture->Count("YARA: enumerating drives..."), 1u);
  EXPECT_EQ(capture->Count("YARA: processing path = C:\\*"), 1u);
  ASSERT_EQ(outcome.result.FilesScanResult.size(), 1u);
  EXPECT_EQ(outcome.result.FilesScanResult[0]->ObjectName, L"C:\\root.txt");
  EXPECT_EQ(capture->Count("YARA: fast scan = false, recursive = false, max rules = <none>, file "
                           "size limit = <none>, timeout = <none>, filter [includes] = <none>, "
                           "tag hint = <none>, id [rule name] hint = <none>"),
            1u);
}

// The task with its cancellation state open to the test.
class ObservedYaraTask : public YaraScannerTask {
 public:
  using YaraScannerTask::YaraScannerTask;
  bool Canceled() const { return IsCancellationRequested(); }
};

TEST_F(YaraTaskTest, AStopDuringTheWalkEndsCanceledWithTheRulesReported) {
  for (int i = 0; i < 5; ++i) WriteC("walk/f" + std::to_string(i) + ".txt", "marker");
  YaraScannerSettings settings;
  // One valid and one broken rule file, so that both the loaded and the skipped list have
  // something to report after the stop.
  settings.YaraRules = Zip({{"r.yar", kRuleMetas}, {"s.yar", kRuleSyntax}});
  settings.ScanFiles = true;
  settings.Folders = {L"C:\\walk\\*"};
  auto holder = std::make_shared<Settings::TaskSettingsHolder<YaraScannerSettings>>();
  holder->GetSettings() = settings;
  // The test can't use Run here, because it needs the task in hand before the start and while it
  // is running.
  auto task = Make<ObservedYaraTask>(holder);

  logging::testing::ScopedCapture capture("task");
  // Must be in place before Start. The task is held at its first file line until it sees its own
  // cancellation, so the stop falls within the walk however fast the machine is.
  testing::HoldFirstLineUntil(capture.sink(),
                              "YARA: processing file, path = ", [&] { return task->Canceled(); });
  task->Start();
  // Waiting for the line proves that the walk has begun; a stop sent earlier could end the task
  // before the rules were loaded. The time limit keeps a task that never gets there from hanging
  // the test.
  ASSERT_TRUE(capture->WaitFor("YARA: processing file, path = ", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(task->Stop());
  const auto outcome = Finish<YaraScannerResult>(*task);
  EXPECT_EQ(outcome.result.SystemErrorCode, 1223u);
  EXPECT_EQ(outcome.result.Comment, L"task execution canceled");
  // The rules were loaded before the stop, so they are reported although the run ended early.
  EXPECT_EQ(outcome.result.Identifiers, std::vector<std::wstring>{L"two_strings"});
  EXPECT_EQ(outcome.result.SkippedRules.size(), 1u);
  // The stop takes effect before the first file yields a result, so even that file is absent.
  EXPECT_TRUE(outcome.result.FilesScanResult.empty());
  EXPECT_FALSE(fs::exists(RulesFolder()));
}

}  // namespace
}  // namespace VELTA::BL
