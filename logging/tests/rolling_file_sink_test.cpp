/*
 * Sends log records through the rolling sink into a test folder and then judges the files left on
 * disk, not the sink's inner state. One test checks the file name pattern alone; the others check
 * that concurrent writers lose nothing across rolls, that old files are removed down to a limit,
 * and that a limit of 0 removes none. Two tests build the sink from a configuration string and
 * switch logging off before they read the files; the last one creates the sink directly and
 * releases it.
 */
#include "logging/rolling_file_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "logging/configurator.h"
#include "logging/log_file_name.h"
#include "logging/logger.h"
#include "logging_test_util.h"
#include "platform/base/text.h"

namespace logging {
namespace {

using testing::example_event;
using testing::LoggingTest;
using testing::read_file;
using testing::split_lines;

constexpr std::uintmax_t kMiB = 1024 * 1024;

// The log files in a host folder, by name.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = read_file(e.path());
  return out;
}

TEST(RollingNames, OnlyOurOwnPatternIsACandidate) {
  struct Case {
    const wchar_t* name;
    bool own;
  };
  // The time part passes with 7 and 9 digits but not with 6, the last part must be hexadecimal,
  // and a roll index must be digits after the dot.
  const Case cases[] = {
      {L"agent_20220218_0930057_1a2c.log", true},
      {L"agent_20220218_0930057_1a2c.log.1", true},
      {L"AGENT_20220218_093005123_ffffffff.LOG.42", true},
      {L"agent_20220218_0930057_1a2c.log.", false},
      {L"agent_20220218_0930057_1a2c.log.x", false},
      {L"agent_20220218_0930057_1a2c.txt", false},
      {L"agent_2022021_0930057_1a2c.log", false},
      {L"agent_20220218_093005_1a2c.log", false},
      {L"agent_20220218_0930057_xyz.log", false},
      {L"agentx_20220218_0930057_1a2c.log", false},
      {L"agent_backup.log", false},
      {L"agent_.log", false},
      {L"notes.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_own_log_file_name(c.name, L"agent_"), c.own)
        << platform::WideToUtf8(c.name);
  }
}

// One configuration string, 8 threads, 1 MiB rolls: every record arrives
// exactly once, whole, and every file is a complete document.
TEST_F(LoggingTest, EightThreadsRollWithoutLosingOrInterleavingLines) {
  std::filesystem::create_directories(drive_c() / "Logs");
  ASSERT_TRUE(configurator::default_configurator().configure(std::wstring(
      L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Logs);level=debug;roll=5")));
  constexpr int kThreads = 8;
  // 8 * 1700 records with 200 letters each give 2,720,000 bytes of padding alone, about 2.6 MiB,
  // so at least three files are expected.
  constexpr int kRecords = 1700;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        logger lg = log_manager::default_manager().get_logger("roll" + std::to_string(t));
        const std::string pad(200, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i)
          LOGGING_STREAM(lg, priority::info) << "t" << t << " i" << i << " " << pad;
      });
    }
    for (auto& th : threads) th.join();
  }
  // All writers have been joined by now, so no record is still on its way. The files are read only
  // after logging is off, because the last one also needs its closing line.
  ASSERT_TRUE(configurator::default_configurator().configure(std::wstring(L"logging=off")));

  const auto files = files_in(drive_c() / "Logs");
  ASSERT_GE(files.size(), 3u);
  const std::string base = files.begin()->first;  // the name without a roll index sorts first
  std::set<std::pair<int, int>> seen;
  for (std::size_t index = 0; index < files.size(); ++index) {
    // Names are built from the index because map order would put .10 before .2; a gap in the
    // numbering fails here.
    const std::string name = index == 0 ? base : base + "." + std::to_string(index);
    ASSERT_TRUE(files.count(name)) << name;
    const std::string& content = files.at(name);
    // The last file ends where the records end, so only the earlier ones must have reached 1 MiB.
    if (index + 1 < files.size()) {
      EXPECT_GE(content.size(), kMiB) << name;
      EXPECT_LT(content.size(), kMiB + 64 * 1024) << name;
    }
    const auto lines = split_lines(content);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().find("start on '"), std::string::npos) << name;
    EXPECT_NE(lines.back().find("end on '"), std::string::npos) << name;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      // "... [rollT]      tT iN <200 letters>"
      const std::string& line = lines[i];
      const auto channel = line.find("[roll");
      ASSERT_NE(channel, std::string::npos) << name << ": " << line;
      // "[roll" has five characters, and threads 0 to 7 need one digit, so channel + 5 holds the
      // whole number.
      const int t = line[channel + 5] - '0';
      const auto text = line.find(" t", channel);
      ASSERT_NE(text, std::string::npos) << line;
      ASSERT_EQ(line[text + 2] - '0', t) << line;
      const auto space = line.find(' ', text + 5);
      ASSERT_NE(space, std::string::npos) << line;
      // In " t3 i12 " with text at 0, the number starts at 5 and space is 7, so the length is 7 -
      // 0 - 5 = 2 and the result is 12.
      const int index = std::stoi(line.substr(text + 5, space - text - 5));
      EXPECT_EQ(line.substr(space + 1), std::string(200, static_cast<char>('a' + t))) << line;
      // A repeated pair fails here; together with the count of 13600 after the loop this shows
      // that no record is missing.
      EXPECT_TRUE(seen.emplace(t, index).second) << "duplicate " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(LoggingTest, CleanUpKeepsTheNewestOwnFilesAndNothingElse) {
  const auto dir = drive_c() / "Logs";
  std::filesystem::create_directories(dir);
  const std::string prefix = platform::WideToUtf8(detail::program_name()) + "_";
  // Besides a plain text file, these are near misses of the own pattern: another prefix, a missing
  // time stamp, and a suffix after .log that is not a number.
  const std::vector<std::string> foreign = {"notes.txt", "other_20200101_0000001_99.log",
                                            prefix + "backup.log",
                                            prefix + "20200101_0000001_99.log.bak"};
  for (const auto& f : foreign) std::ofstream(dir / f) << "keep";
  std::filesystem::create_directory(
      dir / (prefix + "20200101_0000001_98.log"));  // a folder is never deleted
  // Three old files of earlier runs, oldest first.
  const auto now = std::filesystem::file_time_type::clock::now();
  // i = 0 gives 20200101 at ten days old and i = 2 gives 20200103 at eight, so names and write
  // times agree on the order.
  for (int i = 0; i < 3; ++i) {
    const auto old = dir / (prefix + "2020010" + std::to_string(i + 1) + "_0000001_99.log");
    std::ofstream(old) << "old";
    std::filesystem::last_write_time(old, now - std::chrono::hours(24 * (10 - i)));
  }
  ASSERT_TRUE(configurator::default_configurator().configure(std::wstring(
      L"logging=on;sub-system=*;sink=folder(C:\\Logs\\);level=debug;roll=1024;max_roll_count=3")));
  // At start the earlier runs were cut to two, leaving room for this run's file.
  EXPECT_FALSE(std::filesystem::exists(dir / (prefix + "20200101_0000001_99.log")));
  EXPECT_TRUE(std::filesystem::exists(dir / (prefix + "20200102_0000001_99.log")));
  EXPECT_TRUE(std::filesystem::exists(dir / (prefix + "20200103_0000001_99.log")));

  logger lg = log_manager::default_manager().get_logger("cleanup");
  const std::string pad(1000, 'x');
  // 4500 * 1000 letters are about 4.3 MiB, which needs a fifth file at 1 MiB per roll.
  for (int i = 0; i < 4500; ++i) LOGGING_STREAM(lg, priority::info) << pad;
  ASSERT_TRUE(configurator::default_configurator().configure(std::wstring(L"logging=off")));

  std::vector<std::string> own;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The folder made above also has a matching name, so the regular-file test keeps it out of the
    // count.
    if (e.is_regular_file() &&
        detail::is_own_log_file_name(platform::Utf8ToWide(name), platform::Utf8ToWide(prefix)))
      own.push_back(name);
  }
  // The roll indexes have one digit, so name order is roll order.
  std::sort(own.begin(), own.end());
  // This run wrote the file and .1 to .4; only the newest three remain.
  ASSERT_EQ(own.size(), 3u) << ::testing::PrintToString(own);
  EXPECT_EQ(own[0].substr(own[0].size() - 6), ".log.2");
  EXPECT_EQ(own[2].substr(own[2].size() - 6), ".log.4");
  for (const auto& f : foreign) EXPECT_EQ(read_file(dir / f), "keep") << f;
  EXPECT_TRUE(std::filesystem::is_directory(dir / (prefix + "20200101_0000001_98.log")));
}

TEST_F(LoggingTest, MaxRollCountZeroNeverDeletes) {
  const auto dir = drive_c() / "Logs";
  std::filesystem::create_directories(dir);
  const std::string prefix = platform::WideToUtf8(detail::program_name()) + "_";
  for (int i = 0; i < 3; ++i)
    std::ofstream(dir / (prefix + "2020010" + std::to_string(i + 1) + "_0000001_99.log")) << "old";
  auto sink = std::make_shared<rolling_file_sink>(
      std::make_shared<file_sink>(detail::log_file_path(L"C:\\Logs"), nullptr), 1024, 0);
  const std::string pad(1000, 'x');
  // 2200 * 1000 letters are about 2.1 MiB, so a third file is begun.
  for (int i = 0; i < 2200; ++i) sink->write(example_event("bl", pad, 400));
  sink.reset();
  // Three files of this run (2.3 MB in 1 MiB rolls) beside the three old ones.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            6);
}

}  // namespace
}  // namespace logging
