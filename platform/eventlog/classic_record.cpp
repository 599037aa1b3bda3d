/*
 * Turns one EventRecord into a single byte buffer. The variable parts are appended behind zeroed
 * space for the fixed header, so each offset is simply the buffer's size at that moment. The
 * header is filled in on the side and copied over the front last, once its string count and length
 * are known.
 */
#include "platform/eventlog/classic_record.h"

#include <cstring>

#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"

namespace platform::eventlog {

namespace {

void PutText(std::vector<std::uint8_t>* out, std::u16string_view text) {
  for (char16_t c : text) {
    out->push_back(static_cast<std::uint8_t>(c));
    out->push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

// Adds zero bytes up to the next multiple of 4: a size of 58 grows to 60, and 60 stays.
void Pad4(std::vector<std::uint8_t>* out) {
  while (out->size() % 4) out->push_back(0);
}

DWORD UnixTime(std::uint64_t file_time) {
  const auto seconds = FileTimeToUnixSeconds(file_time);
  // A time before 1970 becomes 0 instead of wrapping to a large unsigned value.
  return seconds < 0 ? 0 : static_cast<DWORD>(seconds);
}

}  // namespace

std::vector<std::uint8_t> BuildEventLogRecord(const EventRecord& r) {
  std::vector<std::uint8_t> out(sizeof(EVENTLOGRECORD), 0);
  EVENTLOGRECORD head{};
  head.Reserved = kEventLogRecordSignature;
  head.RecordNumber = static_cast<DWORD>(r.record_id);
  head.TimeGenerated = UnixTime(r.time_created);
  head.TimeWritten = UnixTime(r.time_written ? r.time_written : r.time_created);
  head.EventID = ClassicEventId(r);
  head.EventType = r.classic ? r.event_type : EventTypeOfLevel(r.level, r.keywords);
  head.EventCategory = r.task;
  PutText(&out, r.provider);
  PutText(&out, r.computer);
  Pad4(&out);
  head.UserSidOffset = static_cast<DWORD>(out.size());
  head.UserSidLength = static_cast<DWORD>(r.user_sid.size());
  out.insert(out.end(), r.user_sid.begin(), r.user_sid.end());
  head.StringOffset = static_cast<DWORD>(out.size());
  for (const auto& v : r.values) {
    PutText(&out, ValueText(v));
    ++head.NumStrings;
  }
  head.DataOffset = static_cast<DWORD>(out.size());
  head.DataLength = static_cast<DWORD>(r.data.size());
  out.insert(out.end(), r.data.begin(), r.data.end());
  Pad4(&out);
  // The extra 4 is the closing length itself, so both copies count it: 100 bytes give 104.
  head.Length = static_cast<DWORD>(out.size() + 4);
  const DWORD length = head.Length;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  std::memcpy(out.data(), &head, sizeof(head));
  return out;
}

}  // namespace platform::eventlog
