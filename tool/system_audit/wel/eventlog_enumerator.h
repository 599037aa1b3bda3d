// The events of one Windows event log created since a given time, each as one
// `system_audit::eventlog_record`: through the query API on Windows Vista and
// later, with level and task names and the message from the publisher's
// metadata, and through the classic reader on Windows XP.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tool/system_audit/eventlog_record.h"
#include "tool/system_audit/wel/evt_reader.h"

namespace platform {
struct HMODULE__;
}

namespace system_audit {

// wevtapi.dll and the metadata calls the reader makes, for one reading.
class publisher_metadata_api {
 public:
  // Raises error::win32exception: 1168 "Unable to load wevtapi.dll on Windows
  // XP" on a system of major version 5 or below, the load's error with
  // "Unable to load wevtapi.dll", or the error of a missing entry point.
  publisher_metadata_api();
  ~publisher_metadata_api();
  publisher_metadata_api(const publisher_metadata_api&) = delete;
  publisher_metadata_api& operator=(const publisher_metadata_api&) = delete;

  struct calls;
  const calls& get() const { return *calls_; }

 private:
  calls* calls_;
};

// 0 and 4 "Information", 1 "Critical", 2 "Error", 3 "Warning", 5 "Verbose",
// anything else "Unknown".
std::wstring event_level_name(std::uint32_t level);
// The publisher's name of a level or task, else the default ("(12)" for task 12).
std::wstring get_level_name(const publisher_metadata_api& api, const std::wstring& provider,
                            std::uint32_t level);
std::wstring get_task_name(const publisher_metadata_api& api, const std::wstring& provider,
                           std::uint32_t task);
// The formatted message of the current event with its user values; empty
// without metadata or when it cannot be formatted.
std::wstring format_event_message(const publisher_metadata_api& api,
                                  winapi::eventlog::EVT_HANDLE event,
                                  const winapi::eventlog::EVT_VARIANT* system,
                                  std::size_t system_count,
                                  const winapi::eventlog::EVT_VARIANT* user, std::size_t count);

class eventlog_enumerator {
 public:
  using callback = std::function<bool(const eventlog_record&)>;

  // `start_time` (a FILETIME, 0 or none for every record) bounds the records
  // read; `flags` go to EvtQuery as they are (the scanner passes 257), and on
  // Windows XP bit 0x100 reads forwards. Query failures raise; the XP reading
  // logs its failures.
  static void enumerate(const std::wstring& log, const std::uint64_t* start_time, DWORD flags,
                        const callback& on_record);
  static void enumerate_xp(const std::wstring& log, const std::uint64_t* start_time, DWORD flags,
                           const callback& on_record);

  // "Event/System[TimeCreated[timediff(@SystemTime) <= <ms>]]" for the
  // milliseconds from `start` to `now` (FILETIMEs); empty for a start of 0.
  static std::wstring time_query(std::uint64_t now, std::uint64_t start);
  // The data-string text of one user value.
  static std::wstring user_value_text(const winapi::eventlog::EVT_VARIANT& value);
};

}  // namespace system_audit
