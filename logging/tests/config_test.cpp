#include "logging/config_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/configurator.h"
#include "logging/log_file_name.h"
#include "logging/logger.h"
#include "logging_test_util.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"

namespace logging {
namespace {

using testing::LoggingTest;

configurator& config() {
  return configurator::default_configurator();
}
logger config_get(const char* name) {
  return log_manager::default_manager().get_logger(name);
}

TEST(ConfigGrammar, AcceptsAndRejects) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  const Case cases[] = {
      {L"LOGGING=on;Level=DEBUG;sink=dbg;sub-system=*", true},
      {L"LOGGING=on;Level=DEBUG;sink=dbg;sub-system=*;", false},
      {L";logging=on", false},
      {L"", false},
      {L"logging=on;sink=dbg;level=debug;sub-system=bl,-task,*", true},
      {L"logging=on;sink=dbg;level=debug;sub-system=bl,-task,*;", false},
      {L"levels=debug", false},
      {L"colour=red", false},
      {L"level=", false},
      {L"level=   ", false},
      {L"  level  = debug", true},
      {L"sink=folder(C:\\Logs\\);level=info", true},
      {L"sink=folder(C:\\Logs\\) ;level=info", false},  // white space after ")"
      {L"sink=folder()", true},
      {L"sink=folder(", false},
      {L"sink=folder(x", false},
      {L"sink=folder", true},  // no argument: accepted, no sink
      {L"sink=folder x", false},
      {L"sink=file(a.log)", true},
      {L"sink=database(x)", true},
      {L"sink=DBG;level=info", true},
      {L"sink=dbg", true},  // at the end as well
      {L"sink=dbg ;level=info", false},
      {L"sink=pipe(\\\\.\\pipe\\x)", true},
      {L"sink=socket(x)", false},
      {L"connections=4;concurrency=2", true},
      {L"logging=on ; level=info", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_config(std::wstring_view(c.text)).has_value(), c.ok)
        << platform::WideToUtf8(c.text);
    EXPECT_EQ(detail::parse_config(platform::WideToUtf8(c.text)).has_value(), c.ok)
        << platform::WideToUtf8(c.text);
  }
}

TEST(ConfigGrammar, KeepsValuesAsWrittenAndTheLastOccurrence) {
  auto keys = detail::parse_config(
      std::wstring_view(L"level= debug ;level=info;sub-system= bl,x ;sink=folder(/tmp/)"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys->level, L"info");
  EXPECT_EQ(*keys->subsystem, L" bl,x ");
  EXPECT_EQ(*keys->sink_kind, L"folder");
  EXPECT_EQ(*keys->sink_argument, L"/tmp/");
}

TEST(ConfigNumbers, ParseLikeStreamExtraction) {
  EXPECT_EQ(detail::parse_config_number(L"  2048"), 2048u);
  EXPECT_EQ(detail::parse_config_number(L"10kb"), 10u);
  EXPECT_EQ(detail::parse_config_number(L"-1"), 0xFFFFFFFFu);
  for (const wchar_t* bad : {L"abc", L"", L"  ", L"99999999999"}) {
    try {
      detail::parse_config_number(bad);
      ADD_FAILURE() << platform::WideToUtf8(bad);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ston(): conversion failed");
    }
  }
}

TEST_F(LoggingTest, LoggingValueIsCaseSensitive) {
  EXPECT_TRUE(config().configure(std::wstring(L"LOGGING=on;Level=DEBUG;sink=dbg;sub-system=*")));
  EXPECT_TRUE(log_manager::enabled());
  EXPECT_TRUE(config_get("anything").enabled(priority::debug));
  EXPECT_TRUE(config().configure(std::wstring(L"LOGGING=On;Level=DEBUG;sink=dbg;sub-system=*")));
  EXPECT_FALSE(log_manager::enabled());
  EXPECT_FALSE(config_get("anything").enabled(priority::fatal));
  EXPECT_TRUE(config().configure(std::wstring(L"logging= on;level=debug;sink=dbg;sub-system=*")));
  EXPECT_FALSE(log_manager::enabled());
}

TEST_F(LoggingTest, LoggingOffIgnoresNonsenseValues) {
  EXPECT_TRUE(
      config().configure(std::wstring(L"logging=off;level=loud;roll=big;max_roll_count=many")));
  EXPECT_FALSE(log_manager::enabled());
}

TEST_F(LoggingTest, BadValuesThrowAndChangeNothing) {
  ASSERT_TRUE(config().configure(std::wstring(L"logging=on;sink=dbg;level=error;sub-system=keep")));
  const wchar_t* bad[] = {
      L"logging=on;sink=dbg;level=dbg;sub-system=*",
      L"logging=on;sink=dbg;sub-system=*",
      L"logging=on;sink=dbg;level=debug ;sub-system=*",
      L"logging=on;sink=dbg;level= debug;sub-system=*",
  };
  for (const wchar_t* text : bad) {
    EXPECT_THROW(config().configure(std::wstring(text)), std::invalid_argument)
        << platform::WideToUtf8(text);
  }
  EXPECT_THROW(
      config().configure(std::wstring(L"logging=on;level=info;roll=x;sink=dbg;sub-system=*")),
      std::runtime_error);
  EXPECT_FALSE(config().configure(std::wstring(L"logging=on;")));
  EXPECT_TRUE(log_manager::enabled());
  EXPECT_EQ(config_get("keep").level(), priority::error);
  EXPECT_FALSE(config_get("other").enabled(priority::fatal));
}

TEST_F(LoggingTest, ConstructorReportsSyntaxErrors) {
  try {
    configurator c(std::string("logging=on;"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "config string: syntax error");
  }
}

TEST_F(LoggingTest, SubSystemListSelectsAndExcludes) {
  ASSERT_TRUE(
      config().configure(std::wstring(L"logging=on;sink=dbg;level=debug;sub-system=bl,-task,*")));
  EXPECT_TRUE(config_get("bl").enabled(priority::debug));
  EXPECT_TRUE(config_get("proxy").enabled(priority::debug));
  EXPECT_FALSE(config_get("task").enabled(priority::fatal));
  ASSERT_TRUE(
      config().configure(std::wstring(L"logging=on;sink=dbg;level=debug;sub-system=-bl,-task")));
  EXPECT_FALSE(config_get("bl").enabled(priority::fatal));
  EXPECT_FALSE(config_get("proxy").enabled(priority::fatal));
  // Names are kept as written: " bl" is not "bl".
  ASSERT_TRUE(config().configure(std::wstring(L"logging=on;sink=dbg;level=debug;sub-system= bl")));
  EXPECT_FALSE(config_get("bl").enabled(priority::fatal));
  EXPECT_TRUE(config_get(" bl").enabled(priority::debug));
}

TEST_F(LoggingTest, NamedChannelIsCreatedConfigured) {
  ASSERT_TRUE(config().configure(
      std::wstring(L"logging=on;sink=dbg;level=warning;sub-system=created_by_config")));
  bool found = false;
  auto it = log_manager::default_manager().enumerate();
  while (!it->at_end()) {
    logger lg;
    it->next(lg);
    if (lg.name() == "created_by_config") found = lg.level() == priority::warning;
  }
  EXPECT_TRUE(found);
}

TEST_F(LoggingTest, LaterLevelItemWinsAndNotsetWritesNothing) {
  ASSERT_TRUE(config().configure(
      std::wstring(L"logging=on;sink=dbg;level=debug;level=error;sub-system=*")));
  EXPECT_EQ(config_get("bl").level(), priority::error);
  ASSERT_TRUE(config().configure(std::wstring(L"logging=on;sink=dbg;level=notset;sub-system=*")));
  EXPECT_TRUE(log_manager::enabled());
  EXPECT_FALSE(config_get("bl").enabled(priority::fatal));
}

TEST_F(LoggingTest, SelectedChannelsWithoutASinkStaySilent) {
  for (const wchar_t* text :
       {L"logging=on;level=debug;sub-system=*", L"logging=on;level=debug;sink=file(x);sub-system=*",
        L"logging=on;level=debug;sink=folder;sub-system=*"}) {
    ASSERT_TRUE(config().configure(std::wstring(text)));
    logger lg = config_get("silent");
    EXPECT_FALSE(lg.enabled(priority::fatal)) << platform::WideToUtf8(text);
    lg.fatal("nothing");
  }
}

TEST_F(LoggingTest, DebuggerSinkShowsItsHeaderAtOnceAndItsFooterWhenReleased) {
  ASSERT_TRUE(config().configure(std::wstring(L"logging=on;sink=dbg;level=debug;sub-system=*")));
  auto out = platform::CapturedDebugOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("start on '"), std::string::npos);
  ASSERT_TRUE(config().configure(std::wstring(L"logging=off")));
  out = platform::CapturedDebugOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[1].find("end on '"), std::string::npos);
}

TEST_F(LoggingTest, ObtainingAChannelAgainAddsNoSecondSink) {
  ASSERT_TRUE(config().configure(std::wstring(L"logging=on;sink=dbg;level=debug;sub-system=*")));
  config_get("again");
  logger lg = config_get("again");
  lg.stream(priority::info) << "once";
  EXPECT_EQ(debug_records().size(), 1u);
}

TEST_F(LoggingTest, NarrowAndWideStringsConfigureAlike) {
  ASSERT_TRUE(config().configure(
      std::string("logging=on;sink=dbg;layout=XML;level=info;sub-system=narrow")));
  config_get("narrow").stream(priority::info) << "n";
  const auto records = debug_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("\t<event time='", 0), 0u) << records[0];
}

TEST_F(LoggingTest, LogFileNameHasProgramStampAndPid) {
  platform::SetClock(std::make_shared<platform::ManualClock>(
      platform::UnixSecondsToFileTime(testing::kExampleSeconds) + 7 * 10000));
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(detail::log_file_stamp(current_time_buffer(), 0x1a2c), L"_20220218_0930057_1a2c");
  const std::wstring stamp =
      detail::log_file_stamp(current_time_buffer(), platform::GetCurrentProcessId());
  EXPECT_EQ(detail::log_file_path(L"C:\\Logs"),
            L"C:\\Logs\\" + detail::program_name() + stamp + L".log");
  EXPECT_EQ(detail::log_file_path(L"C:/Logs/"),
            L"C:/Logs/" + detail::program_name() + stamp + L".log");
  EXPECT_EQ(detail::log_file_path(L""), detail::program_name() + stamp + L".log");
  EXPECT_EQ(detail::program_name(), L"logging_static_tests");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace logging
