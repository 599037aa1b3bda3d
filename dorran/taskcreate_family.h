// The steps every builder of the central server's tasks shares, for the
// builders' source files only (it brings in cpprestsdk's JSON). A row names
// its type word, settings record and parser, whether it reads the schedule
// and the run-as account, and the fields of its log line.
#pragma once

#include <memory>
#include <string>

#include "dorran/dorran_log.h"
#include "dorran/json_reading.h"
#include "dorran/taskcreate.h"
#include "settings/tasks/task_settings_holder.h"

namespace taskcreate::family {

using namespace VELTA::Settings;
using web::json::value;

inline std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}
inline std::string Bool(bool flag) {
  return flag ? "true" : "false";
}

// A member the parser required, read again for the log without failing.
inline std::string Listed(const value& settings, const char* key,
                          std::string (*join)(const value& array)) {
  return settings.is_object() && settings.has_field(key) ? join(settings.at(key)) : "<invalid>";
}

template <class Row>
constexpr bool StartNowRequired() {
  if constexpr (requires { Row::kStartNowRequired; })
    return Row::kStartNowRequired;
  else
    return false;
}

template <class Row>
std::shared_ptr<TaskSettingsHolder<typename Row::Record>> ParseHolder(const value& settings,
                                                                      const FileFetcher* fetch) {
  auto holder = std::make_shared<TaskSettingsHolder<typename Row::Record>>();
  holder->GetSettings() = Row::Parse(settings, fetch);
  return holder;
}

// The "schedule" object; a member of another type throws like a missing one.
inline const value& ScheduleObject(const value& settings) {
  const value& schedule = settings.at("schedule");
  schedule.as_object();
  return schedule;
}

template <class Row>
void TakeRunAs(const value& settings, std::shared_ptr<TaskRunAsInfo>& run_as) {
  if (Row::kRunAs && settings.has_field("runAs"))
    run_as = std::make_shared<TaskRunAsInfo>(ParseRunAs(settings.at("runAs")));
}

template <class Row>
CreateTask Create(std::wstring ptid, const value& settings, const FileFetcher* fetch) {
  CreateTask task;
  task.ptid = std::move(ptid);
  auto holder = ParseHolder<Row>(settings, fetch);
  task.name = MakeTaskName(Row::kWord);
  task.settings = holder;
  const value& schedule = ScheduleObject(settings);
  const bool start_now_given = schedule.has_field("startNow");
  if (start_now_given || StartNowRequired<Row>()) task.startNow = schedule.at("startNow").as_bool();
  // A "startNow", true or false, means the task has no schedule of its own.
  if (Row::kSchedule && !start_now_given)
    task.schedule = std::make_shared<TaskSchedule>(ParseSchedule(schedule));
  TakeRunAs<Row>(settings, task.runAs);
  if (VELTA::dorran::LogEnabled(500)) {
    std::string line = "Task: " + Narrow(task.name) + ", ptid = " + Narrow(task.ptid);
    Row::Fields(line, holder->GetSettings(), settings, true);
    line += ", start now = " + Bool(task.startNow);
    VELTA::dorran::Log(500, line);
  }
  return task;
}

template <class Row>
UpdateTask Update(std::wstring ptid, const value& settings, const FileFetcher* fetch) {
  UpdateTask task;
  task.ptid = std::move(ptid);
  auto holder = ParseHolder<Row>(settings, fetch);
  task.settings = holder;
  if constexpr (Row::kSchedule) {
    const value& schedule = ScheduleObject(settings);
    if (!schedule.has_field("startNow"))
      task.schedule = std::make_shared<TaskSchedule>(ParseSchedule(schedule));
  }
  TakeRunAs<Row>(settings, task.runAs);
  if (VELTA::dorran::LogEnabled(500)) {
    std::string line = "Task: ptid = " + Narrow(task.ptid);
    Row::Fields(line, holder->GetSettings(), settings, false);
    VELTA::dorran::Log(500, line);
  }
  return task;
}

}  // namespace taskcreate::family
