// The schedule and run-as records of a central-server task: the "schedule"
// and "runAs" objects of its settings turned into the main service's
// TaskSchedule and TaskRunAsInfo.
#pragma once

#include <cstdint>
#include <string>

#include "settings/tasks/task_info.h"

namespace web::json {
class value;
}  // namespace web::json

namespace taskcreate {

// Throws web::json::json_exception for a missing "startTime" or a key of the
// wrong type, and VELTA::ProductError (5/6 "wrong day index") for a day
// outside 1 to 7.
VELTA::Settings::TaskSchedule ParseSchedule(const web::json::value& schedule);

// The password as its UTF-16LE bytes, no terminator. Nothing is logged.
// Throws web::json::json_exception for a missing or non-text "userName" or
// "password".
VELTA::Settings::TaskRunAsInfo ParseRunAs(const web::json::value& run_as);

// Server day index (1 Monday ... 7 Sunday) to its DaysOfWeek bit (1 Sunday ...
// 64 Saturday).
std::uint8_t DayIndexToBit(std::int32_t index);

// The English name of one DaysOfWeek bit, for the log.
std::string DayOfWeekName(std::uint8_t bit);

}  // namespace taskcreate
