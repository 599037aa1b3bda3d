// Results of the forensic collection task (0x100E) and of the autostart scan
// task (0x100F).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/tasks/task_result.h"

namespace VELTA::Settings {

// Times are FILETIME counts (100 ns since 1601-01-01 UTC), 0 when not set;
// digests are raw bytes.
struct ForensicFile {
  std::wstring Path;
  std::wstring FileName;
  std::uint64_t Size = 0;
  std::uint32_t Attributes = 0;
  std::int64_t Created = 0;
  std::int64_t Modified = 0;
  std::uint32_t ErrorCode = 0;
};

struct ForensicProcess {
  std::wstring Path;
  std::wstring FileName;
  std::wstring StartupParameters;
  std::uint32_t SystemPID = 0;
  std::uint32_t SessionID = 0;
  std::uint64_t LogonSessionID = 0;
  std::uint32_t LogonType = 0;
  std::int64_t StartTime = 0;
  ByteVector MD5;
  ByteVector SHA256;
};

struct ForensicAutorunFile {
  std::wstring Path;
  std::wstring Name;
  std::int64_t Created = 0;
  std::int64_t Modified = 0;
  ByteVector MD5;
  ByteVector SHA256;
  std::wstring Description;
  std::wstring Issuer;
};

struct ForensicAutorunPoint {
  std::wstring Type;
  std::wstring Name;
  std::wstring CMD;
  std::wstring RegistryKey;
  ForensicAutorunFile AutorunFile;
};

struct GetForensicResult : TaskResult {
  RecordList<ForensicFile> Files;
  RecordList<ForensicProcess> Processes;
  RecordList<ForensicAutorunPoint> Autoruns;
};

struct AutoStartScanResult : TaskResult {
  std::uint32_t FoundItemsCount = 0;  // entries found
  std::uint32_t ProcessedItemsCount = 0;
  std::uint32_t FilelessItemsCount = 0;
  std::uint32_t FileItemsCount = 0;
  std::uint32_t ErrorItemsCount = 0;
};

template <>
struct Schema<ForensicFile> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = ForensicFile;
    return std::tuple{
        MakeField(1, L"Path", 0, &S::Path),          MakeField(2, L"FileName", 0, &S::FileName),
        MakeField(3, L"Size", 0, &S::Size),          MakeField(4, L"Attributes", 0, &S::Attributes),
        MakeField(5, L"Created", 0, &S::Created),    MakeField(6, L"Modified", 0, &S::Modified),
        MakeField(7, L"ErrorCode", 0, &S::ErrorCode)};
  }
};

template <>
struct Schema<ForensicProcess> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = ForensicProcess;
    return std::tuple{MakeField(1, L"Path", 0, &S::Path),
                      MakeField(2, L"FileName", 0, &S::FileName),
                      MakeField(3, L"StartupParameters", 0, &S::StartupParameters),
                      MakeField(4, L"SystemPID", 0, &S::SystemPID),
                      MakeField(5, L"SessionID", 0, &S::SessionID),
                      MakeField(6, L"LogonSessionID", 0, &S::LogonSessionID),
                      MakeField(7, L"LogonType", 0, &S::LogonType),
                      MakeField(8, L"StartTime", 0, &S::StartTime),
                      MakeField(9, L"MD5", 1, &S::MD5),
                      MakeField(10, L"SHA256", 1, &S::SHA256)};
  }
};

template <>
struct Schema<ForensicAutorunFile> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = ForensicAutorunFile;
    return std::tuple{MakeField(1, L"Path", 0, &S::Path),
                      MakeField(2, L"Name", 0, &S::Name),
                      MakeField(3, L"Created", 0, &S::Created),
                      MakeField(4, L"Modified", 0, &S::Modified),
                      MakeField(5, L"MD5", 0, &S::MD5),
                      MakeField(6, L"SHA256", 0, &S::SHA256),
                      MakeField(7, L"Description", 0, &S::Description),
                      MakeField(8, L"Issuer", 0, &S::Issuer)};
  }
};

template <>
struct Schema<ForensicAutorunPoint> : TaskResultSchema<0> {
  static constexpr auto Fields() {
    using S = ForensicAutorunPoint;
    return std::tuple{MakeField(1, L"Type", 0, &S::Type), MakeField(2, L"Name", 0, &S::Name),
                      MakeField(3, L"CMD", 0, &S::CMD),
                      MakeField(4, L"RegistryKey", 0, &S::RegistryKey),
                      MakeField(5, L"AutorunFile", 0, &S::AutorunFile)};
  }
};

template <>
struct ResultSchema<GetForensicResult> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = GetForensicResult;
    return std::tuple{MakeField(2, L"Files", 0, &S::Files),
                      MakeField(3, L"Processes", 0, &S::Processes),
                      MakeField(4, L"Autoruns", 1, &S::Autoruns)};
  }
};

// Version 1.0 results put the entries-found counter and ProcessedItemsCount
// both under key 2, so one of them was lost (which one depended on the back
// end). From 1.1 on the entries-found counter has its own key 6; a 1.0 result
// gives both counters the value stored under key 2.
template <>
struct ResultSchema<AutoStartScanResult> : TaskResultSchema<1> {
  static constexpr auto Fields() {
    using S = AutoStartScanResult;
    return std::tuple{MakeField(2, L"ProcessedItemsCount", 0, &S::ProcessedItemsCount),
                      MakeField(3, L"FilelessItemsCount", 0, &S::FilelessItemsCount),
                      MakeField(4, L"FileItemsCount", 0, &S::FileItemsCount),
                      MakeField(5, L"ErrorItemsCount", 0, &S::ErrorItemsCount),
                      MakeField(6, L"FoundItemsCount", 1, &S::FoundItemsCount)};
  }
  static void AfterRead(AutoStartScanResult& result, const VersionInfo& version) {
    if (version.minor < 1) result.FoundItemsCount = result.ProcessedItemsCount;
  }
};

VELTA_TASK_RECORD_FORMS(extern, ForensicFile);
VELTA_TASK_RECORD_FORMS(extern, ForensicProcess);
VELTA_TASK_RECORD_FORMS(extern, ForensicAutorunFile);
VELTA_TASK_RECORD_FORMS(extern, ForensicAutorunPoint);
VELTA_TASK_RECORD_FORMS(extern, GetForensicResult);
VELTA_TASK_RECORD_FORMS(extern, AutoStartScanResult);

}  // namespace VELTA::Settings
