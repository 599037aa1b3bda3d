// The status file of a set of bases ("ferrow.stt"): its first line holds the
// record count and the release date, "records;YYYYMMDDhhmm[;...]".
#pragma once

#include <cstdint>
#include <string>

namespace VELTA::BL {

struct BasesInfo {
  std::uint32_t reserved = 0;
  std::int32_t records = 0;
  std::int64_t date = 0;  // seconds since 1970 (UTC)
};

// False when the file cannot be opened. A file without a first line, or with
// fields that do not convert, throws cctool::Error ("Failed to read from ",
// "Failed to read records number", "Failed to read bases date", "ston():
// conversion failed"); an impossible date throws error::win32exception.
bool ReadBasesInfo(const std::wstring& path, BasesInfo& info);

}  // namespace VELTA::BL
