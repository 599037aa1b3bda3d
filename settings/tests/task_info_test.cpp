/*
 * Writes the records that describe a task (schedule, run-as account, runtime, history and
 * persistent data) to containers and reads them back through a binary image or XML. Many checks
 * fetch single elements by number and name, so a changed key or default is caught even where a
 * round trip would still succeed. The secret protector and the clock are process-wide, and tests
 * that set them put null back so that later tests are not affected.
 */
#include "settings/tasks/task_info.h"

#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/time.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

namespace ser = cctool::Serialization;
using testing::Filled;
using testing::ReadFrom;
using testing::RecordsEqual;
using testing::ThroughImage;
using testing::ThroughXml;
using testing::Written;

// V is named by the caller and has to fit the stored type of the element; T is deduced. Because v
// starts at zero, an expected -1 can only come from the container.
template <class V, class T>
V Stored(const T& value, const Tag& tag) {
  V v{};
  Written(value)->Get(tag, v);
  return v;
}

TEST(TaskInfoRecords, DefaultScheduleWritesTheDocumentedValues) {
  auto c = Written(TaskSchedule());
  // Each variable starts at a value other than the expected one, for example enable at true and
  // start at 1, so a Get that left its target alone would be noticed.
  bool enable = true;
  std::int32_t frequency = -1;
  std::uint16_t unit_count = 0, randomization = 0;
  std::uint8_t days = 0;
  std::uint32_t duration = 0, start = 1;
  c->Get({1, L"Enable"}, enable);
  c->Get({5, L"Frequency"}, frequency);
  c->Get({6, L"UnitCount"}, unit_count);
  c->Get({7, L"DaysOfWeek"}, days);
  c->Get({8, L"StartTime"}, start);
  c->Get({10, L"DurationLimit"}, duration);
  c->Get({16, L"RandomizationPeriod"}, randomization);
  EXPECT_FALSE(enable);
  EXPECT_EQ(frequency, 0);
  EXPECT_EQ(unit_count, 1);
  EXPECT_EQ(days, 2);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(duration, 60u);
  EXPECT_EQ(randomization, 60);
  EXPECT_TRUE(RecordsEqual(ThroughImage(TaskSchedule()), TaskSchedule()));
}

TEST(TaskInfoRecords, TimesWithoutAMomentAreMinusOne) {
  EXPECT_EQ(Stored<std::int64_t>(TaskRuntimeInfo(), {6, L"StartTime"}), -1);
  EXPECT_EQ(Stored<std::int64_t>(TaskRuntimeInfo(), {7, L"EstimatedFinishTime"}), -1);
  for (std::uint32_t id : {4u, 5u, 6u}) {
    static const wchar_t* names[] = {L"LastStartTime", L"LastFinishTime", L"LastCompletedTime"};
    // The keys are numbered from 4 and the array from 0, so id 5 picks names[1], LastFinishTime.
    // Number and name must stay paired.
    EXPECT_EQ(Stored<std::int64_t>(TaskHistoricalInfo(), {id, names[id - 4]}), -1) << id;
  }
  // Unlike the times, the state defaults to 0.
  EXPECT_EQ(Stored<std::int32_t>(TaskHistoricalInfo(), {3, L"LastFinalState"}), 0);
}

TEST(TaskInfoRecords, WeeklyScheduleRoundTripsWithoutRangeChecks) {
  TaskSchedule s;
  s.Enable = true;
  s.Frequency = TaskScheduleFrequency::Weekly;
  // 0x41 sets bits 0 and 6, two separate days.
  s.DaysOfWeek = 0x41;
  s.UnitCount = 2;
  // Seconds of the day: 82800 is 23:00 and 3600 is 01:00. From may exceed till, so code using the
  // window can't assume that they are in order.
  s.SuspendFrom = 82800;
  s.SuspendTill = 3600;  // the window passes midnight
  EXPECT_TRUE(RecordsEqual(ThroughImage(s), s));
  EXPECT_TRUE(RecordsEqual(ThroughXml(s), s));
  s.Frequency = static_cast<TaskScheduleFrequency>(77);
  // All eight bits, one more than a week has days. Reading keeps such values as they are; judging
  // them is left to the code that uses the schedule.
  s.DaysOfWeek = 0xFF;
  EXPECT_TRUE(RecordsEqual(ThroughImage(s), s));
}

// A periodic schedule of zero units is a valid record: it is read (the task
// stays listed, also where the schedule is nested in the task's information)
// and never runs; weekly runs need a day as well.
TEST(TaskInfoRecords, ZeroUnitSchedulesAreReadButNeverRun) {
  struct Case {
    TaskScheduleFrequency frequency;
    std::uint16_t units;
    std::uint8_t days;
    bool runs;
  };
  // The last four rows have zero units and still expect true: ScheduleCanRun looks at units only
  // for hourly, daily and weekly schedules, and at days only for weekly ones. True for
  // NotScheduled therefore doesn't promise that a run will come.
  const Case cases[] = {
      {TaskScheduleFrequency::Hourly, 0, 2, false},
      {TaskScheduleFrequency::Daily, 0, 2, false},
      {TaskScheduleFrequency::Weekly, 0, 2, false},
      {TaskScheduleFrequency::Weekly, 1, 0, false},
      {TaskScheduleFrequency::Hourly, 3, 2, true},
      {TaskScheduleFrequency::Daily, 1, 2, true},
      {TaskScheduleFrequency::Weekly, 2, 0x41, true},
      {TaskScheduleFrequency::NotScheduled, 0, 2, true},
      {TaskScheduleFrequency::AtApplicationStart, 0, 2, true},
      {TaskScheduleFrequency::AfterUpdate, 0, 2, true},
      {TaskScheduleFrequency::Once, 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.frequency));
    TaskSchedule schedule;
    schedule.Frequency = c.frequency;
    schedule.UnitCount = c.units;
    schedule.DaysOfWeek = c.days;
    schedule.StartTime = 42;
    TaskSchedule target;
    // Reading must not throw even for schedules that can't run; only ScheduleCanRun tells them
    // apart.
    ASSERT_NO_THROW(Deserialize(target, *Written(schedule)));
    EXPECT_TRUE(RecordsEqual(target, schedule));
    EXPECT_EQ(ScheduleCanRun(target), c.runs);
    // The same schedule inside a TaskInfo: an error in the nested record would fail the whole read
    // and lose the task.
    TaskInfo info;
    info.ActualSchedule = schedule;
    TaskInfo info_target;
    ASSERT_NO_THROW(Deserialize(info_target, *Written(info)));
    EXPECT_EQ(info_target.ActualSchedule.UnitCount, c.units);
  }
}

// Reverses and tags the bytes, so a test sees what reached the container.
class TaggingProtector : public TaskSecretProtector {
 public:
  // Counts both directions. It is mutable because the two interface methods are const.
  mutable int calls = 0;
  // The bytes p, w, 1 become 1, w, p, 0xA5. The tag is added after reversing, so it is always the
  // last byte.
  ByteVector Protect(const ByteVector& clear) const override {
    ++calls;
    ByteVector out(clear.rbegin(), clear.rend());
    out.push_back(0xA5);
    return out;
  }
  ByteVector Unprotect(const ByteVector& stored) const override {
    ++calls;
    // The empty test has to come first, since back() on an empty vector is undefined. An empty
    // value is refused, so a caller that passed one in would get an exception.
    if (stored.empty() || stored.back() != 0xA5) throw std::runtime_error("not protected");
    // Starting one past rbegin drops the tag, and walking backwards restores the order.
    return ByteVector(stored.rbegin() + 1, stored.rend());
  }
};

class RunAsPassword : public ::testing::Test {
 protected:
  // Runs after failed tests too, so no protector leaks into the next test.
  void TearDown() override { SetTaskSecretProtector(nullptr); }
};

TEST_F(RunAsPassword, IsStoredThroughTheProtectorAndReadBackClear) {
  auto protector = std::make_shared<TaggingProtector>();
  SetTaskSecretProtector(protector);
  TaskRunAsInfo info;
  info.Enable = true;
  info.ImpersonationLogin = L"DOMAIN\\operator";
  info.ImpersonationPassword = {'p', 'w', '1'};
  auto c = Written(info);
  ByteVector stored;
  c->Get({3, L"ImpersonationPassword"}, stored);
  // Reads the raw element, which shows that the clear bytes never reached the container. The
  // comparison after Deserialize then shows that the reader undid the protection.
  EXPECT_EQ(stored, (ByteVector{'1', 'w', 'p', 0xA5}));
  TaskRunAsInfo back;
  Deserialize(back, *c);
  EXPECT_TRUE(RecordsEqual(back, info));
  EXPECT_TRUE(RecordsEqual(ThroughXml(info), info));
}

TEST_F(RunAsPassword, EmptyPasswordStaysEmptyWithoutTheProtector) {
  auto protector = std::make_shared<TaggingProtector>();
  SetTaskSecretProtector(protector);
  TaskRunAsInfo info;
  info.ImpersonationLogin = L"user";
  auto c = Written(info);
  // The buffer starts with a byte, as does the target password below, so emptiness proves that the
  // value was really overwritten.
  ByteVector stored{1};
  c->Get({3, L"ImpersonationPassword"}, stored);
  EXPECT_TRUE(stored.empty());
  TaskRunAsInfo back;
  back.ImpersonationPassword = {9};
  Deserialize(back, *c);
  EXPECT_TRUE(back.ImpersonationPassword.empty());
  // Zero calls covers writing and reading: both sides skip the protector for an empty password,
  // which Unprotect would refuse.
  EXPECT_EQ(protector->calls, 0);
}

TEST_F(RunAsPassword, WithoutABindingTheBytesPassUnchanged) {
  TaskRunAsInfo info;
  // With no protector set, the password is stored in the clear. The 0 and 0xFF bytes show that it
  // is handled as binary, not as text that ends at a zero.
  info.ImpersonationPassword = {0, 1, 2, 0xFF};
  EXPECT_EQ(Stored<ByteVector>(info, {3, L"ImpersonationPassword"}), info.ImpersonationPassword);
  EXPECT_TRUE(RecordsEqual(ThroughImage(info), info));
}

TEST(TaskInfoRecords, PersistentInfoTakesTheClockOnce) {
  auto clock = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
  platform::SetClock(clock);
  TaskPersistentInfo made(L"{id}", 0x1001, 3, L"Remove");
  EXPECT_EQ(made.CreationTime, 1700000000);
  EXPECT_TRUE(made.Alias.empty());
  EXPECT_EQ(TaskPersistentInfo().CreationTime, 1700000000);
  // A creation time given as the fifth argument wins over the clock; the default constructor and
  // the four-argument form read the clock.
  EXPECT_EQ(TaskPersistentInfo(L"{id}", 1, 2, L"n", 5).CreationTime, 5);
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this reset.
  platform::SetClock(nullptr);
}

TEST(TaskInfoRecords, InfoListsKeepOrderAndCopiesShareNothing) {
  TaskInfoList list = Filled<TaskInfoList>();
  // Filled supplies two items, and this default one makes three, so a record without content has
  // to survive as well.
  list.Items.push_back(std::make_shared<TaskInfo>());
  ASSERT_EQ(list.Items.size(), 3u);
  const TaskInfoList back = ThroughXml(list);
  EXPECT_TRUE(RecordsEqual(back, list));
  EXPECT_TRUE(RecordsEqual(ThroughImage(list), list));

  TaskInfoList copy = list;
  // Items are held by shared pointers, so a plain copy of the vector would point at the same
  // records and this change would show in list. Copying a list has to copy each record.
  copy.Items[0]->PersistentInfo.Name = L"changed";
  EXPECT_NE(list.Items[0]->PersistentInfo.Name, L"changed");

  TaskRuntimeInfoList runtime;
  runtime.Items.push_back(std::make_shared<TaskRuntimeInfo>(L"p", L"r1", 3, 2, 40, 10, 20));
  runtime.Items.push_back(std::make_shared<TaskRuntimeInfo>(L"p", L"r2", 9, 3, 100, 30, 40));
  EXPECT_TRUE(RecordsEqual(ThroughImage(runtime), runtime));

  auto empty = Written(TaskInfoList());
  // An empty list still writes its array, with size 0, rather than leaving the element out.
  EXPECT_EQ(empty->GetArray({1, L"Items"})->Size(), 0u);
}

TEST(TaskInfoRecords, EveryRecordRoundTripsInBothForms) {
  // Filled gives equal values on each call, so the second call can stand for the source of the
  // first.
  EXPECT_TRUE(RecordsEqual(ThroughXml(Filled<TaskRunAsInfo>()), Filled<TaskRunAsInfo>()));
  EXPECT_TRUE(RecordsEqual(ThroughXml(Filled<TaskSchedule>()), Filled<TaskSchedule>()));
  EXPECT_TRUE(RecordsEqual(ThroughXml(Filled<TaskPersistentInfo>()), Filled<TaskPersistentInfo>()));
  EXPECT_TRUE(
      RecordsEqual(ThroughImage(Filled<TaskHistoricalInfo>()), Filled<TaskHistoricalInfo>()));
  EXPECT_TRUE(RecordsEqual(ThroughXml(Filled<TaskInfo>()), Filled<TaskInfo>()));
}

TEST(TaskInfoRecords, OnlyMajorOneIsRead) {
  // Gives the source line at which the version error was raised, or 0 if the record was read.
  auto refuse = [](std::uint16_t major, std::uint16_t minor) -> int {
    auto c = Written(Filled<TaskHistoricalInfo>());
    WriteVersionInfo(*c, {major, minor});
    TaskHistoricalInfo h;
    try {
      Deserialize(h, *c);
    } catch (const ser::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.context()->file(), "tasks_ser.h");
      // The field still has its default, so the version is checked before the fields are read.
      EXPECT_EQ(h.LastStartTime, -1) << "nothing read";
      return e.context()->line();
    }
    EXPECT_TRUE(RecordsEqual(h, Filled<TaskHistoricalInfo>()));
    return 0;
  };
  const int above = refuse(2, 0);
  const int below = refuse(0, 3);
  EXPECT_NE(above, 0);
  EXPECT_NE(below, 0);
  // Two different lines mean that a major above 1 and one below 1 are refused at separate places,
  // and the error context tells them apart.
  EXPECT_NE(above, below);
  // A higher minor is accepted: 1.5 reads like the current version.
  EXPECT_EQ(refuse(1, 5), 0);

  // A nested record with a bad major fails the whole read.
  auto c = Written(TaskInfo());
  // Only the nested version is changed; the outer record stays valid, so the exception must come
  // from the inner read.
  WriteVersionInfo(*c->GetContainer({3, L"HistoricalInfo"}), {2, 0});
  TaskInfo info;
  EXPECT_THROW(Deserialize(info, *c), ser::IncompatibleVersionError);
}

}  // namespace
}  // namespace VELTA::Settings
