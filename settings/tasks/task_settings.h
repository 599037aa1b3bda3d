// Task-settings records of the file, quarantine, command, process, service,
// autorun-scan and forensic tasks. Plain form only; every record starts with
// the task-settings header under key 1 "BaseSettings".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/serialization/base_settings.h"
#include "settings/serialization/conventions.h"
#include "settings/tasks/task_info.h"

namespace VELTA::Settings {

// The common base of every task-settings record, so a holder can hand out
// the record it holds without knowing its class.
struct TaskSettingsRecord {};

// Hash algorithm of the file and process tasks.
enum class TaskHashAlgorithm : std::int32_t { None = 0, Md5 = 1, Sha256 = 3 };

struct RemoveFileSource {
  std::wstring Path;
  std::int32_t Frequency = 0;
  std::wstring Hash;
  bool UseSubfolders = false;
};

struct RemoveFileSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  RecordList<RemoveFileSource> SourceInfo;
  bool CheckScoObjects = false;
};

struct QuarantineAddSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring Path;
  bool Remove = false;
  TaskHashAlgorithm HashAlgorithm = TaskHashAlgorithm::None;
  std::wstring Hash;
  bool CheckScoObjects = false;
};

enum class QuarantineRestoreAction : std::int32_t { None = 0, Replace = 1, Rename = 2 };
enum class QuarantineRestoreLocation : std::int32_t {
  Original = 0,
  SectionPath = 1,
  CustomPath = 2
};

struct QuarantineRestoreSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring Path;
  QuarantineRestoreAction Action = QuarantineRestoreAction::None;
  QuarantineRestoreLocation RestoreLocation = QuarantineRestoreLocation::Original;
  std::int64_t OUID = -1;
  std::wstring UUID;
};

struct QuarantineDeleteSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::int64_t OUID = -1;
  std::wstring UUID;
};

struct QuarantineGetSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring UUID;
};

struct GetFileSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring Path;
  TaskHashAlgorithm HashAlgorithm = TaskHashAlgorithm::None;
  std::wstring Hash;
  std::uint64_t MaxFileSize = 0;  // 0: no limit
};

struct ExecuteCommandSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring Executable;
  std::wstring Arguments;
  std::wstring WorkingDirectory;
};

struct TerminateProcessSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring Path;
  std::uint64_t UniqueID = 0;
  TaskHashAlgorithm HashAlgorithm = TaskHashAlgorithm::None;
  std::wstring Hash;
  bool CaseSensitive = false;
  bool CheckScoObjects = false;
};

// Stored as uint32, unlike the other enumerations of the task records.
enum ServiceControlCode : std::uint32_t {
  ServiceControlStart = 0,
  ServiceControlStop = 1,
  ServiceControlPause = 2,
  ServiceControlContinue = 3,
  ServiceControlDelete = 4,
  ServiceControlChangeStartType = 5,
};

struct ServiceControlSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  std::wstring ServiceName;
  std::uint32_t ControlCode = ServiceControlStart;
  std::uint32_t StartType = 0;  // 0 Boot, 1 System, 2 Auto, 3 Manual, 4 Disabled
  ByteVector MD5;
  ByteVector SHA256;
};

struct AutoStartScanSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
};

struct ForensicFilesOptions {
  bool Collect = false;
  bool CaseSensitive = false;
  std::uint32_t DepthMax = 1;
  std::uint32_t FilesMax = 0;
  std::vector<std::wstring> IncludeDirectories;
  std::vector<std::wstring> IncludeFiles;
  std::vector<std::wstring> ExcludeDirectories;
  std::vector<std::wstring> ExcludeFiles;
  bool IncludeAlternateDataStreams = false;
};

struct ForensicCollectOption {
  bool Collect = false;
};

struct GetForensicSettings : TaskSettingsRecord {
  TaskBaseSettings BaseSettings;
  ForensicFilesOptions FilesSettings;
  ForensicCollectOption ProcessesSettings;
  ForensicCollectOption AutorunsSettings;
};

template <std::uint16_t Minor>
struct TaskSettingsSchema : SchemaDefaults {
  static constexpr SerializerFamily kFamily = SerializerFamily::Tasks;
  static constexpr std::uint16_t kMinor = Minor;
};

template <>
struct Schema<RemoveFileSource> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = RemoveFileSource;
    return std::tuple{
        MakeField(1, L"Path", 0, &S::Path), MakeField(2, L"Frequency", 0, &S::Frequency),
        MakeField(3, L"Hash", 0, &S::Hash), MakeField(4, L"UseSubfolders", 0, &S::UseSubfolders)};
  }
};

template <>
struct Schema<RemoveFileSettings> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = RemoveFileSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"SourceInfo", 0, &S::SourceInfo),
                      MakeField(5, L"CheckScoObjects", 1, &S::CheckScoObjects)};
  }
};

template <>
struct Schema<QuarantineAddSettings> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = QuarantineAddSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"Path", 0, &S::Path),
                      MakeField(3, L"Remove", 0, &S::Remove),
                      MakeField(4, L"HashAlgorithm", 0, &S::HashAlgorithm),
                      MakeField(5, L"Hash", 0, &S::Hash),
                      MakeField(6, L"CheckScoObjects", 1, &S::CheckScoObjects)};
  }
};

template <>
struct Schema<QuarantineRestoreSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = QuarantineRestoreSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"Path", 0, &S::Path),
                      MakeField(3, L"Action", 0, &S::Action),
                      MakeField(4, L"RestoreLocation", 0, &S::RestoreLocation),
                      MakeField(5, L"OUID", 0, &S::OUID),
                      MakeField(6, L"UUID", 0, &S::UUID)};
  }
};

template <>
struct Schema<QuarantineDeleteSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = QuarantineDeleteSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"OUID", 0, &S::OUID), MakeField(3, L"UUID", 0, &S::UUID)};
  }
};

template <>
struct Schema<QuarantineGetSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = QuarantineGetSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"UUID", 0, &S::UUID)};
  }
};

template <>
struct Schema<GetFileSettings> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = GetFileSettings;
    return std::tuple{
        MakeField(1, L"BaseSettings", 0, &S::BaseSettings), MakeField(2, L"Path", 0, &S::Path),
        MakeField(3, L"HashAlgorithm", 0, &S::HashAlgorithm), MakeField(4, L"Hash", 0, &S::Hash),
        MakeField(5, L"MaxFileSize", 1, &S::MaxFileSize)};
  }
};

template <>
struct Schema<ExecuteCommandSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = ExecuteCommandSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"Executable", 0, &S::Executable),
                      MakeField(3, L"Arguments", 0, &S::Arguments),
                      MakeField(4, L"WorkingDirectory", 0, &S::WorkingDirectory)};
  }
};

template <>
struct Schema<TerminateProcessSettings> : TaskSettingsSchema<2> {
  static constexpr auto Fields() {
    using S = TerminateProcessSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"Path", 0, &S::Path),
                      MakeField(3, L"UniqueID", 0, &S::UniqueID),
                      MakeField(4, L"HashAlgorithm", 0, &S::HashAlgorithm),
                      MakeField(5, L"Hash", 0, &S::Hash),
                      MakeField(6, L"CaseSensitive", 1, &S::CaseSensitive),
                      MakeField(7, L"CheckScoObjects", 2, &S::CheckScoObjects)};
  }
};

template <>
struct Schema<ServiceControlSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = ServiceControlSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"ServiceName", 0, &S::ServiceName),
                      MakeField(3, L"ControlCode", 0, &S::ControlCode),
                      MakeField(4, L"StartType", 0, &S::StartType),
                      MakeField(5, L"MD5", 0, &S::MD5),
                      MakeField(6, L"SHA256", 0, &S::SHA256)};
  }
};

template <>
struct Schema<AutoStartScanSettings> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"BaseSettings", 0, &AutoStartScanSettings::BaseSettings)};
  }
};

template <>
struct Schema<ForensicFilesOptions> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    using S = ForensicFilesOptions;
    return std::tuple{
        MakeField(1, L"Collect", 0, &S::Collect),
        MakeField(2, L"CaseSensitive", 0, &S::CaseSensitive),
        MakeField(3, L"DepthMax", 0, &S::DepthMax), MakeField(4, L"FilesMax", 0, &S::FilesMax),
        MakeField(5, L"IncludeDirectories", 0, &S::IncludeDirectories),
        MakeField(6, L"IncludeFiles", 0, &S::IncludeFiles),
        // Spelled so in every stored file.
        MakeField(7, L"exclude_directories", 0, &S::ExcludeDirectories),
        MakeField(8, L"ExcludeFiles", 0, &S::ExcludeFiles),
        MakeField(9, L"IncludeAlternateDataStreams", 0, &S::IncludeAlternateDataStreams)};
  }
};

template <>
struct Schema<ForensicCollectOption> : TaskSettingsSchema<0> {
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Collect", 0, &ForensicCollectOption::Collect)};
  }
};

template <>
struct Schema<GetForensicSettings> : TaskSettingsSchema<1> {
  static constexpr auto Fields() {
    using S = GetForensicSettings;
    return std::tuple{MakeField(1, L"BaseSettings", 0, &S::BaseSettings),
                      MakeField(2, L"FilesSettings", 0, &S::FilesSettings),
                      MakeField(3, L"ProcessesSettings", 0, &S::ProcessesSettings),
                      MakeField(4, L"AutorunsSettings", 1, &S::AutorunsSettings)};
  }
};

VELTA_TASK_RECORD_FORMS(extern, RemoveFileSource);
VELTA_TASK_RECORD_FORMS(extern, RemoveFileSettings);
VELTA_TASK_RECORD_FORMS(extern, QuarantineAddSettings);
VELTA_TASK_RECORD_FORMS(extern, QuarantineRestoreSettings);
VELTA_TASK_RECORD_FORMS(extern, QuarantineDeleteSettings);
VELTA_TASK_RECORD_FORMS(extern, QuarantineGetSettings);
VELTA_TASK_RECORD_FORMS(extern, GetFileSettings);
VELTA_TASK_RECORD_FORMS(extern, ExecuteCommandSettings);
VELTA_TASK_RECORD_FORMS(extern, TerminateProcessSettings);
VELTA_TASK_RECORD_FORMS(extern, ServiceControlSettings);
VELTA_TASK_RECORD_FORMS(extern, AutoStartScanSettings);
VELTA_TASK_RECORD_FORMS(extern, ForensicFilesOptions);
VELTA_TASK_RECORD_FORMS(extern, ForensicCollectOption);
VELTA_TASK_RECORD_FORMS(extern, GetForensicSettings);

}  // namespace VELTA::Settings
