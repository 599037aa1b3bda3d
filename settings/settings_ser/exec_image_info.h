// The shared parts of the event-source ("notification") sections: the
// transfer mode and the process-image criteria record used inside rules.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "settings/serialization/conventions.h"

namespace VELTA {

// Which filter set decides about an event.
enum class EventTransferMode : std::int32_t {
  Undefined = 0,  // built-in filters
  All = 1,        // built-in filters; the default of every section
  Filtered = 2,   // the section's own include and exclude rules
};

// "Undefined", "All", "Filtered"; "Invalid Event Transfer Mode" otherwise.
const wchar_t* EventTransferModeToString(EventTransferMode mode);

}  // namespace VELTA

namespace VELTA::Settings {

// The description of one process image, a condition inside rules.
struct ExecImageInfo {
  std::wstring Id;
  std::wstring Path;
  std::wstring CmdLine;
  std::wstring ProductName;
  std::wstring FileDescription;
  std::wstring OriginalFileName;
  std::wstring FileVersion;
  std::wstring Subject;
  std::wstring Issuer;
  std::wstring MD5;
  std::wstring SHA256;
  std::int32_t AccountType = 0;
  std::int32_t LogonType = 0;
  std::wstring UserSid;
  // Bit mask of event kinds filtered for a matching process; opaque here.
  std::uint64_t TelemetryFilters = 0;
  std::wstring ParentPath;
  std::wstring ParentCmdLine;
  std::wstring GrandParentPath;
  std::wstring GrandParentCmdLine;

  ExecImageInfo() = default;
  // Built-in exclusion records: a path and the kinds of events they filter.
  ExecImageInfo(std::wstring path, std::uint64_t telemetry_filters)
      : Path(std::move(path)), TelemetryFilters(telemetry_filters) {}
};

template <>
struct Schema<ExecImageInfo> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 3;
  static constexpr auto Fields() {
    using S = ExecImageInfo;
    return std::tuple{MakeField(0, L"Id", 0, &S::Id),
                      MakeField(1, L"Path", 0, &S::Path),
                      MakeField(2, L"CmdLine", 0, &S::CmdLine),
                      MakeField(3, L"ProductName", 0, &S::ProductName),
                      MakeField(4, L"FileDescription", 0, &S::FileDescription),
                      MakeField(5, L"OriginalFileName", 0, &S::OriginalFileName),
                      MakeField(6, L"FileVersion", 0, &S::FileVersion),
                      MakeField(7, L"Subject", 0, &S::Subject),
                      MakeField(8, L"Issuer", 0, &S::Issuer),
                      MakeField(9, L"MD5", 1, &S::MD5),
                      MakeField(10, L"SHA256", 1, &S::SHA256),
                      MakeField(11, L"AccountType", 2, &S::AccountType),
                      MakeField(12, L"LogonType", 2, &S::LogonType),
                      MakeField(13, L"UserSid", 2, &S::UserSid),
                      MakeField(14, L"TelemetryFilters", 3, &S::TelemetryFilters),
                      MakeField(15, L"ParentPath", 3, &S::ParentPath),
                      MakeField(16, L"ParentCmdLine", 3, &S::ParentCmdLine),
                      MakeField(17, L"GrandParentPath", 3, &S::GrandParentPath),
                      MakeField(18, L"GrandParentCmdLine", 3, &S::GrandParentCmdLine)};
  }
};

VELTA_SETTINGS_RECORD_FORMS(extern, ExecImageInfo);

}  // namespace VELTA::Settings
