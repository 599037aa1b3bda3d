#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "agent/help_text.h"
#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/application_settings.h"
#include "tool/system/velta_error.h"

namespace agent::testing {
namespace {

using DispatchTest = AgentTest;

TEST_F(DispatchTest, EmptyCommandLineAsksForHelp) {
  EXPECT_EQ(Run({}), 4);
  EXPECT_EQ(Output(), "Please use --help or --help command to see the options.\n");
  EXPECT_TRUE(Logged("500 Agent result code: 4"));
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(DispatchTest, HelpWinsOverACommand) {
  EXPECT_EQ(Run({"--help", "--trace", "show"}), 0);
  EXPECT_NE(Output().find("Available options:"), std::string::npos) << Output();
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(DispatchTest, PlainHelpListsTheVisibleOptionsAndTheCommandGroups) {
  EXPECT_EQ(Run({"--help"}), 0);
  const std::string help = Output();
  EXPECT_NE(help.find("Prevention management <disable|show>"), std::string::npos) << help;
  EXPECT_EQ(help.find("<enable|disable|show|add|remove>"),
            help.rfind("<enable|disable|show|add|remove>"))
      << "only the prevention group keeps the full description";
  EXPECT_NE(help.find("Prevention options:"), std::string::npos);
  EXPECT_NE(help.find("Trace options:"), std::string::npos);
  EXPECT_NE(help.find("Proxy management options:"), std::string::npos);
  EXPECT_NE(help.find("--scan-ioc"), std::string::npos);  // "Available options" is whole
  for (const char* hidden : {"--mdr ", "--qel ", "--playback", "--convert-ioc", "--scan-yara",
                             "Qel options:", "MDR options:"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  // The groups follow in the fixed order.
  EXPECT_LT(help.find("Trace options:"), help.find("Dump options:"));
  EXPECT_LT(help.find("Dump options:"), help.find("Password options:"));
  EXPECT_LT(help.find("PPL options:"), help.find("Proxy management options:"));
  EXPECT_LT(help.find("Telemetry Events options:"), help.find("Selfdefense options:"));
}

// Words of a help text: split at blanks and after the bars of value lists.
std::set<std::string> HelpWords(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n' || c == '|') {
      if (c == '|') word += c;
      if (!word.empty()) words.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

TEST_F(DispatchTest, HelpWrapsOnWordBoundariesWithinTheConsoleWidth) {
  EXPECT_EQ(Run({"--help"}), 0);
  const std::string help = Output();
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
  }
  // Every word of every description appears whole: nothing is cut inside a
  // word, such as the last value of the event list.
  const std::set<std::string> shown = HelpWords(help);
  const po::options_description available = AvailableOptions();
  for (const auto& option : available.options()) {
    // The prevention line has a text of its own; hidden commands are not listed.
    if (option->long_name() == "prevention" ||
        help.find("--" + option->long_name() + " ") == std::string::npos)
      continue;
    for (const std::string& word : HelpWords(option->description()))
      EXPECT_TRUE(shown.count(word)) << option->long_name() << ": " << word;
  }
  EXPECT_NE(help.find("codeinject|autostartentry>"), std::string::npos) << help;
}

TEST(HelpTextTest, LongWordsBreakAfterABarOrAtTheLineEnd) {
  const struct {
    std::string listing;
    std::size_t width;
    std::string wrapped;
  } cases[] = {
      {"  --a arg   one two three four five six\n", 32,
       "  --a arg   one two three four\n            five six\n"},
      {"  --a arg   x <aaaa|bbbb|cccc|dddd|eeee>  \n", 32,
       "  --a arg   x <aaaa|bbbb|cccc|\n            dddd|eeee>\n"},
      {"  --a arg   abcdefghijklmnopqrstuvwxyz\n", 32,
       "  --a arg   abcdefghijklmnopqrst\n            uvwxyz\n"},
      {"Caption:\n  --a arg   short\n", 32, "Caption:\n  --a arg   short\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapHelp(c.listing, c.width), c.wrapped) << c.listing;
}

TEST_F(DispatchTest, HelpForOneCommandPrintsItsGroup) {
  struct Case {
    std::vector<const char*> args;
    const char* caption;
  } cases[] = {{{"--help", "qel"}, "Qel options:"},
               {{"--help=qel"}, "Qel options:"},
               {{"--help", "mdr"}, "MDR options:"},
               {{"--help", "remove-file"}, "Remove file options:"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 0) << c.caption;
    EXPECT_EQ(Output().rfind(c.caption, 0), 0u) << Output();
  }
  EXPECT_NE(Output().find("Hash algorithm <md5|sha256>"), std::string::npos);
}

TEST_F(DispatchTest, HelpForAnUnknownNameIsAnUnknownOption) {
  EXPECT_EQ(Run({"--help", "nothing"}), 4);
  EXPECT_EQ(Output(), "unrecognised option 'nothing'\n");
  EXPECT_TRUE(Logged("500 Agent processing exception: unknown_option"));
}

TEST_F(DispatchTest, FirstCommandInTableOrderWins) {
  VELTA::Settings::MaintenanceSettings settings;
  Serve(settings);
  EXPECT_EQ(Run({"--dump", "show", "--trace", "show"}), 0);
  EXPECT_EQ(Output().rfind("trace.enable=false\n", 0), 0u) << Output();
}

TEST_F(DispatchTest, CommandLineErrorsGiveTheirCodes) {
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;  // the whole console output, or null
    const char* log;
  } cases[] = {
      {{"--trace", "show", "--servers", "a:1"},
       4,
       "unrecognised option '--servers'\n",
       "500 Agent processing exception: unknown_option"},
      {{"--trace"},
       1,
       "the required argument for option '--trace' is missing\n",
       "500 Agent processing exception: invalid_syntax"},
      {{"--trace", "show", "--trace", "show"},
       2,
       "Unexpected result.\noption '--trace' cannot be specified more than once\n",
       "500 Agent processing general exception:option '--trace' cannot be specified more than "
       "once"},
      {{"--prevention", "add", "--md5", "1234"},
       4,
       "the argument ('1234') for option '--md5' is invalid\n",
       "500 Agent processing exception: validation_error"},
      {{"--trace", "show", "--rotate-file-size", "big"},
       4,
       nullptr,
       "500 Agent processing exception: validation_error"},
      {{"--proxy", "show", "free"},
       2,
       "Unexpected result.\ntoo many positional options have been specified on the command line\n",
       nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.args[0];
    if (c.output != nullptr) {
      EXPECT_EQ(Output(), c.output) << c.args[0];
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
  }
  // None of them reached the service.
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(DispatchTest, ValidatedValuesReachTheHandler) {
  server_->Answer<cr::RegisterClient>(5);
  for (const char* md5 : {"0123456789abcdef0123456789ABCDEF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
    EXPECT_EQ(Run({"--prevention", "add", "--md5", md5}), 8) << md5;
    EXPECT_EQ(Output(), "Access denied\n");
  }
}

TEST_F(DispatchTest, FreeTokenIsIgnoredByCommandsWithoutBinding) {
  VELTA::Settings::MaintenanceSettings settings;
  Serve(settings);
  EXPECT_EQ(Run({"--trace", "show", "free"}), 0);
  EXPECT_EQ(Output().rfind("trace.enable=", 0), 0u);
}

TEST_F(DispatchTest, RpcFailureEscapingAHandlerIsReportedWithItsStatus) {
  server_.reset();
  EXPECT_EQ(Run({"--trace", "show"}), -5);
  EXPECT_EQ(Output().rfind("RPC error occured. status=0x", 0), 0u) << Output();
  EXPECT_EQ(Output(), "RPC error occured. status=0x6ba\n");
}

// A command bound to "input-params", as the scan and conversion commands are.
std::vector<std::wstring> g_inputs;
po::options_description InputsOptions() {
  po::options_description group = options::Group("Scan IoC options");
  group.add_options()("scan-ioc", "Scan IOC task management")(
      "exclude", options::WideTextMultitoken(), "Excludes");
  return group;
}
int InputsCommand(po::variables_map& vm) {
  g_inputs = vm.count("input-params") != 0 ? vm["input-params"].as<std::vector<std::wstring>>()
                                           : std::vector<std::wstring>();
  return 0;
}

TEST_F(DispatchTest, FreeTokensOfABoundCommandAreItsInputParams) {
  const std::vector<Command> table = {
      {"scan-ioc", &InputsOptions, &InputsCommand, FreeTokens::InputParams}};
  EXPECT_EQ(RunCommandLine({L"--scan-ioc", L"a.ioc", L"b.ioc"}, table), 0);
  EXPECT_EQ(g_inputs, (std::vector<std::wstring>{L"a.ioc", L"b.ioc"}));
  // A multitoken option takes the free tokens that follow it.
  EXPECT_EQ(RunCommandLine({L"--scan-ioc", L"a.ioc", L"--exclude", L"x", L"b.ioc"}, table), 0);
  EXPECT_EQ(g_inputs, (std::vector<std::wstring>{L"a.ioc"}));
}

int FailingCommand(po::variables_map&) {
  throw VELTA::ProductError(5, __FILE__, __LINE__, "cannot start task");
}

TEST_F(DispatchTest, ProductErrorEscapingAHandlerIsReported) {
  const std::vector<Command> table = {{"update", &InputsOptions, &FailingCommand}};
  EXPECT_EQ(RunCommandLine({L"--update", L"bases"}, table), 2);
  EXPECT_EQ(Output(), "Unexpected result from product error handler.\n");
  EXPECT_TRUE(Logged("500 Agent processing ProductError:5"));
}

// The offline commands sit in the program's table, answer on the console and
// never reach the main service.
TEST_F(DispatchTest, TheOfflineCommandsAreReachedThroughTheTable) {
  const struct {
    std::initializer_list<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--convert-ioc", "xml"}, 4, "Invalid argument: should be fincertcsv\n"},
      {{"--convert-ioc", "fincertcsv"}, 1, "failed: path or file are required\n"},
      {{"--convert-ioc", "fincertcsv", "feed.csv"}, 1, "failed: output path is required\n"},
      {{"--playback"}, 1, "'input' parameter is missed: ETL is required\n"},
  };
  for (const auto& c : cases) {
    console_.str("");
    EXPECT_EQ(Run(c.args), c.code) << *c.args.begin();
    EXPECT_EQ(Output(), c.output) << *c.args.begin();
  }
  EXPECT_TRUE(server_->procedures().empty());
}

}  // namespace
}  // namespace agent::testing
