/*
 * Checks when a scheduled task is started, stopped, suspended or resumed by passing chosen clock
 * values to the evaluator instead of waiting. DailyAtNine gives a schedule that tests alter, Entry
 * wraps it with fresh runtime fields, and StartsBetween feeds consecutive seconds to Decide and
 * collects the starts. The entry carries the last evaluation, last decision and random offset from
 * call to call, so a test that needs a restarted service builds a new one. Expected moments come
 * from Local and Utc; Local depends on the time zone that the included header sets before the
 * tests run.
 */
#include "velta/detail/TaskManager/schedule_evaluator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "platform/base/local_time.h"
#include "velta/detail/TaskManager/tests/daylight_zone.h"
#include <functional>

namespace VELTA::BL::detail {
namespace {

using Frequency = Settings::TaskScheduleFrequency;
using testing::Local;
using testing::Utc;

constexpr std::int64_t kHour = 3600;
// A day of fixed length. Adding it to a local moment keeps the clock time only while no daylight
// change lies between, as in the January dates used with it here.
constexpr std::int64_t kDay = 86400;

// Daily at 09:00 local from Monday 2026-01-05, in winter time.
Settings::TaskSchedule DailyAtNine() {
  Settings::TaskSchedule s;
  s.Enable = true;
  // The activation moment is local midnight, and StartTime is counted in seconds from there, so
  // the first run is due at 09:00 on the activation day itself.
  s.ActivateTime = Local(2026, 1, 5, 0, 0, 0);
  s.Frequency = Frequency::Daily;
  s.UnitCount = 1;
  s.StartTime = 9 * 3600;
  return s;
}

// The new entry has no last evaluation and no random offset, which is how an entry looks after a
// service restart. Assigning a new Entry in the middle of a test therefore resets the runtime
// state.
ScheduleEntry Entry(const Settings::TaskSchedule& schedule) {
  return ScheduleEntry(L"6b29fc40-ca47-1067-b31d-00dd010662da", 0x1001, 2, schedule);
}

// The moments of [from, to] at which a ready task is started, evaluating once
// a second; each start becomes the task's last activity (its run ends at once).
std::vector<std::int64_t> StartsBetween(ScheduleEvaluator& evaluator, ScheduleEntry& entry,
                                        std::int64_t from, std::int64_t to,
                                        std::int64_t last_activity = -1) {
  // The state passed is ready on every call, so the list shows starts alone. The entry is changed
  // by the calls: a second call with it goes on from the last evaluation of the first, while
  // last_activity falls back to -1, never ran, unless the caller passes it.
  std::vector<std::int64_t> starts;
  // Both ends are evaluated, so a range of nine - 5 to nine + 5 makes 11 calls.
  for (std::int64_t now = from; now <= to; ++now)
    if (evaluator.Decide(entry, last_activity, kSchedulerReady, kTriggerTime, now) == kScheduleStart) {
      starts.push_back(now);
      last_activity = now;
    }
  return starts;
}

TEST(SchedulerNames, OperationsAndStatesHaveTheirNamesAndUnknownCodesThrow) {
  const char* operations[] = {"not defined", "keep on", "start", "stop", "suspend", "resume"};
  // The code is the index into the table, so the order of the names above is the order of the
  // operation codes.
  for (int code = 0; code < 6; ++code) EXPECT_STREQ(SchedulerOperationToString(code), operations[code]);
  EXPECT_STREQ(SchedulerStateToString(0), "ready");
  EXPECT_STREQ(SchedulerStateToString(1), "active");
  EXPECT_STREQ(SchedulerStateToString(3), "suspended");
  // The first element spells out its pair type because the type of the list is deduced from it;
  // the braced elements after it are converted to that type. State 2 is the gap between active (1)
  // and suspended (3).
  for (auto [call, text] :
       {std::pair<std::function<void()>, const char*>{[] { SchedulerOperationToString(6); },
                                                      "scheduler: unknown task operation"},
        {[] { SchedulerOperationToString(-1); }, "scheduler: unknown task operation"},
        {[] { SchedulerStateToString(2); }, "scheduler: unknown task state"}}) {
    // The message is compared as well as the type. A call that returns is reported with the text
    // it should have thrown.
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(ScheduleEntryTest, FrequenciesOutsideTheTableBecomeNotScheduled) {
  // Values 0 to 6 are kept; 7, 100 and -1 lie outside and turn into 0, so a damaged stored value
  // cannot select a frequency.
  for (auto [stored, kept] : {std::pair{100, 0}, {7, 0}, {-1, 0}, {6, 6}, {0, 0}, {3, 3}}) {
    Settings::TaskSchedule s;
    s.Frequency = static_cast<Frequency>(stored);
    EXPECT_EQ(Entry(s).Frequency(), kept) << stored;
  }
}

// The register starts at zero and is not inverted at the end, so the usual CRC-32 function gives
// other values for these texts and cannot replace this one. The dashes are hashed as part of the
// text.
TEST(GuidSeedCrcTest, IsTheTableCrcFromZeroWithoutFinalInversion) {
  // Computed bit by bit with the reflected polynomial 0xEDB88320.
  EXPECT_EQ(GuidSeedCrc("00000000-0000-0000-0000-000000000000"), 3957811292u);
  EXPECT_EQ(GuidSeedCrc("6b29fc40-ca47-1067-b31d-00dd010662da"), 1266602353u);
  EXPECT_EQ(GuidSeedCrc(""), 0u);
}

TEST(ScheduleEvaluatorTest, OffsetsAreTheUpperHalvesOfTheTwisterSeededWith5489) {
  // mt19937(5489) gives 3499211612 and 581869302 first: upper 16 bits 53393
  // and 8878. A daily schedule at midnight may take offsets up to 86340 s.
  ScheduleEvaluator evaluator(5489);
  // With StartTime 0 the room is 86400 - 0 - 60 = 86340 s, more than 16 bits can hold, so no draw
  // is cut and the raw upper halves become visible.
  auto s = DailyAtNine();
  s.StartTime = 0;
  s.EnableRandomizationPeriod = true;
  s.RandomizationPeriod = 65535;
  auto entry = Entry(s);
  // The offset is drawn in the very first evaluation, although that evaluation cannot start the
  // task by a crossed moment.
  evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, s.ActivateTime + 10);
  EXPECT_EQ(entry.random_offset, 53393);
  // An offset of 0 counts as not drawn, so the next evaluation takes the next number of the
  // generator.
  entry.random_offset = 0;
  evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, s.ActivateTime + 20);
  EXPECT_EQ(entry.random_offset, 8878);
}

TEST(ScheduleEvaluatorTest, ADailyMomentStartsOnceInTheFirstEvaluationAfterIt) {
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(DailyAtNine());
  const std::int64_t nine = Local(2026, 1, 7, 9, 0, 0);
  // The range runs an hour past the moment: the 3600 evaluations after the start must not start
  // the task again.
  EXPECT_EQ(StartsBetween(evaluator, entry, nine - 30, nine + 3600), std::vector<std::int64_t>{nine});
  // The next day again, once.
  EXPECT_EQ(StartsBetween(evaluator, entry, nine + kDay - 5, nine + kDay + 5),
            std::vector<std::int64_t>{nine + kDay});
}

// A start needs the moment to lie after the previous evaluation, not after the present one, and
// less than 60 s back. With a previous evaluation at nine - 30, a call at nine + 59 starts and one
// at nine + 60 does not.
TEST(ScheduleEvaluatorTest, AMomentIsDueOnlyWhenCrossedWithinTheLastMinute) {
  const std::int64_t nine = Local(2026, 1, 7, 9, 0, 0);
  struct Case {
    std::int64_t previous, now;
    std::int32_t expected;
  } cases[] = {
      {0, nine + 1, kScheduleKeepOn},           // the first evaluation never starts
      {nine - 30, nine + 59, kScheduleStart},   // crossed 59 s ago
      {nine - 30, nine + 60, kScheduleKeepOn},  // a minute is too late
      {nine, nine + 5, kScheduleKeepOn},        // already seen at the moment itself
      {nine - 1, nine, kScheduleStart},
  };
  for (const auto& c : cases) {
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(DailyAtNine());
    // The runtime fields are set by hand to stand for an earlier evaluation; 0 in last_evaluation
    // means there was none, and last_decision is kept in step with it.
    entry.last_evaluation = c.previous;
    entry.last_decision = c.previous ? kScheduleKeepOn : kScheduleNotDefined;
    EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, c.now), c.expected)
        << c.previous - nine << " " << c.now - nine;
  }
}

// A run counts as missed when the last start is older than the latest due moment. Here that moment
// is nine: a start at nine - 86400 is older, -1 is older than any moment, and nine + 5 is not.
TEST(ScheduleEvaluatorTest, MissedDailyRunsAreMadeUpAfterARestartOnlyWhenAsked) {
  const std::int64_t nine = Local(2026, 1, 8, 9, 0, 0);
  struct Case {
    bool run_missed;
    std::int64_t last_start;
    std::int32_t expected;
  } cases[] = {
      {true, nine - kDay, kScheduleStart},     // yesterday's run: today's was missed
      {true, -1, kScheduleStart},              // never ran
      {true, nine + 5, kScheduleKeepOn},       // today's already ran
      {false, nine - kDay, kScheduleKeepOn},   // waits for tomorrow
  };
  for (const auto& c : cases) {
    ScheduleEvaluator evaluator(1);
    auto s = DailyAtNine();
    s.RunMissedTasks = c.run_missed;
    auto entry = Entry(s);  // a new service run: no last evaluation
    // The look comes an hour after the moment, far beyond the one-minute limit, so a start here
    // can come from the missed-run rule alone.
    EXPECT_EQ(evaluator.Decide(entry, c.last_start, kSchedulerReady, kTriggerTime, nine + kHour),
              c.expected)
        << c.run_missed << " " << c.last_start;
  }
  // Without RunMissedTasks the next moment starts it.
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(DailyAtNine());
  // The last start passed in is two days before the awaited moment, and still the evaluations
  // before it start nothing.
  EXPECT_EQ(StartsBetween(evaluator, entry, nine + kDay - 30, nine + kDay + 10, nine - kDay),
            std::vector<std::int64_t>{nine + kDay});
}

TEST(ScheduleEvaluatorTest, AOneTimeScheduleStartsOnceAndIsThenDisabled) {
  const std::int64_t moment = Local(2026, 1, 5, 9, 0, 0);
  auto s = DailyAtNine();
  s.Frequency = Frequency::Once;
  // A daily schedule with 0 units decides nothing, but a one-time schedule has no step to divide
  // by and must work with 0.
  s.UnitCount = 0;  // never divides
  {
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(s);
    EXPECT_EQ(StartsBetween(evaluator, entry, moment - 5, moment + 5), std::vector<std::int64_t>{moment});
    // The flag is cleared in the entry's own copy; s stays enabled and is used again for the
    // entries below.
    EXPECT_FALSE(entry.schedule.Enable);
    // A disabled schedule gives not defined rather than keep on, so the task is no longer
    // scheduled at all.
    EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, moment + 6), kScheduleNotDefined);
  }
  {
    // With a duration limit it stays enabled, so that the limit can stop it.
    s.EnableDurationLimit = true;
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(s);
    EXPECT_EQ(StartsBetween(evaluator, entry, moment - 5, moment + 600), std::vector<std::int64_t>{moment});
    EXPECT_TRUE(entry.schedule.Enable);
    // The evaluations after the start returned something else, yet last_decision still says start.
    // That and the enabled flag are what remains of the run 600 s later.
    EXPECT_EQ(entry.last_decision, kScheduleStart);
  }
  {
    // Missed while the service was not running: started at the first look.
    s.EnableDurationLimit = false;
    s.RunMissedTasks = true;
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(s);
    // The application start trigger does not make up a missed one-time run. It must also leave
    // last_evaluation at 0, or the time trigger that follows would no longer count as the first
    // look and the missed run would be lost.
    EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerApplicationStart, moment + kHour),
              kScheduleKeepOn);
    EXPECT_EQ(entry.last_evaluation, 0);  // the start trigger left the runtime fields alone
    EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, moment + kHour), kScheduleStart);
  }
}

TEST(ScheduleEvaluatorTest, ARunningTaskIsStoppedAtItsDurationLimitAndSuspendedInItsWindow) {
  auto s = DailyAtNine();
  s.EnableDurationLimit = true;
  // The limit is given in minutes: 30 * 60 = 1800 s after the start. At 1799 s the run goes on, at
  // 1800 s it is stopped.
  s.DurationLimit = 30;
  const std::int64_t started = Local(2026, 1, 7, 9, 0, 0);
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(s);
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerTime, started + 1799), kScheduleKeepOn);
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerTime, started + 1800), kScheduleStop);
  // The same second with another trigger keeps the run going, so the limit takes effect by the
  // time trigger.
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerApplicationStart, started + 1800),
            kScheduleKeepOn);

  s.EnableDurationLimit = false;
  s.EnableSuspend = true;
  // The window starts later than it ends, so it wraps midnight: 22 * 3600 = 79200 and 6 * 3600 =
  // 21600. 23:30 is 84600, past the start and inside; 12:00 is 43200, between the end and the
  // start and so outside.
  s.SuspendFrom = 79200;  // 22:00 to 06:00
  s.SuspendTill = 21600;
  entry = Entry(s);
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerTime, Local(2026, 1, 7, 23, 30, 0)),
            kScheduleSuspend);
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerTime, Local(2026, 1, 7, 12, 0, 0)),
            kScheduleKeepOn);
  // Outside the window the answer depends on the state: an active task is left alone and a
  // suspended one is resumed. Inside, at 05:00, the suspended task just stays as it is.
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerSuspended, kTriggerTime, Local(2026, 1, 7, 12, 0, 0)),
            kScheduleResume);
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerSuspended, kTriggerTime, Local(2026, 1, 8, 5, 0, 0)),
            kScheduleKeepOn);
  // A window of no length suspends nothing.
  entry.schedule.SuspendTill = entry.schedule.SuspendFrom;
  // The clock stands exactly at 22:00, the one second that an inclusive window with equal ends
  // would contain, and still nothing is suspended.
  EXPECT_EQ(evaluator.Decide(entry, started, kSchedulerActive, kTriggerTime, Local(2026, 1, 7, 22, 0, 0)),
            kScheduleKeepOn);
  // State 2 is unknown. Decide answers not defined, where SchedulerStateToString throws for the
  // same code.
  EXPECT_EQ(evaluator.Decide(entry, started, 2, kTriggerTime, Local(2026, 1, 7, 22, 0, 0)), kScheduleNotDefined);
}

// An event trigger that does not fit the frequency gives keep on, but the time trigger gives not
// defined for a frequency that has no clock moment. An activation time still ahead turns a fitting
// trigger into keep on.
TEST(ScheduleEvaluatorTest, StartAndUpdateTriggersStartTheirFrequenciesInsideTheActivationWindow) {
  const std::int64_t now = Local(2026, 1, 7, 12, 0, 0);
  struct Case {
    Frequency frequency;
    std::int32_t trigger;
    std::int64_t activate;
    std::int32_t expected;
  } cases[] = {
      {Frequency::AtApplicationStart, kTriggerApplicationStart, now - kDay, kScheduleStart},
      {Frequency::AtApplicationStart, kTriggerApplicationStart, now + kDay, kScheduleKeepOn},
      {Frequency::AtApplicationStart, kTriggerTime, now - kDay, kScheduleNotDefined},
      {Frequency::AfterUpdate, kTriggerApplicationStart, now - kDay, kScheduleKeepOn},
      {Frequency::AfterUpdate, kTriggerAfterUpdate, now - kDay, kScheduleStart},
      {Frequency::AfterUpdate, kTriggerTime, now - kDay, kScheduleNotDefined},
      {Frequency::Daily, kTriggerAfterUpdate, now - kDay, kScheduleKeepOn},
  };
  for (const auto& c : cases) {
    auto s = DailyAtNine();
    s.Frequency = c.frequency;
    s.ActivateTime = c.activate;
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(s);
    EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, c.trigger, now), c.expected)
        << static_cast<int>(c.frequency) << " " << c.trigger;
  }
  // Past the deactivation moment nothing starts.
  auto s = DailyAtNine();
  s.Frequency = Frequency::AtApplicationStart;
  s.EnableDeactivate = true;
  // The end is exclusive: at the deactivation moment itself the schedule is already over.
  s.DeactivateTime = now;
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(s);
  EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerApplicationStart, now), kScheduleKeepOn);
}

TEST(ScheduleEvaluatorTest, RandomStartsFallWithinTheirPeriodAndChangeAfterEachStart) {
  // Seeded 5489: the first two draws 53393 and 8878 give offsets 593 and 478.
  ScheduleEvaluator evaluator(5489);
  auto s = DailyAtNine();
  s.EnableRandomizationPeriod = true;
  // The offset is the draw modulo the period: 53393 = 88 * 600 + 593 and 8878 = 14 * 600 + 478.
  // The room after 09:00 is 86400 - 32400 - 60 = 53940 s, so neither is cut.
  s.RandomizationPeriod = 600;
  auto entry = Entry(s);
  const std::int64_t nine = Local(2026, 1, 7, 9, 0, 0);
  EXPECT_EQ(StartsBetween(evaluator, entry, nine - 5, nine + 700), std::vector<std::int64_t>{nine + 593});
  // The start of the day before used up the first offset, and a new one has been drawn for this
  // day. The range covers the whole period, so an extra start at any other offset would show.
  EXPECT_EQ(StartsBetween(evaluator, entry, nine + kDay - 5, nine + kDay + 700, nine + 593),
            std::vector<std::int64_t>{nine + kDay + 478});

  // A period of 0 starts at the moment itself.
  entry = Entry(s);
  // The period is changed in the entry because Entry has already taken its schedule from s.
  entry.schedule.RandomizationPeriod = 0;
  EXPECT_EQ(StartsBetween(evaluator, entry, nine - 5, nine + 700), std::vector<std::int64_t>{nine});
}

// An offset may not carry a start into the last minute before its slot ends. For an hourly
// schedule the slot is the unit count times 3600 and the part of StartTime within its hour is
// taken off: 5400 % 3600 = 1800, so 7200 - 1800 - 60 = 5340. A one-time schedule has no slot and
// keeps its offset.
TEST(ScheduleEvaluatorTest, RandomOffsetsStayInsideTheirSlotLessAMinute) {
  struct Case {
    Frequency frequency;
    std::uint16_t units;
    std::uint32_t start;
    std::uint16_t offset, kept;
  } cases[] = {
      {Frequency::Hourly, 1, 1800, 3000, 1740},  // 3600 - 1800 - 60
      {Frequency::Hourly, 2, 5400, 9000, 5340},  // 7200 - 1800 - 60
      {Frequency::Daily, 1, 86000, 500, 340},    // 86400 - 86000 - 60
      {Frequency::Weekly, 1, 86000, 500, 340},
      {Frequency::Daily, 1, 86390, 500, 500},  // no room at all: left alone
      {Frequency::Once, 0, 86000, 500, 500},
      {Frequency::Daily, 1, 0, 600, 600},
  };
  for (const auto& c : cases) {
    auto s = DailyAtNine();
    s.Frequency = c.frequency;
    s.UnitCount = c.units;
    s.StartTime = c.start;
    auto entry = Entry(s);
    entry.random_offset = c.offset;
    // The entry is changed in place, so no evaluator or draw is needed here.
    ClampRandomOffset(entry);
    EXPECT_EQ(entry.random_offset, c.kept) << static_cast<int>(c.frequency) << " " << c.start;
  }
}

// With from above till, a time is inside when it is at or after from, or at or before till;
// otherwise both ends must hold. 06:00 is 21600 and equals till, so it is inside, while 06:01 is
// 21660 and outside.
TEST(DailyWindowTest, WindowsAreInclusiveAndMayWrapMidnight) {
  struct Case {
    int hour, minute;
    std::int64_t from, till;
    bool inside;
  } cases[] = {
      {23, 30, 79200, 21600, true}, {5, 0, 79200, 21600, true},  {12, 0, 79200, 21600, false},
      {22, 0, 79200, 21600, true},  {6, 0, 79200, 21600, true},  {6, 1, 79200, 21600, false},
      {12, 0, 36000, 50400, true},  {9, 59, 36000, 50400, false}, {14, 0, 36000, 50400, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsInDailyWindow(Local(2026, 1, 7, c.hour, c.minute, 0), c.from, c.till), c.inside)
        << c.hour << ":" << c.minute << " in [" << c.from << ", " << c.till << "]";
}

// The result is the first step not before the asked moment, and 0 means there is none. With 3-hour
// steps, 4 hours after base is rounded up to two steps, 6 hours; with 2-hour steps it lies on a
// step and is returned itself. The day bits count from Sunday as bit 0, so 0x0A is Monday and
// Wednesday.
TEST(NextOccurrenceTest, GivesTheFirstMomentAtOrAfterByDivision) {
  const std::int64_t base = Local(2026, 1, 5, 9, 0, 0);  // a Monday
  struct Case {
    const char* name;
    Frequency frequency;
    std::uint16_t units;
    std::uint8_t days;
    std::int64_t at, expected;
  } cases[] = {
      {"hourly before base", Frequency::Hourly, 1, 0, base - 10, base},
      {"every 3 hours", Frequency::Hourly, 3, 0, base + 4 * kHour, base + 6 * kHour},
      {"hourly on a step", Frequency::Hourly, 2, 0, base + 4 * kHour, base + 4 * kHour},
      // Fifty years later in one division.
      {"hourly far away", Frequency::Hourly, 1, 0, base + 438000 * kHour + 1, base + 438001 * kHour},
      {"hourly of 0 units", Frequency::Hourly, 0, 0, base + 1, 0},
      {"every 2 days", Frequency::Daily, 2, 0, base + kDay, base + 2 * kDay},
      {"daily of 0 units", Frequency::Daily, 0, 0, base + 1, 0},
      {"weekly mon and wed", Frequency::Weekly, 1, 0x0A, base + kHour, base + 2 * kDay},
      {"weekly on monday", Frequency::Weekly, 1, 0x02, base + kHour, base + 7 * kDay},
      {"every other week", Frequency::Weekly, 2, 0x02, base + kHour, base + 14 * kDay},
      {"weekly without days", Frequency::Weekly, 1, 0, base + kHour, 0},
      {"weekly of 0 units", Frequency::Weekly, 0, 0x02, base + kHour, 0},
      {"once ahead", Frequency::Once, 0, 0, base - 1, base},
      {"once passed", Frequency::Once, 0, 0, base + 1, 0},
      {"at start ahead", Frequency::AtApplicationStart, 0, 0, base, base},
      {"after update", Frequency::AfterUpdate, 1, 0, base - 1, 0},
  };
  for (const auto& c : cases) {
    auto s = DailyAtNine();
    s.Frequency = c.frequency;
    s.UnitCount = c.units;
    s.DaysOfWeek = c.days;
    EXPECT_EQ(NextOccurrence(Entry(s), c.at), c.expected) << c.name;
  }
  auto s = DailyAtNine();
  s.EnableDeactivate = true;
  // The end lies 10 s after the second daily moment, so that moment still counts, while the third,
  // base + 2 days, is past the end.
  s.DeactivateTime = base + kDay + 10;
  EXPECT_EQ(NextOccurrence(Entry(s), base + 1), base + kDay);
  EXPECT_EQ(NextOccurrence(Entry(s), base + kDay + 1), 0);  // the next one is past the end
  // Here the asked moment itself already lies after the end.
  EXPECT_EQ(NextOccurrence(Entry(s), base + kDay + 11), 0);
}

// Counting whole days of 86400 s from a winter start gives 14:00 UTC, which is 10:00 local on
// March 8; from a summer start it gives 13:00 UTC, 08:00 local on November 1. The correction must
// bring both back to 09:00.
TEST(DaylightSavingTest, ADailyStartKeepsItsLocalTimeOnTheChangeDays) {
  struct Case {
    const char* name;
    std::int64_t activate;  // local midnight of the first day
    int year, month, day;   // the change day
  } cases[] = {
      {"spring forward", Local(2026, 1, 5, 0, 0, 0), 2026, 3, 8},
      {"fall back", Local(2026, 7, 6, 0, 0, 0), 2026, 11, 1},
      {"the day after spring forward", Local(2026, 1, 5, 0, 0, 0), 2026, 3, 9},
      {"a summer day of a winter schedule", Local(2026, 1, 5, 0, 0, 0), 2026, 6, 10},
      {"the day after fall back", Local(2026, 7, 6, 0, 0, 0), 2026, 11, 2},
  };
  for (const auto& c : cases) {
    auto s = DailyAtNine();
    s.ActivateTime = c.activate;
    ScheduleEvaluator evaluator(1);
    auto entry = Entry(s);
    const std::int64_t nine = Local(c.year, c.month, c.day, 9, 0, 0);
    // Two hours on either side take in the wrong moments an hour early or late, so a doubled or
    // shifted start would appear in the list.
    EXPECT_EQ(StartsBetween(evaluator, entry, nine - 2 * kHour, nine + 2 * kHour),
              std::vector<std::int64_t>{nine})
        << c.name;
  }
  // The hour the corrections move by.
  const std::int64_t spring = Utc(2026, 3, 8, 14, 0, 0);  // 10:00 EDT, 09:00 EST
  // The arguments after the reference moment are strict and reference-day. The result is 13:00
  // UTC, which is 09:00 by the new daylight time.
  EXPECT_EQ(AdjustForDaylightSaving(spring, Local(2026, 1, 5, 9, 0, 0), false, false), spring - kHour);
  const std::int64_t fall = Utc(2026, 11, 1, 13, 0, 0);  // 08:00 EST, 09:00 EDT
  EXPECT_EQ(AdjustForDaylightSaving(fall, Local(2026, 7, 6, 9, 0, 0), false, false), fall + kHour);
  // An ordinary day is left alone unless strict with another flag.
  const std::int64_t summer = Local(2026, 6, 10, 9, 0, 0);
  EXPECT_EQ(AdjustForDaylightSaving(summer, Local(2026, 1, 5, 9, 0, 0), false, false), summer);
  // Strict compares the daylight flags of the two moments: winter against summer moves by an hour.
  // With the June reference below the flags agree and nothing moves.
  EXPECT_EQ(AdjustForDaylightSaving(summer, Local(2026, 1, 5, 9, 0, 0), true, false), summer - kHour);
  EXPECT_EQ(AdjustForDaylightSaving(summer, Local(2026, 6, 1, 9, 0, 0), true, false), summer);
  // 0 stands for no occurrence and must pass unchanged; moving it by an hour would make it look
  // like a real moment.
  EXPECT_EQ(AdjustForDaylightSaving(0, summer, true, true), 0);
  // The reference day's own change counts with reference-day.
  EXPECT_EQ(AdjustForDaylightSaving(summer, Local(2026, 3, 8, 9, 0, 0), false, true), summer - kHour);
}

TEST(ScheduleEvaluatorTest, WeeklyDaysStartOnTheirDaysOfTheirWeeks) {
  auto s = DailyAtNine();  // from Monday 2026-01-05
  s.Frequency = Frequency::Weekly;
  s.DaysOfWeek = 0x0A;  // Monday and Wednesday
  s.UnitCount = 2;
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(s);
  std::vector<std::int64_t> starts;
  // Three weeks are looked at, from January 5 to 25. With a unit count of 2 the middle week, from
  // the 12th, must give nothing, though it has a Monday and a Wednesday too.
  for (int day = 0; day < 21; ++day) {
    const std::int64_t nine = Local(2026, 1, 5, 9, 0, 0) + day * kDay;
    for (auto at : StartsBetween(evaluator, entry, nine - 3, nine + 3)) starts.push_back(at);
  }
  EXPECT_EQ(starts, (std::vector<std::int64_t>{Local(2026, 1, 5, 9, 0, 0), Local(2026, 1, 7, 9, 0, 0),
                                                Local(2026, 1, 19, 9, 0, 0), Local(2026, 1, 21, 9, 0, 0)}));
}

TEST(ScheduleEvaluatorTest, AWeeklyRunMissedOverARestartIsMadeUp) {
  auto s = DailyAtNine();
  s.Frequency = Frequency::Weekly;
  s.DaysOfWeek = 0x02;  // Mondays
  s.RunMissedTasks = true;
  ScheduleEvaluator evaluator(1);
  auto entry = Entry(s);
  // The run of the 12th began 5 s after its moment. On the 20th the latest due moment is the 19th,
  // later than this start, so a run was missed; on the 13th it is still the 12th at 09:00:00, so
  // none was.
  const std::int64_t last = Local(2026, 1, 12, 9, 0, 5);
  // Tuesday after the Monday of the 19th, whose run was missed.
  EXPECT_EQ(evaluator.Decide(entry, last, kSchedulerReady, kTriggerTime, Local(2026, 1, 20, 10, 0, 0)),
            kScheduleStart);
  // A fresh entry is needed, since the first call has left its evaluation and decision in the old
  // one.
  entry = Entry(s);
  EXPECT_EQ(evaluator.Decide(entry, last, kSchedulerReady, kTriggerTime, Local(2026, 1, 13, 10, 0, 0)),
            kScheduleKeepOn);
}

TEST(ScheduleEvaluatorTest, DisabledAndZeroUnitSchedulesDecideNothing) {
  ScheduleEvaluator evaluator(1);
  auto s = DailyAtNine();
  s.UnitCount = 0;
  auto entry = Entry(s);
  // The moment itself is passed, yet with 0 units there is no step to compute and the answer is
  // not defined instead of a division by zero.
  EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, Local(2026, 1, 7, 9, 0, 0)),
            kScheduleNotDefined);
  s = DailyAtNine();
  s.Enable = false;
  entry = Entry(s);
  // A disabled schedule decides nothing for a running task either, and the entry is left
  // untouched: last_evaluation stays 0.
  EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerActive, kTriggerTime, Local(2026, 1, 7, 9, 0, 0)),
            kScheduleNotDefined);
  EXPECT_EQ(entry.last_evaluation, 0);
  // Before the activation day: keep waiting.
  entry = Entry(DailyAtNine());
  // An enabled schedule that is not yet active answers keep on, unlike a disabled one.
  EXPECT_EQ(evaluator.Decide(entry, -1, kSchedulerReady, kTriggerTime, Local(2026, 1, 4, 9, 0, 0)),
            kScheduleKeepOn);
}

}  // namespace
}  // namespace VELTA::BL::detail
