// One event-log record as the event-log reader hands it over and the
// event-log term reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace system_audit {

struct eventlog_record {
  std::uint32_t level = 0;  // System Level, or the classic EventType
  std::uint32_t event_id = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::uint64_t record_id = 0;
  std::uint64_t reserved = 0;
  std::uint16_t task = 0;          // System Task, or the classic EventCategory
  std::uint64_t time_created = 0;  // FILETIME
  std::uint64_t time_written = 0;  // FILETIME
  std::wstring task_name;
  std::wstring level_name;
  std::wstring channel;
  std::wstring provider;
  std::wstring activity_id;
  std::wstring related_activity_id;
  std::wstring computer;
  std::wstring user_sid;
  std::wstring user_name;
  std::wstring message;
  std::vector<std::wstring> data_strings;
  std::vector<std::uint8_t> binary_data;
};

}  // namespace system_audit
