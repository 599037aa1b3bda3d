// The autorun scan's found record, its area type, the item callback and the
// ways a scan is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace system_audit::autoruns {

namespace areas {
enum type : std::int32_t {
  logon = 1,
  run = 2,
  explorer = 3,
  shell = 4,
  office = 5,
  internet_explorer = 6,
  scheduled_tasks = 7,
  services = 8,
  drivers = 9,
  telephony = 10,
  cryptography = 11,
  debuggers = 12,
  com = 13,
  session_manager = 14,
  network = 15,
  lsa = 16,
  applications = 17,
  codecs = 18,
  shell_extensions = 19,
  unspecified = 20,
};
// The name the forensic collection shows; "Unspecified" for any other value.
const wchar_t* display_name(type area);
}  // namespace areas

struct file_reference {
  std::wstring path;
  std::wstring note;
};

struct entry {
  areas::type area = areas::unspecified;
  // REG_NONE until a value is read into the record.
  std::uint32_t value_type = 0;
  std::wstring key;
  std::wstring name;
  std::vector<std::uint8_t> value;
  bool on_disk = false;
  std::vector<file_reference> files;
};

// (context, record): false asks the scan to stop. May be called from several
// threads at once in a multi-threaded scan.
using item_callback = std::function<bool(void* context, const entry& record)>;
// False asks the scan to stop; may be empty.
using continue_predicate = std::function<bool()>;

namespace detail {
// Thrown inside a scan when a stop is asked; deliberately no std::exception,
// so the processors' handlers for failed registry reads never swallow it.
struct scan_stopped_exception {};
}  // namespace detail

}  // namespace system_audit::autoruns
