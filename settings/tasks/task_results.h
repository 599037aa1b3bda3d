// Results of the file, process and service tasks, of the quarantine tasks and
// of the update, command and file-collection tasks.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/tasks/task_result.h"

namespace VELTA::Settings {

struct RemoveFileResult : TaskResult {
  struct Result {
    std::uint32_t ErrorCode = 0;
    std::wstring FileName;
    bool DeleteOnReboot = false;
  };
  RecordList<Result> Results;
};

struct TerminateProcessResult : TaskResult {
  struct ProcessInfo {
    std::uint64_t UniqueID = 0;
    std::uint32_t SystemID = 0;
    std::uint32_t SystemErrorCode = 0;
  };
  RecordList<ProcessInfo> TerminatedProcessList;
};

struct ServiceControlResult : TaskResult {
  struct ProcessedService {
    std::wstring ServiceName;
    std::uint32_t SystemErrorCode = 0;
  };
  RecordList<ProcessedService> ProcessedServicesList;
};

struct QuarantineAddResult : TaskResult {
  std::int64_t Ouid = -1;
  std::wstring Uuid;
  std::wstring Name;
  std::wstring Path;
  std::uint64_t Size = 0;
  bool DeleteOnReboot = false;
};

struct QuarantineRestoreResult : TaskResult {
  std::wstring Restored;
};

struct QuarantineDeleteResult : TaskResult {};

struct QuarantineGetResult : TaskResult {
  std::wstring Path;
  std::wstring UUID;
  std::wstring Name;
};

struct UpdateBasesResult : TaskResult {
  std::uint32_t ErrorCode = 0;
  bool NothingToUpdate = false;
  std::uint32_t DownloadedBytes = 0;
  bool SupdUpdated = false;
  std::int32_t QuishellVerdict = 0;
};

struct ExecuteCommandResult : TaskResult {
  // What Windows reports for a process that is still running.
  static constexpr std::uint32_t kStillActive = 259;
  std::uint32_t ExitCode = kStillActive;
  std::wstring StandardOutputUUID;
  std::wstring StandardErrorUUID;
};

struct GetFileResult : TaskResult {
  std::wstring Path;
  std::wstring UUID;
  std::wstring TemporaryPath;
};

template <>
struct Schema<RemoveFileResult::Result> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = RemoveFileResult::Result;
    return std::tuple{MakeField(1, L"ErrorCode", 0, &S::ErrorCode),
                      MakeField(2, L"FileName", 0, &S::FileName),
                      MakeField(3, L"DeleteOnReboot", 0, &S::DeleteOnReboot)};
  }
};

template <>
struct Schema<TerminateProcessResult::ProcessInfo> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = TerminateProcessResult::ProcessInfo;
    return std::tuple{MakeField(1, L"UniqueID", 0, &S::UniqueID),
                      MakeField(2, L"SystemID", 0, &S::SystemID),
                      MakeField(3, L"SystemErrorCode", 0, &S::SystemErrorCode)};
  }
};

// Written as version 0.0 by every producer; only major 0 is read.
template <>
struct Schema<ServiceControlResult::ProcessedService> : TaskResultSchema<0> {
  static constexpr std::uint16_t kMajor = 0;
  static constexpr auto Fields() {
    using S = ServiceControlResult::ProcessedService;
    return std::tuple{MakeField(1, L"ServiceName", 0, &S::ServiceName),
                      MakeField(2, L"SystemErrorCode", 0, &S::SystemErrorCode)};
  }
};

template <>
struct ResultSchema<RemoveFileResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(2, L"Results", 0, &RemoveFileResult::Results)};
  }
};

template <>
struct ResultSchema<TerminateProcessResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{
        MakeField(2, L"TerminatedProcessList", 0, &TerminateProcessResult::TerminatedProcessList)};
  }
};

template <>
struct ResultSchema<ServiceControlResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{
        MakeField(2, L"ProcessedServicesList", 0, &ServiceControlResult::ProcessedServicesList)};
  }
};

template <>
struct ResultSchema<QuarantineAddResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = QuarantineAddResult;
    return std::tuple{
        MakeField(2, L"Ouid", 0, &S::Ouid), MakeField(3, L"Uuid", 0, &S::Uuid),
        MakeField(4, L"Name", 0, &S::Name), MakeField(5, L"Path", 0, &S::Path),
        MakeField(6, L"Size", 0, &S::Size), MakeField(7, L"DeleteOnReboot", 0, &S::DeleteOnReboot)};
  }
};

template <>
struct ResultSchema<QuarantineRestoreResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(2, L"Restored", 0, &QuarantineRestoreResult::Restored)};
  }
};

template <>
struct ResultSchema<QuarantineDeleteResult> : TaskResultSchema<0> {
  static constexpr auto Fields() { return std::tuple{}; }
};

template <>
struct ResultSchema<QuarantineGetResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = QuarantineGetResult;
    return std::tuple{MakeField(2, L"Path", 0, &S::Path), MakeField(3, L"UUID", 0, &S::UUID),
                      MakeField(4, L"Name", 0, &S::Name)};
  }
};

template <>
struct ResultSchema<UpdateBasesResult> : TaskResultSchema<2> {
  static constexpr auto Fields() {
    using S = UpdateBasesResult;
    return std::tuple{MakeField(2, L"ErrorCode", 0, &S::ErrorCode),
                      MakeField(3, L"NothingToUpdate", 0, &S::NothingToUpdate),
                      MakeField(4, L"DownloadedBytes", 0, &S::DownloadedBytes),
                      MakeField(5, L"SupdUpdated", 1, &S::SupdUpdated),
                      MakeField(6, L"QuishellVerdict", 2, &S::QuishellVerdict)};
  }
};

template <>
struct ResultSchema<ExecuteCommandResult> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = ExecuteCommandResult;
    return std::tuple{MakeField(2, L"ExitCode", 0, &S::ExitCode),
                      MakeField(3, L"StandardOutputUUID", 0, &S::StandardOutputUUID),
                      MakeField(4, L"StandardErrorUUID", 0, &S::StandardErrorUUID)};
  }
};

template <>
struct ResultSchema<GetFileResult> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = GetFileResult;
    return std::tuple{MakeField(2, L"Path", 0, &S::Path), MakeField(3, L"UUID", 0, &S::UUID),
                      MakeField(4, L"TemporaryPath", 1, &S::TemporaryPath)};
  }
};

VELTA_TASK_RECORD_FORMS(extern, RemoveFileResult::Result);
VELTA_TASK_RECORD_FORMS(extern, TerminateProcessResult::ProcessInfo);
VELTA_TASK_RECORD_FORMS(extern, ServiceControlResult::ProcessedService);
VELTA_TASK_RECORD_FORMS(extern, RemoveFileResult);
VELTA_TASK_RECORD_FORMS(extern, TerminateProcessResult);
VELTA_TASK_RECORD_FORMS(extern, ServiceControlResult);
VELTA_TASK_RECORD_FORMS(extern, QuarantineAddResult);
VELTA_TASK_RECORD_FORMS(extern, QuarantineRestoreResult);
VELTA_TASK_RECORD_FORMS(extern, QuarantineDeleteResult);
VELTA_TASK_RECORD_FORMS(extern, QuarantineGetResult);
VELTA_TASK_RECORD_FORMS(extern, UpdateBasesResult);
VELTA_TASK_RECORD_FORMS(extern, ExecuteCommandResult);
VELTA_TASK_RECORD_FORMS(extern, GetFileResult);

}  // namespace VELTA::Settings
