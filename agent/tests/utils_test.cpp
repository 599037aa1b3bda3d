/*
 * Exercises the yes/enable test, the no-switch and the file reader of agent::utils through their
 * public functions. Option values go through a real command-line parse, and files are created at
 * the host path behind a C: path. The agent's log is checked beside the results, because a failed
 * read and an empty file both return an empty buffer.
 */
#include "agent/utils.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tests/agent_fixture.h"
#include "platform/fs/path.h"

namespace agent::testing {
namespace {

using UtilsTest = AgentTest;

TEST_F(UtilsTest, EnableValuesAreYesAndEnableInAnyCase) {
  for (const wchar_t* yes : {L"yes", L"YES", L"Yes", L"enable", L"ENABLE", L"eNaBlE"})
    EXPECT_TRUE(utils::IsEnableValue(yes)) << platform::WideToUtf8(yes);
  // The whole string is compared, so "yes " with its trailing space is refused, as are "on" and
  // "1".
  for (const wchar_t* other : {L"no", L"on", L"1", L"", L"yes "})
    EXPECT_FALSE(utils::IsEnableValue(other)) << platform::WideToUtf8(other);
}

TEST_F(UtilsTest, NoSwitchTurnsTheFlagOffAndRefusesYes) {
  po::options_description group = options::Group("test");
  group.add_options()("process", options::WideText(), "<no>");
  auto parse = [&](std::vector<std::wstring> args) {
    po::variables_map vm;
    po::store(po::wcommand_line_parser(args).options(group).run(), vm);
    return vm;
  };
  bool flag = true;
  utils::ApplyNoSwitch(flag, parse({}), "process");
  EXPECT_TRUE(flag);
  for (const wchar_t* value : {L"no", L"off", L"whatever"}) {
    flag = true;
    utils::ApplyNoSwitch(flag, parse({L"--process", value}), "process");
    EXPECT_FALSE(flag);
  }
  flag = true;
  try {
    utils::ApplyNoSwitch(flag, parse({L"--process", L"Yes"}), "process");
    ADD_FAILURE() << "no error";
  } catch (const po::validation_error& e) {
    EXPECT_EQ(std::string(e.what()), "the argument ('Yes') for option 'process' is invalid");
  }
  // The error is thrown before the flag is assigned, so a refused value leaves it as it was.
  EXPECT_TRUE(flag);
}

TEST_F(UtilsTest, ReadFileToBufferReadsWholeFilesAndLogsFailures) {
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // they are read.
  std::ofstream(platform::fs::ToHostPath(L"C:\\empty.bin"), std::ios::binary);
  std::ofstream(platform::fs::ToHostPath(L"C:\\data.bin"), std::ios::binary) << "abc";
  EXPECT_TRUE(utils::ReadFileToBuffer(L"C:\\empty.bin").empty());
  // This must come before the failing reads below: the still empty log is what shows that the
  // empty file was read and not refused.
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(utils::ReadFileToBuffer(L"C:\\data.bin"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(utils::ReadFileToBuffer(L"C:\\missing.bin").empty());
  EXPECT_TRUE(Logged("200 Unable to open file 'C:\\missing.bin': error=0x2"));
  // A cap refuses a larger file whole; a file of its size is read.
  EXPECT_EQ(utils::ReadFileToBuffer(L"C:\\data.bin", 3),
            (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(utils::ReadFileToBuffer(L"C:\\data.bin", 2).empty());
  EXPECT_TRUE(Logged("200 File 'C:\\data.bin' is too large: size=3, limit=2"));
}

}  // namespace
}  // namespace agent::testing
