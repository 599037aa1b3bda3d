/*
 * Feeds JSON text to the parsers in taskcreate and compares the resulting records, field by field,
 * with literal values. Schedules are covered by one table of whole records and by separate tests
 * for the activation date, the log lines and the refusals; weekday conversion and run-as
 * credentials have their own tests. Refusals come in two kinds: a JSON library exception for a
 * missing or mistyped member, and a ProductError for a day index out of range.
 */
#include "dorran/taskcreate.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include "dorran/dorran_log.h"
#include "logging/testing/capture_sink.h"
#include "settings/serialization/conventions.h"
#include "tool/system/velta_error.h"

namespace {

using VELTA::Settings::TaskSchedule;
using VELTA::Settings::TaskScheduleFrequency;

// Parsing throws the same json_exception that the refusal tests expect, so a typo in a literal
// there would pass for a refusal; keep those literals well formed.
web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

// The fields a case sets; the rest must keep the record's defaults.
struct ScheduleCase {
  const char* json;
  bool enable;
  TaskScheduleFrequency frequency;
  std::uint16_t unit_count;
  // One bit per weekday. The list [1,3,5] gives 2 + 8 + 32 = 42; when no day list is used, the
  // value stays 2.
  std::uint8_t days;
  // Seconds from midnight: 08:30 is 8 * 3600 + 30 * 60 = 30600.
  std::uint32_t start_time;
  bool duration_enabled;
  // Whole minutes, unlike the JSON value, which is in seconds; 60 stays when the member is absent.
  std::uint32_t duration;
  bool run_missed;
  bool randomization_enabled;
  // Seconds, in 16 bits: 70000 - 65536 = 4464.
  std::uint16_t randomization;
};

constexpr auto kOnce = TaskScheduleFrequency::Once;
constexpr auto kDaily = TaskScheduleFrequency::Daily;
constexpr auto kWeekly = TaskScheduleFrequency::Weekly;
constexpr auto kNone = TaskScheduleFrequency::NotScheduled;

// Rows are filled by position, so a member added in the middle of ScheduleCase shifts the values
// after it. A true startOnce gives once and a false one without a day list gives daily; when it is
// absent, the day list decides, and a missing or empty list leaves the task disabled.
const ScheduleCase kScheduleCases[] = {
    // The zone is ignored, hours are not range-checked, missing seconds are 0.
    {R"({"startTime":"08:30:00+03:00","startOnce":true})", true, kOnce, 0, 2, 30600, false, 60,
     false, false, 60},
    {R"({"startTime":"23:59:59Z","startOnce":true})", true, kOnce, 0, 2, 86399, false, 60, false,
     false, 60},
    {R"({"startTime":"25:00:00+00:00","startOnce":true})", true, kOnce, 0, 2, 90000, false, 60,
     false, false, 60},
    {R"({"startTime":"12:30","startOnce":true})", true, kOnce, 0, 2, 45000, false, 60, false, false,
     60},
    {R"({"startTime":"xx","startOnce":true})", true, kOnce, 0, 2, 0, false, 60, false, false, 60},
    // startOnce wins over the day list, which is not read.
    {R"({"startTime":"00:00:00Z","startOnce":true,"daysOfWeek":[9]})", true, kOnce, 0, 2, 0, false,
     60, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":false})", true, kDaily, 1, 2, 0, false, 60, false,
     false, 60},
    {R"({"startTime":"00:00:00Z","daysOfWeek":[1,3,5]})", true, kWeekly, 1, 42, 0, false, 60, false,
     false, 60},
    {R"({"startTime":"00:00:00Z","daysOfWeek":[7]})", true, kWeekly, 1, 1, 0, false, 60, false,
     false, 60},
    {R"({"startTime":"00:00:00Z","daysOfWeek":[]})", false, kNone, 0, 2, 0, false, 60, false, false,
     60},
    {R"({"startTime":"00:00:00Z"})", false, kNone, 0, 2, 0, false, 60, false, false, 60},
    // Durations round up to whole minutes.
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":0})", true, kOnce, 0, 2, 0,
     true, 0, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":59})", true, kOnce, 0, 2, 0,
     true, 1, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":60})", true, kOnce, 0, 2, 0,
     true, 1, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":61})", true, kOnce, 0, 2, 0,
     true, 2, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":120})", true, kOnce, 0, 2, 0,
     true, 2, false, false, 60},
    {R"({"startTime":"00:00:00Z","startOnce":true,"maxDurationInSec":90.9})", true, kOnce, 0, 2, 0,
     true, 2, false, false, 60},
    // Randomization keeps its low 16 bits.
    {R"({"startTime":"00:00:00Z","startOnce":true,"randomizationIntervalInSec":70000})", true,
     kOnce, 0, 2, 0, false, 60, false, true, 4464},
    {R"({"startTime":"00:00:00Z","startOnce":true,"runMissedTasks":true})", true, kOnce, 0, 2, 0,
     false, 60, true, false, 60},
};

TEST(ParseSchedule, TableOfScheduleObjects) {
  for (const ScheduleCase& c : kScheduleCases) {
    SCOPED_TRACE(c.json);
    const TaskSchedule s = taskcreate::ParseSchedule(Json(c.json));
    EXPECT_EQ(s.Enable, c.enable);
    EXPECT_EQ(s.Frequency, c.frequency);
    EXPECT_EQ(s.UnitCount, c.unit_count);
    EXPECT_EQ(s.DaysOfWeek, c.days);
    EXPECT_EQ(s.StartTime, c.start_time);
    EXPECT_EQ(s.EnableDurationLimit, c.duration_enabled);
    EXPECT_EQ(s.DurationLimit, c.duration);
    EXPECT_EQ(s.RunMissedTasks, c.run_missed);
    EXPECT_EQ(s.EnableRandomizationPeriod, c.randomization_enabled);
    EXPECT_EQ(s.RandomizationPeriod, c.randomization);
    EXPECT_FALSE(s.EnableDeactivate);
    EXPECT_EQ(s.DeactivateTime, 0);
    EXPECT_FALSE(s.EnableSuspend);
    EXPECT_EQ(s.SuspendFrom, 0u);
    EXPECT_EQ(s.SuspendTill, 0u);
  }
}

// The time of day is dropped, so both March dates give the same midnight. -1 marks a date that is
// not accepted rather than a computed one: midnight of 1969-12-31 would be -86400.
TEST(ParseSchedule, StartDateIsUtcMidnightAndItsAbsenceIsNow) {
  // 2024-03-05 is day 19787 after 1970-01-01.
  const struct {
    const char* date;
    std::int64_t expected;
  } cases[] = {{"2024-03-05T00:00:00Z", 19787LL * 86400},
               {"2024-03-05T23:59:59+05:00", 19787LL * 86400},
               {"1970-01-01", 0},
               {"2023-14-01", 19754LL * 86400},  // month 14 carries into 2024-02-01
               {"1969-12-31", -1},
               {"nonsense", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const auto s = taskcreate::ParseSchedule(Json(
        std::string(R"({"startTime":"0:0:0","startOnce":true,"startDate":")") + c.date + "\"}"));
    EXPECT_EQ(s.ActivateTime, c.expected);
  }
  // The default is read from the clock during the call, so it is bracketed by two readings; both
  // bounds are inclusive because all three may fall in the same second.
  const std::int64_t before = VELTA::Settings::CurrentUnixSeconds();
  const auto now = taskcreate::ParseSchedule(Json(R"({"startTime":"0:0:0","startOnce":true})"));
  const std::int64_t after = VELTA::Settings::CurrentUnixSeconds();
  EXPECT_GE(now.ActivateTime, before);
  EXPECT_LE(now.ActivateTime, after);
}

TEST(ParseSchedule, LogLines) {
  VELTA::dorran::LogEnabled(500);  // the channel is taken before the capture
  logging::testing::ScopedCapture log("dorran");
  // This one call must account for all the expected lines, in order; the lines of the four calls
  // after it are counted instead.
  taskcreate::ParseSchedule(Json(
      R"({"startTime":"08:30:00+03:00","startDate":"1970-01-02","daysOfWeek":[1,3,5],"maxDurationInSec":61,"randomizationIntervalInSec":70000})"));
  taskcreate::ParseSchedule(Json(R"({"startTime":"00:00:00Z","startOnce":false})"));
  taskcreate::ParseSchedule(Json(R"({"startTime":"00:00:00Z","startOnce":true})"));
  taskcreate::ParseSchedule(Json(R"({"startTime":"00:00:00Z","daysOfWeek":[]})"));
  taskcreate::ParseSchedule(Json(R"({"startTime":"00:00:00Z"})"));
  const std::vector<std::string> expected = {
      "500 Processing schedule properties...",
      "500 Start time: 08:30:00+03:00, effective = 30600",
      "500 Activate date: 1970-01-02, effective = 86400",
      "500 Recur every: Monday, index = 1",
      "500 Recur every: Wednesday, index = 3",
      "500 Recur every: Friday, index = 5",
      "500 Task duration timeout: 2 minute(s) (rounded from 61 second(s)).",
      "500 Run missed task(s): false",
      "500 Randomization: 4464 seconds.",
  };
  const auto lines = log->lines();
  // Must be fatal: the next statement advances an iterator by expected.size(), which would run
  // past the end of a shorter log.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(log->Count("500 Start frequency: every 1 day(s)"), 1u);
  EXPECT_EQ(log->Count("500 Start frequency: once"), 1u);
  EXPECT_EQ(log->Count("300 Recurrence: period is not set (days of week is empty)."), 1u);
  EXPECT_EQ(log->Count("300 Recurrence: period is not set (days of week is missing)."), 1u);
  EXPECT_EQ(log->Count("Run missed task(s): "), 5u);
}

TEST(ParseSchedule, RefusesMissingStartTimeWrongTypesAndBadDays) {
  // Values are not converted between types: "60" is not read as 60, nor "yes" as true.
  const char* json_errors[] = {
      R"({"startOnce":true})",
      R"({"startTime":8})",
      R"({"startTime":"0:0:0","startOnce":"yes"})",
      R"({"startTime":"0:0:0","daysOfWeek":1})",
      R"({"startTime":"0:0:0","daysOfWeek":["1"]})",
      R"({"startTime":"0:0:0","startOnce":true,"maxDurationInSec":"60"})",
      R"({"startTime":"0:0:0","startOnce":true,"startDate":5})",
  };
  for (const char* json : json_errors) {
    SCOPED_TRACE(json);
    EXPECT_THROW(taskcreate::ParseSchedule(Json(json)), web::json::json_exception);
  }
  // A valid index ahead of a bad one does not save the list, and 0 is not another name for Sunday,
  // which is 7.
  for (const char* json : {R"({"startTime":"0:0:0","daysOfWeek":[1,0]})",
                           R"({"startTime":"0:0:0","daysOfWeek":[8]})"}) {
    SCOPED_TRACE(json);
    try {
      taskcreate::ParseSchedule(Json(json));
      // Without this, a call that returns normally would pass unnoticed.
      ADD_FAILURE() << "no throw";
    } catch (const VELTA::ProductError& e) {
      EXPECT_EQ(e.context()->description(), "wrong day index");
      EXPECT_EQ(e.area(), 5u);
      EXPECT_EQ(e.code(), 6u);
    }
  }
}

// Indexes 1 to 6 map to 1 << index, so Friday is 1 << 5 = 32; Sunday is the exception, index 7
// with bit 1 rather than 128.
TEST(Weekdays, IndexBitAndNameTables) {
  const struct {
    std::int32_t index;
    std::uint8_t bit;
    const char* name;
  } days[] = {{1, 2, "Monday"},  {2, 4, "Tuesday"},   {3, 8, "Wednesday"}, {4, 16, "Thursday"},
              {5, 32, "Friday"}, {6, 64, "Saturday"}, {7, 1, "Sunday"}};
  for (const auto& d : days) {
    EXPECT_EQ(taskcreate::DayIndexToBit(d.index), d.bit);
    EXPECT_EQ(taskcreate::DayOfWeekName(d.bit), d.name);
  }
  for (std::int32_t bad : {0, 8, -1})
    EXPECT_THROW(taskcreate::DayIndexToBit(bad), VELTA::ProductError);
  // A name needs exactly one known bit: 3 is Sunday and Monday together. Unlike the index
  // conversion, this one returns a text instead of throwing.
  for (std::uint8_t bad : {0, 3, 128})
    EXPECT_EQ(taskcreate::DayOfWeekName(bad), "Invalid Schedule Days Of Week Type");
}

TEST(ParseRunAs, PasswordBecomesUtf16LeBytes) {
  logging::testing::ScopedCapture log("dorran");
  // U+1F600 does not fit 16 bits and becomes the surrogate pair D83D DE00, each unit low byte
  // first: 3D D8 00 DE. No terminator is added, and the member "other" is ignored.
  const auto r = taskcreate::ParseRunAs(
      Json(R"({"userName":"CORP\\svc","password":"p\u00e9\ud83d\ude00","other":1})"));
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.ImpersonationLogin, L"CORP\\svc");
  const std::vector<std::uint8_t> expected = {'p', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(r.ImpersonationPassword, expected);
  // An empty password is a value and passes; a missing one, in the loop below, throws.
  const auto empty = taskcreate::ParseRunAs(Json(R"({"userName":"u","password":""})"));
  EXPECT_TRUE(empty.Enable);
  EXPECT_TRUE(empty.ImpersonationPassword.empty());
  // Neither the login nor the password may reach the log.
  EXPECT_TRUE(log->lines().empty());
  for (const char* json :
       {R"({"userName":"u"})", R"({"password":"p"})", R"({"userName":"u","password":1})"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(taskcreate::ParseRunAs(Json(json)), web::json::json_exception);
  }
}

}  // namespace
