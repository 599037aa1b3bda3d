#include "logging/file_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "logging_test_util.h"
#include "platform/base/debug_output.h"

namespace logging {
namespace {

using testing::example_event;
using testing::LoggingTest;
using testing::read_file;
using testing::split_lines;

TEST(LongPathRule, PrefixesOnlyLongAbsolutePaths) {
  const std::wstring c259 = L"C:\\" + std::wstring(256, L'a');
  const std::wstring c260 = L"C:\\" + std::wstring(257, L'a');
  const std::wstring unc260 = L"\\\\server\\share\\" + std::wstring(245, L'a');
  const std::wstring rel260(260, L'a');
  const std::wstring prefixed = L"\\\\?\\C:\\" + std::wstring(253, L'a');
  EXPECT_EQ(detail::apply_long_path_rule(c259), c259);
  EXPECT_EQ(detail::apply_long_path_rule(c260), L"\\\\?\\" + c260);
  EXPECT_EQ(detail::apply_long_path_rule(unc260), L"\\\\?\\UNC\\" + unc260.substr(2));
  EXPECT_EQ(detail::apply_long_path_rule(rel260), rel260);
  EXPECT_EQ(detail::apply_long_path_rule(prefixed), prefixed);
}

TEST_F(LoggingTest, FirstRecordBringsTheHeaderAndReleaseTheFooter) {
  {
    file_sink sink(std::wstring(L"C:\\sink.log"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(drive_c() / "sink.log"));  // untouched until a record
    sink.write(example_event("bl", "first", 400));
    sink.write(example_event("bl", "second", 200));
  }
  const auto lines = split_lines(read_file(drive_c() / "sink.log"));
  // Header, two records and footer; the footer is there because the sink's scope has ended.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[logger]    start on '"), std::string::npos);
  EXPECT_EQ(lines[1], "09:30:05.007  1a2c 2f4  info      [bl]        first");
  EXPECT_EQ(lines[2], "09:30:05.007  1a2c 2f4  error     [bl]        second");
  EXPECT_NE(lines[3].find("[logger]    end on '"), std::string::npos);
}

TEST_F(LoggingTest, SinkWithoutRecordsCreatesNoFile) {
  { file_sink sink(std::wstring(L"C:\\never.log"), nullptr); }
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "never.log"));
}

TEST_F(LoggingTest, LaterRunAppendsToTheSameName) {
  for (int run = 0; run < 2; ++run) {
    file_sink sink(std::wstring(L"C:\\same.log"), nullptr);
    sink.write(example_event("bl", "run", 400));
  }
  // Each run adds a header, one record and a footer, so 2 * 3 = 6 lines; truncating on open would
  // leave 3.
  EXPECT_EQ(split_lines(read_file(drive_c() / "same.log")).size(), 6u);
}

TEST_F(LoggingTest, UnopenableFileIsReportedPerAttemptAndNeverThrows) {
  file_sink sink(std::wstring(L"C:\\missing\\folder\\x.log"), nullptr);
  EXPECT_NO_THROW(sink.write(example_event("bl", "lost", 400)));
  auto out = platform::CapturedDebugOutput();
  // Reading the captured output does not empty it, so the count after the next write is the
  // running total.
  ASSERT_EQ(out.size(), 2u);  // once for the header, once for the record
  EXPECT_EQ(out[0], "could nt open file 'C:\\missing\\folder\\x.log' error = 0x3\n");
  sink.write(example_event("bl", "lost", 400));
  // Only one more message: the header is not tried again, so the second record makes a single
  // attempt.
  EXPECT_EQ(platform::CapturedDebugOutput().size(), 3u);
  // Once the folder exists, records arrive (the header was lost with the first attempt).
  std::filesystem::create_directories(drive_c() / "missing" / "folder");
  sink.write(example_event("bl", "kept", 400));
  const auto lines = split_lines(read_file(drive_c() / "missing" / "folder" / "x.log"));
  // The sink is still alive here, so there is no footer either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(LoggingTest, ConcurrentWritersNeverInterleave) {
  {
    file_sink sink(std::wstring(L"C:\\mt.log"), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string text =
            "thread" + std::to_string(t) + std::string(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) sink.write(example_event("bl", text, 400));
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto lines = split_lines(read_file(drive_c() / "mt.log"));
  // 8 threads * 200 records + header + footer = 1602.
  ASSERT_EQ(lines.size(), 1602u);
  // Skips the first and last lines, which are the header and footer.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto p = lines[i].find("thread");
    ASSERT_NE(p, std::string::npos) << lines[i];
    // The digit after "thread" names the writer and so the letter its text must consist of: thread
    // 3 gives 'd'. One digit is enough because t stays below 8.
    const char c = static_cast<char>('a' + (lines[i][p + 6] - '0'));
    EXPECT_EQ(lines[i].substr(p + 7), std::string(200, c));
  }
}

TEST_F(LoggingTest, ClosedSinkDropsLaterRecordsQuietly) {
  file_sink sink(std::wstring(L"C:\\closed.log"), nullptr);
  sink.write(example_event("bl", "one", 400));
  const std::uint32_t size = sink.size();
  EXPECT_GT(size, 0u);
  sink.close();
  sink.write(example_event("bl", "two", 400));
  // The size was taken before close(), so equality shows that neither close() nor the later record
  // added bytes.
  EXPECT_EQ(std::filesystem::file_size(drive_c() / "closed.log"), size);
  EXPECT_EQ(sink.size(), 0u);
}

}  // namespace
}  // namespace logging
