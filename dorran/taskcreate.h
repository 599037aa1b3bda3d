// The builders of the central server's tasks: each turns a task action's
// settings object into the main service's task to create or update, with
// its schedule and run-as records ("schedule" and "runAs" turned into
// TaskSchedule and TaskRunAsInfo), and logs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dorran/task_actions.h"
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

// The content of one file of a task, by its file id; bound by the caller to
// the files downloaded for that task. Its exceptions pass to the parser.
using FileFetcher = std::function<std::vector<std::uint8_t>(const std::wstring& file_id)>;

using VELTA::Agents::TaskActions::CreateTask;
using VELTA::Agents::TaskActions::UpdateTask;

// One create and one update builder per server task type. Each returns a
// complete record or throws: the settings parser's, the schedule and run-as
// parsers' and the JSON library's exceptions pass on. Create builders need
// "schedule"; a "startNow" in it means no schedule record.
CreateTask BuildGetFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildGetQuarantineFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildTerminateProcessTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildScanIocTask(std::wstring ptid, const web::json::value& settings,
                            const FileFetcher& fetch);
CreateTask BuildScanIocV2Task(std::wstring ptid, const web::json::value& settings,
                              const FileFetcher& fetch);
CreateTask BuildScanYaraTask(std::wstring ptid, const web::json::value& settings,
                             const FileFetcher& fetch);
CreateTask BuildQuarantineFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildDeleteFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildRestoreQuarantineFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildDeleteQuarantineFileTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildRunProcessTask(std::wstring ptid, const web::json::value& settings);
CreateTask BuildGetForensicTask(std::wstring ptid, const web::json::value& settings);
// "startNow" is required here.
CreateTask BuildServiceControlTask(std::wstring ptid, const web::json::value& settings);

// Update builders never read "startNow"; the rows that take no schedule do
// not touch "schedule" at all.
UpdateTask BuildGetFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildGetQuarantineFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildTerminateProcessUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildScanIocUpdate(std::wstring ptid, const web::json::value& settings,
                              const FileFetcher& fetch);
UpdateTask BuildScanIocV2Update(std::wstring ptid, const web::json::value& settings,
                                const FileFetcher& fetch);
UpdateTask BuildScanYaraUpdate(std::wstring ptid, const web::json::value& settings,
                               const FileFetcher& fetch);
UpdateTask BuildQuarantineFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildDeleteFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildRestoreQuarantineFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildDeleteQuarantineFileUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildRunProcessUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildGetForensicUpdate(std::wstring ptid, const web::json::value& settings);
UpdateTask BuildServiceControlUpdate(std::wstring ptid, const web::json::value& settings);

// The type word, "@at=" and the current time in seconds since 1970.
std::wstring MakeTaskName(const std::string& type_word);

// Texts of the builders' log lines; none of them fails.
// The text, or "<none>" when it is empty.
std::string TextOrNone(const std::wstring& text);
// Lower-case hexadecimal without separators, or "<none>" when empty.
std::string DigestOrNone(const std::vector<std::uint8_t>& digest);
// Each text followed by ";", or "<none>" for an empty list.
std::string JoinStrings(const std::vector<std::wstring>& texts);
// The same for a JSON array of strings; an element that is no string shows
// as "<invalid>;", a value that is no array as "<invalid>".
std::string JoinJsonStrings(const web::json::value& array);
// "<" fileType "," fileId ">;" for each record of an "iocFiles" array,
// "<none>" for an empty one; a record without the two texts shows as
// "<invalid>;", a value that is no array as "<invalid>".
std::string JoinIocFiles(const web::json::value& array);

}  // namespace taskcreate

// The names the gate agent's callers use for the update builders.
namespace tasksettings {
using taskcreate::BuildDeleteFileUpdate;
using taskcreate::BuildDeleteQuarantineFileUpdate;
using taskcreate::BuildGetFileUpdate;
using taskcreate::BuildGetForensicUpdate;
using taskcreate::BuildGetQuarantineFileUpdate;
using taskcreate::BuildQuarantineFileUpdate;
using taskcreate::BuildRestoreQuarantineFileUpdate;
using taskcreate::BuildRunProcessUpdate;
using taskcreate::BuildScanIocUpdate;
using taskcreate::BuildScanIocV2Update;
using taskcreate::BuildScanYaraUpdate;
using taskcreate::BuildServiceControlUpdate;
using taskcreate::BuildTerminateProcessUpdate;
}  // namespace tasksettings
