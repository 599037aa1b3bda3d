// The bytes that travel between the processes of a host root: event batches
// (one datagram per writer buffer) and the small control messages of providers,
// controllers and consumers. Every length is checked before it is read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/etw/etw.h"

namespace platform::etw::wire {

inline constexpr std::uint32_t kBatchMagic = 0x31424556;    // "VEB1"
inline constexpr std::uint32_t kControlMagic = 0x31434556;  // "VEC1"
inline constexpr std::uint16_t kBatchVersion = 1;
inline constexpr std::size_t kBatchHeaderSize = 24;
inline constexpr std::size_t kRecordHeaderSize = 100;
inline constexpr std::size_t kMaxRecordSize = 65535;
inline constexpr std::size_t kMaxUserData = kMaxRecordSize - kRecordHeaderSize;

// One event as it travels: the header fields of EVENT_HEADER that a record
// carries, plus the related activity id.
struct RecordHeader {
  std::uint16_t flags = 0;
  std::uint16_t event_property = 0;
  GUID provider;
  EVENT_DESCRIPTOR descriptor;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::int64_t timestamp = 0;
  GUID activity;
  GUID related_activity;
  std::uint32_t kernel_time = 0;
  std::uint32_t user_time = 0;
};

struct RecordView {
  RecordHeader header;
  const std::uint8_t* user_data = nullptr;
  std::uint16_t user_data_length = 0;
};

struct BatchHeader {
  std::uint16_t event_count = 0;
  std::uint64_t incarnation = 0;
  std::uint32_t writer_pid = 0;
};

// Appends one record (header and user data pieces) to out; false when it
// would exceed the 65535-byte record limit (nothing appended).
bool AppendRecord(std::vector<std::uint8_t>* out, const RecordHeader& header,
                  std::span<const std::span<const std::uint8_t>> pieces);
// Writes one record at `at`, which has room for kRecordHeaderSize + user
// bytes; user is the pieces' total size, at most kMaxUserData. Inline: the
// writer runs it for every event.
inline void WriteRecord(std::uint8_t* at, const RecordHeader& h,
                        std::span<const std::span<const std::uint8_t>> pieces, std::size_t user) {
  // From the descriptor to the user time the header lies in memory as the
  // fields follow each other on the wire (little-endian, no padding between
  // them): that run is one copy of fixed size, not a store per field.
  static_assert(std::endian::native == std::endian::little);
  static_assert(sizeof(GUID) == 16 && sizeof(EVENT_DESCRIPTOR) == 16);
  static_assert(offsetof(EVENT_DESCRIPTOR, Version) == 2 &&
                offsetof(EVENT_DESCRIPTOR, Channel) == 3 &&
                offsetof(EVENT_DESCRIPTOR, Level) == 4 && offsetof(EVENT_DESCRIPTOR, Opcode) == 5 &&
                offsetof(EVENT_DESCRIPTOR, Task) == 6 && offsetof(EVENT_DESCRIPTOR, Keyword) == 8);
  constexpr std::size_t kRun = offsetof(RecordHeader, descriptor);
  static_assert(offsetof(RecordHeader, pid) == kRun + 16 &&
                offsetof(RecordHeader, tid) == kRun + 20 &&
                offsetof(RecordHeader, timestamp) == kRun + 24 &&
                offsetof(RecordHeader, activity) == kRun + 32 &&
                offsetof(RecordHeader, related_activity) == kRun + 48 &&
                offsetof(RecordHeader, kernel_time) == kRun + 64 &&
                offsetof(RecordHeader, user_time) == kRun + 68);
  constexpr std::size_t kRunBytes = 72;
  static_assert(offsetof(RecordHeader, event_property) == offsetof(RecordHeader, flags) + 2);
  const auto size = static_cast<std::uint16_t>(kRecordHeaderSize + user);
  const auto user_length = static_cast<std::uint16_t>(user);
  std::memcpy(at, &size, 2);
  std::memcpy(at + 2, &h.flags, 4);  // the flags and the event property
  std::memcpy(at + 6, &user_length, 2);
  std::memcpy(at + 8, &h.provider, sizeof(GUID));
  std::memcpy(at + 24, reinterpret_cast<const std::uint8_t*>(&h) + kRun, kRunBytes);
  std::memset(at + 24 + kRunBytes, 0, 4);
  static_assert(24 + kRunBytes + 4 == kRecordHeaderSize);
  std::uint8_t* data = at + kRecordHeaderSize;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(data, piece.data(), piece.size());
    data += piece.size();
  }
}
void WriteBatchHeader(std::uint8_t* out, const BatchHeader& header);

// Parses a whole datagram: false for anything malformed (bad magic or version,
// a record size that lies, a count that does not match, trailing bytes), in
// which case records is left empty.
bool ParseBatch(std::span<const std::uint8_t> datagram, BatchHeader* header,
                std::vector<RecordView>* records);

// Checks a whole datagram as ParseBatch does, without building the views:
// once it says yes, ParseRecord walks its records one after the other.
bool CheckBatch(std::span<const std::uint8_t> datagram, BatchHeader* header);

// Parses one record at the start of bytes (the recording file shares the layout);
// returns its size or 0 when malformed.
std::size_t ParseRecord(std::span<const std::uint8_t> bytes, RecordView* record);
// The same checks, with the fields a consumer sees copied straight into its
// record (header, user data); the record's other fields are left alone.
std::size_t ParseRecordInto(std::span<const std::uint8_t> bytes, EVENT_RECORD* record);

// ParseRecordInto's copy without its checks, for a record whose lengths are
// known good (CheckBatch accepted its datagram): fills the same fields and
// returns the record's size. Inline: a consumer runs it for every event.
inline std::size_t CopyRecordInto(const std::uint8_t* at, EVENT_RECORD* record) {
  // The fixed offsets of the record header that WriteRecord writes.
  constexpr std::size_t kFlags = 2, kUser = 6, kProvider = 8, kPid = 40, kTimestamp = 48,
                        kActivity = 56, kKernelTime = 88;
  static_assert(sizeof(EVENT_DESCRIPTOR) == 16 &&
                offsetof(EVENT_HEADER, EventDescriptor) == offsetof(EVENT_HEADER, ProviderId) + 16);
  static_assert(offsetof(EVENT_HEADER, HeaderType) == 2 &&
                offsetof(EVENT_HEADER, EventProperty) == offsetof(EVENT_HEADER, Flags) + 2);
  static_assert(offsetof(EVENT_HEADER, ProcessId) == offsetof(EVENT_HEADER, ThreadId) + 4 &&
                offsetof(EVENT_HEADER, UserTime) == offsetof(EVENT_HEADER, KernelTime) + 4);
  EVENT_HEADER& h = record->EventHeader;
  auto* out = reinterpret_cast<std::uint8_t*>(&h);
  std::uint16_t size, user;
  std::memcpy(&size, at, sizeof(size));
  std::memcpy(&user, at + kUser, sizeof(user));
  // Size and header type, then the flags and event property as they travel.
  h.Size = sizeof(EVENT_HEADER);
  h.HeaderType = 0;
  std::memcpy(out + offsetof(EVENT_HEADER, Flags), at + kFlags, 4);
  // The provider and the descriptor lie side by side on the wire and in the header.
  std::memcpy(out + offsetof(EVENT_HEADER, ProviderId), at + kProvider, 32);
  // The wire carries the process id before the thread id; the header the other way round.
  std::uint32_t ids[2];
  std::memcpy(ids, at + kPid, sizeof(ids));
  h.ProcessId = ids[0];
  h.ThreadId = ids[1];
  std::memcpy(&h.TimeStamp, at + kTimestamp, sizeof(h.TimeStamp));
  std::memcpy(&h.ActivityId, at + kActivity, sizeof(h.ActivityId));
  std::memcpy(out + offsetof(EVENT_HEADER, KernelTime), at + kKernelTime, 8);
  record->UserDataLength = user;
  record->UserData = const_cast<std::uint8_t*>(at + kRecordHeaderSize);
  return size;
}

// Control messages to a provider's or a consumer's socket.
enum class ControlType : std::uint16_t {
  kReload = 1,   // providers: re-read enables and consumers of guid
  kCapture = 2,  // providers: capture state for one session
  kFlush = 3,    // providers: send every buffer now, mark consumers, ACK to reply
  kAck = 4,      // reply to kReload/kFlush that asked for one
  kEnd = 5,      // consumers: the session was stopped
  kMark = 6,     // consumers: every batch of writer pid before this one is sent
};

struct ControlMessage {
  ControlType type = ControlType::kReload;
  std::uint64_t token = 0;
  std::uint32_t sender_pid = 0;
  GUID guid;
  std::uint64_t incarnation = 0;
  std::uint16_t logger_id = 0;
  std::uint8_t level = 0;
  std::uint8_t is_enabled = 0;
  std::uint64_t any = 0;
  std::uint64_t all = 0;
  std::string body;  // reply socket path (requests) or marked consumer names (ACK)
};

inline constexpr std::size_t kControlHeaderSize = 80;
inline constexpr std::size_t kMaxControlBody = 4096;

std::vector<std::uint8_t> EncodeControl(const ControlMessage& message);
bool ParseControl(std::span<const std::uint8_t> bytes, ControlMessage* message);

// The magic of a datagram (0 when shorter than four bytes).
std::uint32_t Magic(std::span<const std::uint8_t> bytes);

}  // namespace platform::etw::wire
