// One dispatched record with its lazily fetched layout, and the process-wide
// cache of decoded layouts per (provider, event id, version).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"

namespace etw {

class event_info_cache {
 public:
  static event_info_cache& instance();

  // The layout of the record's event, fetched once and kept for the life of
  // the process (the pointer stays valid without the lock).
  const TRACE_EVENT_INFO* get(const EVENT_RECORD& record);

 private:
  // Provider GUID (16 bytes), event id (2), version (1); the opcode is not part of it.
  struct key {
    std::uint8_t bytes[19];
    bool operator==(const key& other) const {
      return std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
    }
  };
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept;
  };

  std::recursive_mutex mutex_;
  std::unordered_map<key, std::unique_ptr<std::vector<std::uint8_t>>, key_hash> entries_;
};

namespace property_info {
// The size in bytes of the named property of the record (name: NUL-terminated
// UTF-16, as inside the layout). Error "Unable to get size of property".
ULONG size(const char16_t* name, const EVENT_RECORD& record);
}  // namespace property_info

// Lives on the trace thread for one OnEvent call.
class event {
 public:
  explicit event(const EVENT_RECORD& record) : record_(&record) {}

  USHORT id() const { return record_->EventHeader.EventDescriptor.Id; }
  UCHAR version() const { return record_->EventHeader.EventDescriptor.Version; }
  UCHAR opcode() const { return record_->EventHeader.EventDescriptor.Opcode; }
  ULONG process_id() const { return record_->EventHeader.ProcessId; }
  LONGLONG time_stamp() const { return record_->EventHeader.TimeStamp; }
  // The task's name from the layout, "<empty>" when it has none.
  std::wstring task_name();
  const TRACE_EVENT_INFO* info() {
    if (!info_) info_ = event_info_cache::instance().get(*record_);
    return info_;
  }
  const EVENT_RECORD& record() const { return *record_; }

 private:
  const EVENT_RECORD* record_;
  const TRACE_EVENT_INFO* info_ = nullptr;
};

// The UTF-16 text at an offset of a layout block.
std::wstring layout_text(const TRACE_EVENT_INFO* info, ULONG offset);

}  // namespace etw
