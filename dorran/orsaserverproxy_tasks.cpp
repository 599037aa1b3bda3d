// Task synchronisation: the agent's task list posted to the central server
// and the task actions of its reply, each converted and posted to the
// action queue in the fixed order create, delete, update, start, stop.
#include <cpprest/json.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "dorran/dorran_log.h"
#include "dorran/json_reading.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/systemmonitoragentproxy.h"
#include "dorran/taskcreate.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/http/proxied_client.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {

namespace {

using web::json::value;
namespace json = tasksettings::json;

constexpr std::uint32_t kUnsupportedTask = 50;
constexpr std::uint32_t kOtherFailure = 1287;
constexpr std::uint32_t kNotConfigured = 30;

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::uint64_t NowSeconds() {
  return static_cast<std::uint64_t>(
      platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime()));
}

// A signed 64-bit number: an integer as it is (a larger unsigned one by its
// low bits), a floating-point one truncated and held to the range.
std::int64_t Signed64(const value& object, const char* key) {
  const web::json::number& number = object.at(key).as_number();
  if (number.is_int64()) return number.to_int64();
  if (number.is_integral()) return static_cast<std::int64_t>(number.to_uint64());
  const double d = std::trunc(object.at(key).as_double());
  if (!(d == d)) return 0;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  return static_cast<std::int64_t>(d);
}

// What every create and update element holds.
struct TaskElement {
  std::wstring id;
  const value* settings = nullptr;
  std::int64_t version = 0;
  std::uint32_t type = 0;
};

TaskElement ReadTaskElement(const value& element) {
  TaskElement task;
  task.id = json::Text(element, "id");
  task.settings = &element.at("settings");
  task.version = Signed64(element, "settingsVersion");
  task.type = json::Unsigned<std::uint32_t>(*task.settings, "taskType");
  return task;
}

std::string Ids(const TaskElement& task) {
  return "id = " + Narrow(task.id) + ", type = " + std::to_string(task.type);
}

// ", version = <n>" when the settings carry their "version".
std::string VersionSuffix(const value& settings) {
  if (!settings.has_field("version")) return {};
  return ", version = " + std::to_string(json::Unsigned<std::uint64_t>(settings, "version"));
}

// The array of one action, or null when the reply has none of it; a member
// of another type is a malformed reply.
const value* ActionArray(const value& actions, const char* name) {
  if (!actions.has_field(name)) return nullptr;
  const value& array = actions.at(name);
  if (!array.is_array()) throw web::json::json_exception("task action is no array");
  return array.as_array().size() == 0 ? nullptr : &array;
}

// The scan a server task of type 4 is: chosen by the API version and, from
// v1.2 on, by the settings.
enum class ScanKind { kIocByFileIds, kYara, kIocByIocFiles };

// The converter of a scan task: the builder the API version and the settings
// choose, with the files fetched for this task. When a conversion fails
// after a file could not be had, the download's error is the failure: the
// rule lists skip what they cannot fetch, so the builder's own error would
// only say that nothing was left.
template <class Record, class Build>
Record ConvertScan(OrsaServerProxy& proxy, std::wstring id, const value& settings,
                   const Build& build) {
  auto fetch_failure = std::make_shared<std::exception_ptr>();
  const taskcreate::FileFetcher fetch = [&proxy, id, fetch_failure](const std::wstring& file) {
    try {
      return proxy.GetTaskFile(id, file);
    } catch (...) {
      if (!*fetch_failure) *fetch_failure = std::current_exception();
      throw;
    }
  };
  try {
    const ScanKind kind = proxy.api_version() != L"v1.2" ? ScanKind::kIocByFileIds
                          : settings.has_field("yara")   ? ScanKind::kYara
                                                         : ScanKind::kIocByIocFiles;
    return build(std::move(id), settings, fetch, kind);
  } catch (...) {
    if (*fetch_failure) std::rethrow_exception(*fetch_failure);
    throw;
  }
}

// Posts a built record with the server's settings version, and remembers
// that version; a record whose settings came out without one (a rule file
// was left out) keeps 0 and is remembered as 0, so that the next
// synchronisation asks for the settings again.
template <class Record>
void PostWithVersion(OrsaServerProxy& proxy, OrsaServerProxy::KnownSettingsVersions& known,
                     Record record, const TaskElement& task) {
  const bool accepted = record.settings->GetRevision() != 0;
  if (accepted)
    record.settings->SetRevision(task.version);
  else
    Log(300, "Task settings version discarded: id = " + Narrow(task.id));
  proxy.Raise(std::move(record));
  if (accepted) {
    known[task.id] = static_cast<std::uint64_t>(task.version);
  } else {
    Log(500, "Going to force settings update: id = " + Narrow(task.id));
    known[task.id] = 0;
  }
}

}  // namespace

std::uint32_t OrsaServerProxy::CreationFailureCode(std::uint32_t subcode) {
  switch (subcode) {
    case 5:
      return 5;  // ERROR_ACCESS_DENIED
    case 6:
      return 87;  // ERROR_INVALID_PARAMETER
    case 10:
      return 1168;  // ERROR_NOT_FOUND
    case 11:
      return 1115;  // ERROR_SHUTDOWN_IN_PROGRESS
    case 14:
      return 1223;  // ERROR_CANCELLED
    case 15:
      return 86;  // ERROR_INVALID_PASSWORD
    case 111:
      return 160;  // ERROR_BAD_ARGUMENTS
    default:
      return kOtherFailure;  // ERROR_INVALID_USER_BUFFER
  }
}

namespace {

// The builders of the server task types that take nothing but the task id
// and its settings, in the order of registration (type 4, the scan, goes
// between 3 and 5).
struct PlainConverters {
  std::uint32_t type;
  TaskActions::CreateTask (*create)(std::wstring, const value&);
  TaskActions::UpdateTask (*update)(std::wstring, const value&);
};
constexpr std::uint32_t kScanType = 4;
constexpr PlainConverters kPlainConverters[] = {
    {1, taskcreate::BuildGetFileTask, tasksettings::BuildGetFileUpdate},
    {9, taskcreate::BuildRunProcessTask, tasksettings::BuildRunProcessUpdate},
    {2, taskcreate::BuildGetQuarantineFileTask, tasksettings::BuildGetQuarantineFileUpdate},
    {3, taskcreate::BuildTerminateProcessTask, tasksettings::BuildTerminateProcessUpdate},
    {5, taskcreate::BuildQuarantineFileTask, tasksettings::BuildQuarantineFileUpdate},
    {6, taskcreate::BuildDeleteFileTask, tasksettings::BuildDeleteFileUpdate},
    {7, taskcreate::BuildRestoreQuarantineFileTask, tasksettings::BuildRestoreQuarantineFileUpdate},
    {8, taskcreate::BuildDeleteQuarantineFileTask, tasksettings::BuildDeleteQuarantineFileUpdate},
    {10, taskcreate::BuildGetForensicTask, tasksettings::BuildGetForensicUpdate},
    {11, taskcreate::BuildServiceControlTask, tasksettings::BuildServiceControlUpdate},
};

// The converters of one map: the plain rows with the scan's in its place.
template <class Converter, class Plain>
std::map<std::uint32_t, Converter> MakeConverters(Plain plain, Converter scan) {
  std::map<std::uint32_t, Converter> map;
  for (const PlainConverters& row : kPlainConverters) {
    if (row.type == kScanType + 1) map.emplace(kScanType, std::move(scan));
    map.emplace(row.type, [build = plain(row)](std::wstring id, const value& settings) {
      return build(std::move(id), settings);
    });
  }
  return map;
}

}  // namespace

std::map<std::uint32_t, OrsaServerProxy::CreateConverter> OrsaServerProxy::MakeCreateConverters() {
  using namespace taskcreate;
  return MakeConverters<CreateConverter>(
      [](const PlainConverters& row) { return row.create; },
      [this](std::wstring id, const value& settings) {
        return ConvertScan<CreateTask>(
            *this, std::move(id), settings,
            [](std::wstring ptid, const value& s, const FileFetcher& fetch, ScanKind kind) {
              if (kind == ScanKind::kIocByFileIds)
                return BuildScanIocTask(std::move(ptid), s, fetch);
              if (kind == ScanKind::kYara) return BuildScanYaraTask(std::move(ptid), s, fetch);
              return BuildScanIocV2Task(std::move(ptid), s, fetch);
            });
      });
}

std::map<std::uint32_t, OrsaServerProxy::UpdateConverter> OrsaServerProxy::MakeUpdateConverters() {
  using namespace tasksettings;
  using taskcreate::FileFetcher;
  return MakeConverters<UpdateConverter>(
      [](const PlainConverters& row) { return row.update; },
      [this](std::wstring id, const value& settings) {
        return ConvertScan<TaskActions::UpdateTask>(
            *this, std::move(id), settings,
            [](std::wstring ptid, const value& s, const FileFetcher& fetch, ScanKind kind) {
              if (kind == ScanKind::kIocByFileIds)
                return BuildScanIocUpdate(std::move(ptid), s, fetch);
              if (kind == ScanKind::kYara) return BuildScanYaraUpdate(std::move(ptid), s, fetch);
              return BuildScanIocV2Update(std::move(ptid), s, fetch);
            });
      });
}

void OrsaServerProxy::SyncTasks(const std::vector<TaskSyncEntry>& tasks) {
  try {
    const std::shared_ptr<HttpClient> client = GetHttpClient();
    value entries = value::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) entries[i] = WriteTaskStateEntry(tasks[i]);
    const std::string body = MakeRequestEnvelope("tasks", entries).serialize();
    Log(500, "Synchronizing tasks...");
    Log(500, body);
    const value reply = PostSyncRequest(*client, L"tasks", body);
    Log(500, "Server returned task actions: " + MaskPasswords(reply));
    ProcessTaskActions(reply);
  } catch (const ProductError& e) {
    if (e.code() == kNotConfigured)
      Log(300, "Tasks synchronization is skipped: " + dorran::ErrorText(e));
    else
      Log(200, "Unable to synchronize tasks with ORSA Server: " + dorran::ErrorText(e));
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to synchronize tasks with ORSA Server: ") + e.what());
  }
}

void OrsaServerProxy::ProcessTaskActions(const value& reply) {
  Log(500, "Task action request...");
  if (reply.is_null()) {
    Log(200, "Request is empty.");
    return;
  }
  if (!reply.has_field("taskActions")) {
    Log(200, "Request has no field 'taskActions'");
    return;
  }
  const value& actions = reply.at("taskActions");
  if (!actions.is_object()) throw web::json::json_exception("\"taskActions\" is no object");
  // The order is fixed whatever the reply's member order: a task is created
  // before it is started or stopped, and deleted before an update finds it.
  for (const char* name : {"create", "delete", "update", "start", "stop"}) {
    const value* array = ActionArray(actions, name);
    if (!array) continue;
    Log(500, std::string("Processing task action: ") + name);
    if (name == std::string_view("create"))
      ProcessCreates(*array);
    else if (name == std::string_view("update"))
      ProcessUpdates(*array);
    else
      ProcessIdActions(*array, name);
  }
}

void OrsaServerProxy::ProcessCreates(const value& actions) {
  for (const value& element : actions.as_array()) {
    try {
      const TaskElement task = ReadTaskElement(element);
      const auto converter = create_converters_.find(task.type);
      if (converter == create_converters_.end()) {
        Log(200, "Unsupported task: " + Ids(task));
        ReportUnsupportedTask(task.id, kUnsupportedTask, NowSeconds(),
                              static_cast<std::uint64_t>(task.version));
        continue;
      }
      try {
        Log(500, "Creating task: " + Ids(task) + VersionSuffix(*task.settings));
        PostWithVersion(*this, known_versions_, converter->second(task.id, *task.settings), task);
      } catch (const ProductError& e) {
        Log(200, "Failed to create task: " + Ids(task) + ", error: " + dorran::ErrorText(e));
        ReportTaskActionFailure(task.id, task.type, CreationFailureCode(e.code()), NowSeconds(),
                                static_cast<std::uint64_t>(task.version));
      } catch (const std::exception& e) {
        Log(200, "Failed to create task: " + Ids(task) + ", error: " + e.what());
        ReportTaskActionFailure(task.id, task.type, kOtherFailure, NowSeconds(),
                                static_cast<std::uint64_t>(task.version));
      }
    } catch (const std::exception& e) {
      Log(200, std::string("Unable to create task: ") + e.what());
    }
  }
}

void OrsaServerProxy::ProcessUpdates(const value& actions) {
  for (const value& element : actions.as_array()) {
    // A malformed element ends the reply's processing.
    const TaskElement task = ReadTaskElement(element);
    const auto converter = update_converters_.find(task.type);
    if (converter == update_converters_.end()) {
      Log(200, "Unsupported task: " + Ids(task));
      continue;
    }
    try {
      Log(500, "Updating task: " + Ids(task) + VersionSuffix(*task.settings));
      const auto known = known_versions_.find(task.id);
      if (known == known_versions_.end()) throw std::out_of_range("the task is not known");
      if (known->second == static_cast<std::uint64_t>(task.version)) {
        Log(500, "Task is up to date: ptid = " + Narrow(task.id) +
                     ", type = " + std::to_string(task.type));
        continue;
      }
      PostWithVersion(*this, known_versions_, converter->second(task.id, *task.settings), task);
    } catch (const ProductError& e) {
      Log(200, "Failed to update task: " + Ids(task) + ", error: " + dorran::ErrorText(e));
    } catch (const std::exception& e) {
      Log(200, "Failed to update task: " + Ids(task) + ", error: " + e.what());
    }
  }
}

void OrsaServerProxy::ProcessIdActions(const value& actions, const char* name) {
  const std::string_view action(name);
  for (const value& element : actions.as_array()) {
    // A malformed element ends the reply's processing.
    std::wstring id = json::Text(element, "id");
    const std::string ptid = Narrow(id);
    if (action == "delete") {
      Log(500, "Deleting task: ptid = " + ptid);
      Raise(TaskActions::DeleteTask{id});
      known_versions_.erase(id);
    } else if (action == "start") {
      Log(500, "Starting task: ptid = " + ptid);
      Raise(TaskActions::StartTask{std::move(id)});
    } else {
      Log(500, "Stopping task(s): ptid = " + ptid);
      Raise(TaskActions::StopTask{std::move(id)});
    }
  }
}

}  // namespace VELTA::Agents
