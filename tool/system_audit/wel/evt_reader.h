// Readers of the Windows event logs: the query API of wevtapi (one record at
// a time, rendered as system values, user values or XML) and the classic
// EVENTLOGRECORD reader of systems before Vista.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/eventlog/eventlog.h"

namespace winapi::eventlog {

using platform::eventlog::EVENTLOGRECORD;
using platform::eventlog::EVT_HANDLE;
using platform::eventlog::EVT_VARIANT;

// The system values of one record the readers of the product use.
struct system_values {
  std::wstring provider;  // empty when the record names none
  std::uint16_t event_id = 0;
  std::uint8_t level = 0;
  std::uint64_t time_created = 0;  // FILETIME UTC
  std::uint64_t record_id = 0;
  std::wstring channel;
};

// The text of one rendered value: strings as they are, numbers in decimal,
// hexadecimal types as "0x..", GUIDs in braces, SIDs as "S-1-..", times as
// "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ" (fields zeroed at 2^63 and above), binary
// data as lower-case hexadecimal.
std::wstring variant_to_text(const EVT_VARIANT& value);

class evt_reader {
 public:
  // Queries `channel` with `query` and `flags` and fetches the first record.
  // Throws error::win32exception: 1168 on a system of major version 5 or
  // below, and with the failing call's code and text otherwise.
  evt_reader(const std::wstring& channel, const std::wstring& query, DWORD flags);
  ~evt_reader();
  evt_reader(const evt_reader&) = delete;
  evt_reader& operator=(const evt_reader&) = delete;

  bool at_end() const { return event_ == nullptr; }
  // The current record's handle, valid until next().
  EVT_HANDLE event() const { return event_; }
  // Fetches the next record (one, no waiting); at the end of the result set
  // at_end() turns true; any other failure throws "EvtNext failed".
  void next();

  // Renders the current record with the system context, the user context
  // (returns the number of values) or as XML into `buffer`, which grows to
  // the size asked for. Throws "EvtRender failed".
  DWORD render_system(std::vector<std::uint8_t>& buffer) const;
  DWORD render_user(std::vector<std::uint8_t>& buffer) const;
  std::wstring render_xml() const;

  system_values system() const;
  // The user values of the current record as texts, in order.
  std::vector<std::wstring> user_values() const;

 private:
  struct api;
  DWORD render(EVT_HANDLE context, DWORD flags, std::vector<std::uint8_t>& buffer) const;
  void fetch();
  void release();

  api* api_ = nullptr;
  EVT_HANDLE query_ = nullptr;
  EVT_HANDLE system_context_ = nullptr;
  EVT_HANDLE user_context_ = nullptr;
  EVT_HANDLE event_ = nullptr;
};

// Classic records read into one buffer; the pointers stay valid while the
// buffer is neither changed nor destroyed.
class record_collection {
 public:
  record_collection() = default;
  // The records that `size` bytes of `data` hold; throws ERROR_INVALID_DATA
  // for a record whose length or signature is wrong.
  record_collection(const std::uint8_t* data, std::size_t size);

  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  std::vector<const EVENTLOGRECORD*> records_;
};

// ReadEventLogW into `buffer` (65535 bytes by default); an empty collection
// at the end of the log. A record larger than the buffer grows it to the
// size the log asks for. Other errors throw the Windows error.
inline constexpr std::size_t kClassicBufferSize = 65535;
record_collection read_records(HANDLE log, DWORD flags, std::vector<std::uint8_t>& buffer);

// The source name of a classic record and its insertion strings (at most
// `limit`), each bounded by the record's length.
std::wstring source_name(const EVENTLOGRECORD& record);
// The computer name that follows the source name.
std::wstring computer_name(const EVENTLOGRECORD& record);
std::vector<std::wstring> insertion_strings(const EVENTLOGRECORD& record, std::size_t limit = 50);

}  // namespace winapi::eventlog
