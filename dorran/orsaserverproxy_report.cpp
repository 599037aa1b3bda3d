// The proxy's task state reports: the task types of server tasks and the
// members every report's task state carries.
#include <cpprest/json.h>

#include <cstdio>
#include <stdexcept>

#include "dorran/orsaserverproxy.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/tasks/task_type.h"

namespace VELTA::Agents {

std::uint32_t OrsaServerProxy::ToTaskType(std::uint32_t server_type) {
  using BL::TaskType;
  switch (server_type) {
    case 1:
      return TaskType::GetFile;
    case 2:
      return TaskType::QuarantineGet;
    case 3:
      return TaskType::TerminateProcess;
    case 4:
      return TaskType::ScanIoC;
    case 5:
      return TaskType::QuarantineAdd;
    case 6:
      return TaskType::RemoveFile;
    case 7:
      return TaskType::QuarantineRestore;
    case 8:
      return TaskType::QuarantineDelete;
    case 9:
      return TaskType::ExecuteCommand;
    case 10:
      return TaskType::GetForensic;
    // The task converters create service-control tasks from server type 11;
    // a failure to create one is reported as service control, not as a YARA
    // scan. 12 keeps its service-control meaning.
    case 11:
    case 12:
      return TaskType::ServiceControl;
    default:
      throw std::runtime_error("unknown task type");
  }
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::wstring OrsaServerProxy::TaskResultPathBelow(const std::wstring& ptid) {
  if (ptid.empty() || ptid == L"." || ptid == L"..") {
    throw std::invalid_argument("task id cannot be a path segment");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring segment;
  for (unsigned char c : platform::WideToUtf8(ptid)) {
    if (Unreserved(c)) {
      segment += static_cast<wchar_t>(c);
    } else {
      segment += L'%';
      segment += static_cast<wchar_t>(kHex[c >> 4]);
      segment += static_cast<wchar_t>(kHex[c & 0xF]);
    }
  }
  return L"tasks/" + segment + L"/result";
}

namespace {

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ; a time the calendar
// conversion refuses (before 1601) is written with zero fields.
std::wstring ResultDatetime(std::int64_t local_time) {
  SYSTEMTIME st{};
  const std::int64_t epoch_seconds =
      static_cast<std::int64_t>(platform::kFileTimeUnixEpoch / platform::kFileTimeTicksPerSecond);
  if (local_time >= -epoch_seconds &&
      local_time < (INT64_MAX / static_cast<std::int64_t>(platform::kFileTimeTicksPerSecond)) -
                       epoch_seconds) {
    const auto file_time =
        static_cast<std::uint64_t>(local_time + epoch_seconds) * platform::kFileTimeTicksPerSecond;
    if (const auto split = platform::FileTimeToSystemTime(file_time)) st = *split;
  }
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02uT%02u:%02u:%02uZ",
                unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour},
                unsigned{st.wMinute}, unsigned{st.wSecond});
  return text;
}

}  // namespace

web::json::value OrsaServerProxy::MakeTaskStateJson(std::int32_t state,
                                                    std::uint64_t settings_version,
                                                    std::int64_t local_time) {
  web::json::value task = web::json::value::object();
  task["state"] = web::json::value::string(platform::WideToUtf8(TaskStateName(state)));
  task["settingsVersion"] = web::json::value::number(settings_version);
  task["resultDatetime"] =
      web::json::value::string(platform::WideToUtf8(ResultDatetime(local_time)));
  return task;
}

}  // namespace VELTA::Agents
