// The two row records of a quarantine or backup store: the object row and the
// attributes row of one stored file. Plain records: the store maps them onto
// its tables, the control interface carries them between the service and its
// clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/time.h"

namespace qb {

// A fresh object uuid: "{", the GUID in lower case, "}".
inline std::wstring new_uuid() {
  return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kBracesLower);
}

struct object {
  std::int64_t id = -1;
  std::wstring uuid = new_uuid();
  std::wstring path;  // folder of the original full path, with its final separator
  std::wstring name;  // file name of the original full path
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t level = 3;
  // When the record was made, seconds since 1970-01-01 UTC.
  std::int64_t time = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  std::uint32_t size = 0;  // the low 32 bits of the file's size
  std::int32_t status = 4;
  std::int32_t sent = 0;
  std::wstring user;
};

struct attributes {
  std::int64_t id = -1;
  std::wstring uuid;
  std::int32_t attrs = 0;
  std::vector<std::uint8_t> rights;  // the security stream of the file
  std::int64_t creation_time = 0;    // FILETIME, 0 for unknown
  std::int64_t access_time = 0;
  std::int64_t write_time = 0;
};

}  // namespace qb
