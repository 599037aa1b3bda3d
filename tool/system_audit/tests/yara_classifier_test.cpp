/*
 * Runs the classifier through its whole path: a rule file is compiled through an open handle into
 * a compiler, its rules are taken into the classifier, and a file is scanned with a scan_context
 * that carries limits and hints in and results out. Load and LoadText bundle the first steps in
 * their required order. Two tests also run the yara program on the same files and compare both
 * sides as printed_rule values. Failures show up as exceptions with a code, as false from
 * scan_file, or as "saudit" log lines, and the tests keep these apart.
 */
#include "tool/system_audit/yara_classifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/base/handle.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/yara_exception.h"
#include "tool/system_audit/yara_initializer.h"

// Last: YARA's ERROR_* macros clash with the Win32 codes.
#include <yara.h>
#undef ERROR_SUCCESS
#undef scan_context

namespace {

namespace fs = std::filesystem;
using system_audit::yara::classifier;
using system_audit::yara::meta_value;
using system_audit::yara::rule_match;
using system_audit::yara::scan_context;
using system_audit::yara::string_match;

std::string ReadAll(const fs::path& path) {
  // Binary mode keeps the bytes as they are, since match offsets index into them. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The classifier's exception that `call` raises; a failure when it raises none.
template <typename Call>
std::optional<system_audit::yara::exception> Raised(Call&& call) {
  try {
    call();
  } catch (const system_audit::yara::exception& e) {
    // The copy outlives the handler, so callers can look at code, message and line afterwards. An
    // exception of another type is not caught here and fails the test by itself.
    return e;
  }
  // This failure does not stop the caller, which therefore has to assert the optional before using
  // it.
  ADD_FAILURE() << "no exception";
  return std::nullopt;
}

// Keeps the order of the results, so comparisons with a list also check the order in which rules
// were reported.
std::vector<std::string> Identifiers(const std::vector<rule_match>& results) {
  std::vector<std::string> names;
  for (const auto& result : results) names.push_back(result.identifier);
  return names;
}

// Tests write files through the host path from Folder() and name the same files to the classifier
// by their Windows path from WindowsPath().
class YaraClassifierTest : public platform::testing::HostRootTest {
 protected:
  // The library initialised as the service's entry does it, for the suite.
  static void SetUpTestSuite() { yara_.emplace(); }
  static void TearDownTestSuite() { yara_.reset(); }
  // An optional, so that the library is set up and shut down with the suite instead of at program
  // start and exit. The classifiers are locals of the tests and so end before it is reset.
  static inline std::optional<system_audit::yara::yara_initializer> yara_;

  void SetUp() override {
    // The base goes first because Folder() is built on its drive_c().
    HostRootTest::SetUp();
    fs::create_directories(Folder());
    system_audit::logger();  // taken before any capture
  }

  fs::path Folder() const { return drive_c() / "yara"; }
  static std::string WindowsPath(const std::string& name) { return "C:\\yara\\" + name; }

  std::string Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned. An existing file of that name is replaced.
    std::ofstream(Folder() / name, std::ios::binary) << bytes;
    return WindowsPath(name);
  }
  std::string CopyFixture(const std::string& name) {
    fs::copy_file(fs::path(YARA_TEST_DATA) / name, Folder() / name,
                  fs::copy_options::overwrite_existing);
    return WindowsPath(name);
  }

  // Compiles the rule file C:\yara\<name> into the compiler as a task does:
  // through an open handle.
  static void Compile(classifier& yara, YR_COMPILER* compiler, const std::string& name,
                      const std::optional<std::string>& name_space = std::nullopt) {
    namespace pfs = platform::fs;
    HANDLE file = pfs::CreateFileW(platform::Utf8ToWide(WindowsPath(name)), pfs::GENERIC_READ,
                                   pfs::FILE_SHARE_READ, nullptr, pfs::OPEN_EXISTING, 0, nullptr);
    // A fatal assertion leaves only this function; the test goes on with a compiler that got no
    // rules from the file.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    // Closes the handle on the way out even when add_rules throws, which the tests with broken
    // rule files make it do.
    struct closer {
      HANDLE handle;
      ~closer() { platform::CloseHandle(handle); }
    } close{file};
    // The bare name, not the full path, is what log lines and exception messages show, as in
    // "bad.yar(3): error: ". Without a namespace the rules go into YARA's "default" one.
    yara.add_rules(compiler, file, name, name_space);
  }

  // Takes a new compiler for each file, because one that has failed or has given out its rules
  // accepts nothing more. If compiling throws, take_rules is not reached and the classifier keeps
  // its former set. Returns the number of rules taken.
  std::size_t Load(classifier& yara, const std::string& name) {
    auto compiler = yara.create_compiler();
    Compile(yara, compiler.get(), name);
    return yara.take_rules(compiler.get());
  }
  std::size_t LoadText(classifier& yara, const std::string& name, const std::string& rules) {
    Write(name, rules);
    return Load(yara, name);
  }
};

// What the `yara` program prints for one rule with -s -m, and ours in that form.
struct printed_rule {
  std::string identifier;
  std::vector<std::string> metas;  // key=value, texts in double quotes
  std::vector<std::uint64_t> offsets;
  // Memberwise comparison of vectors, so metas and offsets must agree in order as well as in
  // value.
  bool operator==(const printed_rule&) const = default;
};

// Lets a failed EXPECT_EQ print the rule in readable form, with offsets in hex as the program
// writes them.
std::ostream& operator<<(std::ostream& out, const printed_rule& rule) {
  out << rule.identifier << " [";
  for (const auto& meta : rule.metas) out << meta << ";";
  out << "]";
  for (const auto offset : rule.offsets) out << " 0x" << std::hex << offset << std::dec;
  return out;
}

// Splits the bracketed meta list at commas outside quotes and keeps the quotes in the text. For
// example, a="x,y",n =5 gives a="x,y" and n=5: the first comma is inside quotes and stays, the
// second one splits, and the space before the equals sign is dropped.
std::vector<std::string> SplitMetas(const std::string& text) {
  std::vector<std::string> metas;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash takes the next character along with it, so an escaped quote does
    // not end the text and a later comma is not taken for a separator.
    if (c == '\\' && quoted && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      metas.push_back(current);
      current.clear();
      continue;
    }
    // The program writes integer metas as "name =value".
    if (c == ' ' && !quoted && i + 1 < text.size() && text[i + 1] == '=') continue;
    current += c;
  }
  // The last entry has no comma after it and is added here; an empty list gives no entry at all.
  if (!current.empty()) metas.push_back(current);
  return metas;
}

// Turns the program's output into rules. A line starting with 0x is a match of the rule line
// before it; any other line that is not empty starts a new rule.
std::vector<printed_rule> ParseYaraOutput(const std::string& output) {
  std::vector<printed_rule> rules;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.rfind("0x", 0) == 0) {
      if (rules.empty()) {
        ADD_FAILURE() << "a string line before any rule: " << line;
        continue;
      }
      // Takes the hex digits between "0x" and the first colon: in "0x1a:$s: ..." the colon is at
      // index 4, so two characters are read and give 26.
      rules.back().offsets.push_back(std::stoull(line.substr(2, line.find(':') - 2), nullptr, 16));
      continue;
    }
    printed_rule rule;
    rule.identifier = line.substr(0, line.find(' '));
    const auto open = line.find(" [");
    // Searches from the end, since a meta text may itself contain a bracket followed by a space.
    const auto close = line.rfind("] ");
    // Without -m the program prints no bracketed part, and the metas then stay empty. For "r []
    // file" open is 1 and close is 3, which gives a length of 0.
    if (open != std::string::npos && close != std::string::npos && close > open)
      rule.metas = SplitMetas(line.substr(open + 2, close - open - 2));
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<printed_rule> Printed(const std::vector<rule_match>& results) {
  std::vector<printed_rule> rules;
  for (const auto& result : results) {
    printed_rule rule{result.identifier, {}, {}};
    for (const auto& [key, value] : result.metas) {
      std::string text = key + "=";
      // A meta value holds one kind at a time, so just one of these three tests adds text: -7
      // becomes key=-7, and a string is put in double quotes to look like the program's output.
      if (const auto* flag = std::get_if<bool>(&value)) text += *flag ? "true" : "false";
      if (const auto* number = std::get_if<std::int64_t>(&value)) text += std::to_string(*number);
      if (const auto* string = std::get_if<std::string>(&value)) text += "\"" + *string + "\"";
      rule.metas.push_back(text);
    }
    for (const auto& match : result.matches) rule.offsets.push_back(match.offset);
    rules.push_back(std::move(rule));
  }
  return rules;
}

TEST_F(YaraClassifierTest, ResultsEqualTheYaraProgramsOverTheSameFilesInBothModes) {
  classifier yara;
  CopyFixture("peer.yar");
  ASSERT_EQ(Load(yara, "peer.yar"), 7u);
  EXPECT_EQ(
      yara.rule_identifiers(),
      (std::vector<std::string>{"Win_Ransom_X", "wide_and_expression", "hex_with_wildcards",
                                "never", "longer_than_sixteen", "uses_private_rule", "always"}));
  const fs::path rules = Folder() / "peer.yar";
  for (const char* sample : {"sample_a.bin", "sample_b.bin", "empty.bin"}) {
    CopyFixture(sample);
    const std::string bytes = ReadAll(Folder() / sample);
    // Fast mode may report fewer matches of a string, so each mode is compared with a run of the
    // program in the same mode.
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(std::string(sample) + (fast ? " fast" : ""));
      // The arguments are the rule limit, YARA's scan flags, the time-out, the tag hint and the
      // identifier hint. Zero for the limit means that rules are not counted.
      scan_context context(0, fast ? SCAN_FLAGS_FAST_MODE : 0, 0, "", "");
      ASSERT_TRUE(yara.scan_file(WindowsPath(sample), context));
      // The program gets host paths while the classifier got the Windows path; both lead to the
      // same bytes. Its warnings go to /dev/null.
      const std::string command = std::string("yara -s -m ") + (fast ? "-f " : "") + "'" +
                                  rules.string() + "' '" + (Folder() / sample).string() +
                                  "' 2>/dev/null";
      const auto output = platform::testing::CommandOutput(command.c_str());
      ASSERT_TRUE(output) << command;
      EXPECT_EQ(Printed(context.results), ParseYaraOutput(*output));
      // Every match carries the file's bytes at its offset.
      for (const auto& result : context.results) {
        for (const auto& match : result.matches) {
          // Checked as a fatal assertion before substr, which throws for an offset past the end
          // and shortens a range that runs over it.
          ASSERT_LE(match.offset + match.data.size(), bytes.size());
          EXPECT_EQ(std::string(match.data.begin(), match.data.end()),
                    bytes.substr(match.offset, match.data.size()))
              << result.identifier;
        }
      }
    }
  }
}

TEST_F(YaraClassifierTest, MetasKeepTheirKindsAndOrderAndPrivateMatchesAreLeftOut) {
  classifier yara;
  LoadText(yara, "metas.yar", R"(
rule described
{
  meta:
    flag_off = false
    flag_on = true
    count = 42
    negative = -7
    text = "some text"
    empty = ""
  strings:
    $visible = "beta"
    $hidden = "alpha" private
  condition:
    all of them
}
rule only_private
{
  strings:
    $hidden = "alpha" private
  condition:
    $hidden
}
)");
  // In this text "beta" begins at 6 and 17 and "alpha" at 0 and 11. Only the offsets of "beta" may
  // appear, although the first rule needs both strings to match.
  Write("data.txt", "alpha beta alpha beta");
  scan_context context(0, 0, 0, "", "");
  ASSERT_TRUE(yara.scan_file(WindowsPath("data.txt"), context));
  const std::vector<std::uint8_t> beta{'b', 'e', 't', 'a'};
  // Each value is built with its exact type, so a flag that came back as the number 0 or 1 would
  // not compare equal. The second rule is reported with an empty match list: a private string
  // still decides the condition but is not shown.
  const std::vector<rule_match> expected{{"described",
                                          {{"flag_off", meta_value(false)},
                                           {"flag_on", meta_value(true)},
                                           {"count", meta_value(std::int64_t{42})},
                                           {"negative", meta_value(std::int64_t{-7})},
                                           {"text", meta_value(std::string("some text"))},
                                           {"empty", meta_value(std::string())}},
                                          {string_match{6, beta}, string_match{17, beta}}},
                                         {"only_private", {}, {}}};
  EXPECT_EQ(context.results, expected);
  EXPECT_TRUE(context.has_results());
}

TEST_F(YaraClassifierTest, AFileThatMatchesNoRuleGivesAnEmptyListAndTrue) {
  classifier yara;
  LoadText(yara, "one.yar", "rule needs_marker { strings: $m = \"marker\" condition: $m }");
  Write("plain.txt", "nothing to see");
  scan_context context(0, 0, 0, "", "");
  // A stale entry is planted so that an empty list proves that scan_file clears the results
  // itself, even when nothing matches.
  context.results.push_back({"left over from an earlier scan", {}, {}});
  EXPECT_TRUE(yara.scan_file(WindowsPath("plain.txt"), context));
  EXPECT_TRUE(context.results.empty());
  EXPECT_FALSE(context.has_results());
}

TEST_F(YaraClassifierTest, TagAndIdentifierHintsSearchCaseSensitively) {
  classifier yara;
  LoadText(yara, "hints.yar", R"(
rule tagged_apt : apt1 apt2 { condition: true }
rule tagged_mixed : apt1 test { condition: true }
rule untagged { condition: true }
rule Win_Ransom_X { condition: true }
rule win_ransom_x { condition: true }
)");
  Write("any.bin", "x");
  // With "apt1|test" the rule tagged_apt drops out because its second tag, apt2, fits neither
  // word, while both tags of tagged_mixed fit. With "^apt" it is the reverse, as "test" does not
  // fit. When both hints are given, a rule must pass both, as the last case shows.
  const struct {
    const char* tags;
    const char* identifiers;
    std::vector<std::string> reported;
  } cases[] = {
      {"", "", {"tagged_apt", "tagged_mixed", "untagged", "Win_Ransom_X", "win_ransom_x"}},
      // Every tag must hold a match; a rule without tags passes.
      {"^apt", "", {"tagged_apt", "untagged", "Win_Ransom_X", "win_ransom_x"}},
      {"apt1|test", "", {"tagged_mixed", "untagged", "Win_Ransom_X", "win_ransom_x"}},
      // A search, not a whole match, and case counts.
      {"", "Ransom", {"Win_Ransom_X"}},
      {"", "^tagged", {"tagged_apt", "tagged_mixed"}},
      {"^apt", "tagged", {"tagged_apt", "untagged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tags) + " / " + c.identifiers);
    scan_context context(0, 0, 0, c.tags, c.identifiers);
    ASSERT_TRUE(yara.scan_file(WindowsPath("any.bin"), context));
    EXPECT_EQ(Identifiers(context.results), c.reported);
  }
}

TEST_F(YaraClassifierTest, AHintAtTheSearchLimitSkipsTheRuleWithALine) {
  classifier yara;
  // Each start in the run of a's tries every split of it before failing.
  const std::string long_name = std::string(60, 'a') + "c_b";
  LoadText(yara, "limit.yar",
           "rule " + long_name + " { condition: true }\nrule short_b { condition: true }\n");
  Write("any.bin", "x");
  // With two equal choices for each letter, a run of n a's can be split in 2^n ways, far beyond
  // any limit for 60. The long name does end in a "b" that the search would find in the end, so
  // its absence comes from the limit and not from a failed match. In short_b the "b" matches at
  // once with no a's before it.
  scan_context context(0, 0, 0, "", "(a|a)*b");
  logging::testing::ScopedCapture capture("saudit");
  ASSERT_TRUE(yara.scan_file(WindowsPath("any.bin"), context));
  EXPECT_EQ(Identifiers(context.results), std::vector<std::string>{"short_b"});
  EXPECT_EQ(capture->Count("300 YARA: rule skipped: the expression \"(a|a)*b\" reached its "
                           "search limit, rule = " +
                           long_name),
            1u);
}

TEST_F(YaraClassifierTest, HintsThatDoNotCompileAreRefusedByTheContext) {
  // The expressions are compiled in the constructor, so a bad hint fails before there is a context
  // to scan with. The first case tests the tag hint, the second the identifier hint.
  EXPECT_THROW(scan_context(0, 0, 0, "(unclosed", ""), std::invalid_argument);
  EXPECT_THROW(scan_context(0, 0, 0, "", "[z-a]"), std::invalid_argument);
}

TEST_F(YaraClassifierTest, TheRuleLimitCountsEveryReportedRuleAndStopsAtTheLimit) {
  classifier yara;
  LoadText(yara, "limit.yar", R"(
rule r1 { condition: true }
rule r2 { condition: false }
rule r3 { condition: true }
rule r4 { condition: true }
)");
  Write("any.bin", "x");
  // With limit 2, r1 counts 1 and r2 counts 2 without being reported, so the scan ends before r3.
  // In the "r[34]" row r1 matches but is skipped without a count, r2 counts 1 because it did not
  // match, even though the hint does not fit its name, and r3 makes 2 and ends the scan before r4.
  const struct {
    std::uint32_t limit;
    const char* identifiers;
    std::vector<std::string> reported;
    std::uint32_t counted;
  } cases[] = {
      {0, "", {"r1", "r3", "r4"}, 0},
      {1, "", {"r1"}, 1},
      {2, "", {"r1"}, 2},  // the rule that did not match is counted too
      {3, "", {"r1", "r3"}, 3},
      {4, "", {"r1", "r3", "r4"}, 4},
      {10, "", {"r1", "r3", "r4"}, 4},
      {2, "r[34]", {"r3"}, 2},  // a rule the hints skip is not counted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    scan_context context(c.limit, 0, 0, "", c.identifiers);
    // Twice: every scan starts its count and its list afresh.
    for (int pass = 0; pass < 2; ++pass) {
      // Stopping at the limit is a normal end: the scan still answers true and keeps what it had
      // reported.
      ASSERT_TRUE(yara.scan_file(WindowsPath("any.bin"), context));
      EXPECT_EQ(Identifiers(context.results), c.reported);
      EXPECT_EQ(context.rule_counter, c.counted);
    }
  }
}

TEST_F(YaraClassifierTest, ModuleDataReachesTheModuleByItsName) {
  classifier yara;
  CopyFixture("cuckoo.yar");
  CopyFixture("cuckoo.json");
  CopyFixture("sample_b.bin");
  Load(yara, "cuckoo.yar");
  // First a scan without data, to show that the rule depends on it: the same file and rules give
  // no result here.
  scan_context without(0, 0, 0, "", "");
  ASSERT_TRUE(yara.scan_file(WindowsPath("sample_b.bin"), without));
  EXPECT_TRUE(without.results.empty());

  scan_context with(0, 0, 0, "", "");
  with.module_data["cuckoo"] = ReadAll(Folder() / "cuckoo.json");
  with.module_data["Cuckoo"] = "{}";  // names are exact
  ASSERT_TRUE(yara.scan_file(WindowsPath("sample_b.bin"), with));
  EXPECT_EQ(Identifiers(with.results), std::vector<std::string>{"contacts_evil_host"});

  // The program's -x option passes module data under the module's name, as module_data does. This
  // run has neither -s nor -m, so the comparison holds only for rules without metas and visible
  // matches.
  const std::string command = "yara -x 'cuckoo=" + (Folder() / "cuckoo.json").string() + "' '" +
                              (Folder() / "cuckoo.yar").string() + "' '" +
                              (Folder() / "sample_b.bin").string() + "' 2>/dev/null";
  const auto output = platform::testing::CommandOutput(command.c_str());
  ASSERT_TRUE(output) << command;
  EXPECT_EQ(Printed(with.results), ParseYaraOutput(*output));
}

TEST_F(YaraClassifierTest, ARuleFileWithOneSyntaxErrorLogsOneLineAndRaisesCode11) {
  classifier yara;
  // The unknown name "tru" is on the third line, which is the 3 in the expected log line.
  Write("bad.yar", "rule broken\n{\n  condition: tru\n}\n");
  auto compiler = yara.create_compiler();
  logging::testing::ScopedCapture capture("saudit");
  const auto e = Raised([&] { Compile(yara, compiler.get(), "bad.yar"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 11);
  EXPECT_EQ(e->message(),
            "cannot compile rules from a file descriptor, filename = bad.yar, errors "
            "encountered = 1");
  EXPECT_STREQ(e->source(), "tool\\system_audit\\yara_classifier");
  // The line number is taken from the exception itself, so edits that move the throwing line do
  // not break this test.
  EXPECT_EQ(std::string(e->what()),
            "yara error occured at source tool\\system_audit\\"
            "yara_classifier(" +
                std::to_string(e->line()) + "): error code 11, " + e->message());
  EXPECT_EQ(capture->Count("500 YARA: classifier: compiling the [bad.yar] rules..."), 1u);
  // Only the compile error is logged at level 200; raising the exception adds no second line.
  EXPECT_EQ(capture->Count("200 "), 1u);
  EXPECT_EQ(capture->Count("200 bad.yar(3): error: "), 1u);
}

TEST_F(YaraClassifierTest, WarningsAreLoggedAt300AndTheRulesStillCompile) {
  classifier yara;
  CopyFixture("peer.yar");
  // Warnings are written while the file compiles, so the capture has to start before Load.
  logging::testing::ScopedCapture capture("saudit");
  EXPECT_EQ(Load(yara, "peer.yar"), 7u);
  EXPECT_EQ(capture->Count("300 peer.yar(22): warning: string \"$r\" may slow down scanning"), 1u);
  EXPECT_EQ(capture->Count("200 "), 0u);
}

TEST_F(YaraClassifierTest, IncludesAreRefusedAndNoHostFileIsRead) {
  classifier yara;
  // A rule file beside the task's, named by a host path and a relative one.
  const fs::path secret = host_root() / "secret.yar";
  std::ofstream(secret) << "rule secret_marker_rule { condition: true }\n";
  std::ofstream(Folder() / "sibling.yar") << "rule sibling_marker_rule { condition: true }\n";
  // Both targets exist on disk, so the refusal cannot come from a missing file. The include counts
  // as one compile error and raises the usual code 11, even though the rule after it is well
  // formed.
  for (const std::string& target : {secret.string(), std::string("sibling.yar")}) {
    SCOPED_TRACE(target);
    Write("includes.yar", "include \"" + target + "\"\nrule own { condition: true }\n");
    auto compiler = yara.create_compiler();
    logging::testing::ScopedCapture capture("saudit");
    const auto e = Raised([&] { Compile(yara, compiler.get(), "includes.yar"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 11);
    EXPECT_TRUE(e->message().ends_with("errors encountered = 1")) << e->message();
    EXPECT_EQ(
        capture->Count("200 includes.yar(1): error: callback failed to provide include resource: " +
                       target),
        1u);
    // A rule name from an included file would show up in the log if its text had been read and
    // quoted.
    EXPECT_EQ(capture->Count("marker_rule"), 0u);
  }
  EXPECT_TRUE(yara.rule_identifiers().empty());
}

TEST_F(YaraClassifierTest, ACompilerUsedOutOfOrderRaisesInsteadOfEndingTheProcess) {
  classifier yara;
  Write("bad.yar", "rule broken { condition: tru }");
  Write("good.yar", "rule fine { condition: true }");
  LoadText(yara, "first.yar", "rule first { condition: true }");

  // After a failed file YARA's compiler takes nothing more.
  auto failed = yara.create_compiler();
  EXPECT_THROW(Compile(yara, failed.get(), "bad.yar"), system_audit::yara::exception);
  const auto second_file = Raised([&] { Compile(yara, failed.get(), "good.yar"); });
  ASSERT_TRUE(second_file);
  EXPECT_EQ(second_file->code(), 11);
  // The error count is left over from bad.yar; good.yar has no error and is refused for the
  // compiler's state alone.
  EXPECT_EQ(second_file->message(),
            "cannot compile rules into a compiler that failed before, filename = good.yar, "
            "errors encountered = 1");
  const auto taking = Raised([&] { yara.take_rules(failed.get()); });
  ASSERT_TRUE(taking);
  // Compiling into an unusable compiler gives code 11, taking rules from it gives 29.
  EXPECT_EQ(taking->code(), 29);
  // The previous rule set stays.
  EXPECT_EQ(yara.rule_identifiers(), std::vector<std::string>{"first"});

  // Once its rules are taken, a compiler gives them out no second time.
  auto taken = yara.create_compiler();
  Compile(yara, taken.get(), "good.yar");
  EXPECT_EQ(yara.take_rules(taken.get()), 1u);
  EXPECT_THROW(yara.take_rules(taken.get()), system_audit::yara::exception);
  EXPECT_THROW(Compile(yara, taken.get(), "good.yar"), system_audit::yara::exception);
  EXPECT_EQ(yara.rule_identifiers(), std::vector<std::string>{"fine"});
  Write("any.bin", "x");
  scan_context context(0, 0, 0, "", "");
  // Scanning after the two refused calls shows that they left the current set usable and not
  // merely listed.
  EXPECT_TRUE(yara.scan_file(WindowsPath("any.bin"), context));
  EXPECT_EQ(Identifiers(context.results), std::vector<std::string>{"fine"});
}

TEST_F(YaraClassifierTest, WithoutRulesTheListIsEmptyAndAScanRaisesCode29) {
  classifier yara;
  EXPECT_TRUE(yara.rule_identifiers().empty());
  Write("any.bin", "x");
  scan_context context(0, 0, 0, "", "");
  // A scan without rules raises, whereas a file that cannot be scanned only makes scan_file answer
  // false. Callers have to handle both.
  const auto e = Raised([&] { yara.scan_file(WindowsPath("any.bin"), context); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 29);
  EXPECT_EQ(e->message(), "yara rules were not compiled");
}

TEST_F(YaraClassifierTest, TakingRulesLogsItsStepsAndDestroysThePreviousSet) {
  logging::testing::ScopedCapture capture("saudit");
  {
    classifier yara;
    EXPECT_EQ(LoadText(yara, "a.yar", "rule a1 { condition: true } rule a2 { condition: true }"),
              2u);
    // There is no earlier set at the first load, so nothing is destroyed. The second load destroys
    // the first set, and the end of the block destroys the second with its classifier, which makes
    // two in all.
    EXPECT_EQ(capture->Count("YARA: rules destroyed"), 0u);
    EXPECT_EQ(LoadText(yara, "b.yar", "rule b1 { condition: true }"), 1u);
    EXPECT_EQ(yara.rule_identifiers(), std::vector<std::string>{"b1"});
    EXPECT_EQ(capture->Count("500 YARA: rules destroyed, status = 0"), 1u);
  }
  EXPECT_EQ(capture->Count("500 YARA: rules destroyed, status = 0"), 2u);
  const std::vector<std::string> steps{
      "500 YARA: classifier: creating compiler...",
      "500 YARA: classifier: compiling the [b.yar] rules...",
      "500 YARA: classifier: retrieving compiled rules...",
      "500 YARA: classifier: accessing the rules...",
      "500 YARA: classifier: access granted, reset rules...",
      "500 YARA: rules destroyed, status = 0",
      "500 YARA: classifier: complete, rules count = 1",
  };
  const auto lines = capture->lines();
  const auto first = std::find(lines.begin(), lines.end(), steps.front());
  ASSERT_NE(first, lines.end());
  // The first hit belongs to a.yar, so the search goes on one line later to find the start of the
  // b.yar load. From there the lines must follow each other without gaps, with the old set
  // destroyed before the final count is logged.
  const auto second = std::find(first + 1, lines.end(), steps.front());
  ASSERT_NE(second, lines.end());
  EXPECT_EQ(std::vector<std::string>(second, second + static_cast<long>(steps.size())), steps);
}

TEST_F(YaraClassifierTest, OnlyRegularFilesAreScannedAndAnythingElseAnswersFalseAtOnce) {
  classifier yara;
  LoadText(yara, "always.yar", "rule always { condition: true }");
  Write("regular.bin", "data");
  // This file exists so that a lossy conversion would find something: the lone byte 0xFF in a
  // later case would turn into U+FFFD and open this file instead.
  Write("regular\xEF\xBF\xBD.bin", "data");  // U+FFFD in UTF-8
  fs::create_directories(Folder() / "folder");
  // A plain open for reading would wait here for a writer, and /dev/zero below never ends; both
  // would hang a scan that did not check the file type.
  ASSERT_EQ(::mkfifo((Folder() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Folder() / "device");
  {
    DWORD error = 0;
    auto stream =
        platform::fs::File::Open(L"C:\\yara\\regular.bin:extra", platform::fs::GENERIC_WRITE,
                                 platform::fs::CREATE_ALWAYS, &error);
    ASSERT_TRUE(stream.valid()) << error;
    ASSERT_EQ(stream.Write("stream bytes", 12), ERROR_SUCCESS);
  }
  const struct {
    const char* name;
    bool scanned;
  } cases[] = {
      {"regular.bin", true},
      {"missing.bin", false},
      {"folder", false},
      {"fifo", false},
      {"device", false},
      {"regular.bin:extra", false},
      // Not UTF-8: it must not open the file its replaced bytes would name.
      {"regular\xFF.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_context context(0, 0, 0, "", "");
    EXPECT_EQ(yara.scan_file(WindowsPath(c.name), context), c.scanned);
    EXPECT_EQ(context.has_results(), c.scanned);
  }
}

TEST_F(YaraClassifierTest, AScanPastTheContextsTimeOutAnswersFalse) {
  classifier yara;
  // Without the time-out this condition would run for minutes.
  LoadText(yara, "slow.yar", "rule slow { condition: for any i in (0..0x7FFFFFFF) : (i == -1) }\n");
  Write("any.bin", "x");
  // The third argument sets the time-out. The loop runs over 2^31 values and none of them is -1,
  // so "for any" cannot end early and only the time-out stops it. It answers false without
  // raising.
  scan_context context(0, 0, 1, "", "");
  EXPECT_FALSE(yara.scan_file(WindowsPath("any.bin"), context));
  EXPECT_FALSE(context.has_results());
}

TEST_F(YaraClassifierTest, NamespacesKeepRulesOfTheSameNameApart) {
  classifier yara;
  Write("one.yar", "rule same { condition: true }");
  Write("two.yar", "rule same { condition: false }");
  auto compiler = yara.create_compiler();
  Compile(yara, compiler.get(), "one.yar", "one");
  Compile(yara, compiler.get(), "two.yar", "two");
  EXPECT_EQ(yara.take_rules(compiler.get()), 2u);
  // The list gives bare identifiers, so the two rules look alike here although their namespaces
  // differ.
  EXPECT_EQ(yara.rule_identifiers(), (std::vector<std::string>{"same", "same"}));

  // Both in YARA's "default" namespace, the second is a duplicate.
  auto shared = yara.create_compiler();
  Compile(yara, shared.get(), "one.yar");
  const auto e = Raised([&] { Compile(yara, shared.get(), "two.yar"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 11);
}

TEST_F(YaraClassifierTest, MessagesBeyondTheHandledOnesAreAnsweredWithAnError) {
  // A string past YARA's match limit ends the scan with the error; YARA
  // goes on after a console module's line whatever the answer.
  const struct {
    const char* rules;
    std::string data;
    bool scanned;
    std::vector<std::string> reported;
  } cases[] = {
      {"rule many { strings: $a = \"a\" condition: $a }", std::string(1'000'001, 'a'), false, {}},
      {"import \"console\" rule talk { condition: console.log(\"hello\") }", "x", true, {"talk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // A new classifier for each case, so that a rule set from the case before cannot play a part.
    classifier yara;
    LoadText(yara, "other.yar", c.rules);
    Write("data.bin", c.data);
    scan_context context(0, 0, 0, "", "");
    EXPECT_EQ(yara.scan_file(WindowsPath("data.bin"), context), c.scanned);
    EXPECT_EQ(Identifiers(context.results), c.reported);
  }
}

TEST_F(YaraClassifierTest, ANewRuleSetNeverReplacesOneAScanIsUsing) {
  classifier yara;
  // Both sets hold one rule that finds the same string once. A scan must therefore give one result
  // with one match whichever set it runs with, and anything else counts as bad.
  Write("a.yar", "rule set_a { strings: $s = \"payload\" condition: $s }");
  Write("b.yar", "rule set_b { strings: $s = \"payload\" condition: $s }");
  Load(yara, "a.yar");
  Write("target.bin", std::string(16 * 1024, 'x') + "payload");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([&] {
      // Each thread has a context of its own, since a scan writes its results and counter there;
      // only the classifier is shared.
      scan_context context(0, 0, 0, "", "");
      while (!stop) {
        if (!yara.scan_file(WindowsPath("target.bin"), context) || context.results.size() != 1 ||
            context.results[0].matches.size() != 1)
          ++bad;
      }
    });
  }
  // Even rounds load b.yar and odd ones a.yar, so each load swaps the set while the four threads
  // keep scanning.
  for (int round = 0; round < 10; ++round) Load(yara, round % 2 ? "a.yar" : "b.yar");
  stop = true;
  // The threads are joined before the count is read, so no scan can add to it afterwards.
  for (auto& scanner : scanners) scanner.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
