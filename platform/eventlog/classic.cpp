// The classic event-log API: event sources and sequential reads of EVENTLOGRECORD.
#include <unistd.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/eventlog/classic_record.h"
#include "platform/eventlog/objects.h"
#include "platform/eventlog/store.h"
#include "platform/registry/registry.h"

namespace platform::eventlog {

using namespace detail;

namespace {

constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog";
// The largest buffer a single read accepts, 524,287 bytes; a larger request is a bad parameter.
constexpr DWORD kMaxReadSize = 0x7FFFF;
// The limit on raw data per event, 60 KiB.
constexpr DWORD kMaxReportData = 61440;
// Records fetched from the store at a time. A batch shorter than this tells ReadEventLogW that it
// has reached the end.
constexpr std::size_t kReadBatch = 64;
// The keyword every classic event carries.
constexpr std::uint64_t kEventLogClassicKeyword = 0x0080000000000000ull;

// What a handle from RegisterEventSourceW refers to. The log is looked up once at registration, so
// later registry changes do not move an open source to another log.
struct EventSource : KernelObject {
  std::u16string log;
  std::u16string source;
};

// An open log with its own read position, so two handles on one channel advance independently. The
// mutex guards last.
struct ClassicLog : KernelObject {
  std::mutex mutex;
  std::u16string channel;
  std::uint64_t last = 0;  // the record last read; 0 before the first read
};

bool LocalServer(const wchar_t* server) {
  return !server || !*server;
}

// The log whose key holds the source as a subkey; Application when none does.
std::u16string LogOfSource(const std::wstring& source) {
  using namespace platform::registry;
  HKEY root = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) == ERROR_SUCCESS) {
    std::wstring log;
    // Logs are tried in enumeration order and the first with a matching subkey wins. Both keys are
    // closed on the way out.
    for (DWORD i = 0; RegEnumKeyEx(root, i, &log) == ERROR_SUCCESS; ++i) {
      HKEY key = nullptr;
      if (RegOpenKeyEx(root, log + L"\\" + source, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        RegCloseKey(root);
        // The channel's own spelling when it exists.
        if (auto channel = Store::Current()->FindChannel(ToUtf16(log))) return channel->name;
        return ToUtf16(log);
      }
    }
    RegCloseKey(root);
  }
  return u"Application";
}

// Reads the count in the second byte: 5 sub-authorities give 8 + 4 * 5 = 28 bytes. The caller
// checks that count before relying on the length.
std::size_t SidLength(const void* sid) {
  // Revision, sub-authority count, 6-byte authority, then the sub-authorities.
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return 8 + 4 * std::size_t{bytes[1]};
}

}  // namespace

HANDLE RegisterEventSourceW(const wchar_t* server, const wchar_t* source) {
  return GuardedCall<HANDLE>(nullptr, [&]() -> HANDLE {
    // FailCall yields a BOOL-style result, so the comma expression replaces it with the null
    // handle this function returns on failure.
    if (auto code = TakeFailure("RegisterEventSourceW")) return FailCall(*code), nullptr;
    if (!LocalServer(server)) return FailCall(RPC_S_SERVER_UNAVAILABLE), nullptr;
    if (!source || !*source) return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    auto handle = std::make_shared<EventSource>();
    handle->source = ToUtf16(source);
    handle->log = LogOfSource(source);
    return InsertHandle(handle);
  });
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, const void* user_sid,
                  WORD num_strings, DWORD data_size, const wchar_t** strings,
                  const void* raw_data) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("ReportEventW")) return FailCall(*code);
    auto source = ReferenceHandleAs<EventSource>(event_log);
    if (!source) return FailCall(ERROR_INVALID_HANDLE);
    // Null pointers are accepted when their count or size is zero, so an event may carry neither
    // strings nor data.
    if ((num_strings && !strings) || (data_size && !raw_data) || data_size > kMaxReportData) {
      return FailCall(ERROR_INVALID_PARAMETER);
    }
    EventRecord r;
    r.channel = source->log;
    r.provider = source->source;
    r.classic = true;
    r.event_type = type;
    r.level = LevelOfEventType(type);
    r.task = category;
    // The 32-bit id is split in two: 0xC0000064 gives event id 0x64 (100) and qualifiers 0xC000.
    r.event_id = static_cast<std::uint16_t>(event_id & 0xFFFF);
    r.qualifiers = static_cast<std::uint16_t>(event_id >> 16);
    r.keywords = kEventLogClassicKeyword;
    r.time_created = CurrentClock()->NowFileTime();
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.tid = GetCurrentThreadId();
    r.computer = ToUtf16(GetComputerName());
    if (user_sid) {
      const auto* bytes = static_cast<const std::uint8_t*>(user_sid);
      // A SID holds at most 15 sub-authorities, so the copy below never exceeds 8 + 4 * 15 = 68
      // bytes.
      if (bytes[1] > 15) return FailCall(ERROR_INVALID_SID);
      r.user_sid.assign(bytes, bytes + SidLength(user_sid));
    }
    for (WORD i = 0; i < num_strings; ++i) {
      // One null string fails the whole call; nothing has been stored yet, so no partial event
      // remains.
      if (!strings[i]) return FailCall(ERROR_INVALID_PARAMETER);
      r.values.push_back(EventValue::String(u"", ToUtf16(strings[i])));
    }
    if (data_size) {
      const auto* bytes = static_cast<const std::uint8_t*>(raw_data);
      r.data.assign(bytes, bytes + data_size);
    }
    // Append takes a vector, so the single record travels as a batch of one. r is moved from here
    // on; use batch[0].
    std::vector<EventRecord> batch{std::move(r)};
    auto store = Store::Current();
    if (!store->FindChannel(batch[0].channel)) {
      // A log named in the registry that has no channel yet gets one.
      ChannelInfo channel;
      channel.name = batch[0].channel;
      channel.classic = true;
      store->EnsureChannel(channel);
    }
    if (DWORD rc = store->Append(&batch); rc != ERROR_SUCCESS) return FailCall(rc);
    return TRUE;
  });
}

BOOL DeregisterEventSource(HANDLE event_log) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    // The type check comes first so that a handle of another kind, such as one from OpenEventLogW,
    // is refused and stays open.
    if (!ReferenceHandleAs<EventSource>(event_log)) return FailCall(ERROR_INVALID_HANDLE);
    return CloseHandle(event_log) ? TRUE : FALSE;
  });
}

HANDLE OpenEventLogW(const wchar_t* server, const wchar_t* source) {
  return GuardedCall<HANDLE>(nullptr, [&]() -> HANDLE {
    if (auto code = TakeFailure("OpenEventLogW")) return FailCall(*code), nullptr;
    if (!LocalServer(server)) return FailCall(RPC_S_SERVER_UNAVAILABLE), nullptr;
    if (!source) return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    auto store = Store::Current();
    if (!store->ok()) return FailCall(ERROR_CANTOPEN), nullptr;
    auto log = std::make_shared<ClassicLog>();
    // A name that matches no channel opens Application instead of failing.
    auto channel = store->FindChannel(ToUtf16(source));
    log->channel = channel ? channel->name : std::u16string(u"Application");
    // Read access is checked on the channel actually resolved, before any handle exists, so a
    // refusal leaves nothing to close.
    if (DWORD rc = CheckChannelRead(log->channel); rc != ERROR_SUCCESS)
      return FailCall(rc), nullptr;
    return InsertHandle(log);
  });
}

// Fills the buffer with as many whole records as fit, fetching them from the store in batches. The
// handle's position advances per copied record, so the next sequential call resumes right after
// the last one returned.
BOOL ReadEventLogW(HANDLE event_log, DWORD read_flags, DWORD record_offset, void* buffer,
                   DWORD bytes_to_read, DWORD* bytes_read, DWORD* min_bytes_needed) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("ReadEventLogW")) return FailCall(*code);
    auto log = ReferenceHandleAs<ClassicLog>(event_log);
    if (!log) return FailCall(ERROR_INVALID_HANDLE);
    const DWORD how = read_flags & (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ);
    const DWORD way = read_flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
    // Exactly one flag of each pair must be set: both together equal neither constant and fail
    // like none at all. Unknown flags are refused too.
    if ((how != EVENTLOG_SEQUENTIAL_READ && how != EVENTLOG_SEEK_READ) ||
        (way != EVENTLOG_FORWARDS_READ && way != EVENTLOG_BACKWARDS_READ) ||
        (read_flags & ~(how | way)) || !bytes_read || !min_bytes_needed ||
        bytes_to_read > kMaxReadSize || (bytes_to_read && !buffer)) {
      return FailCall(ERROR_INVALID_PARAMETER);
    }
    const bool backwards = way == EVENTLOG_BACKWARDS_READ;
    *bytes_read = 0;
    *min_bytes_needed = 0;
    // Held for the whole call, so concurrent reads on one handle cannot return the same records or
    // mix up the position.
    std::lock_guard lock(log->mutex);
    auto store = Store::Current();
    // The cursor the store reads after (forwards) or before (backwards).
    std::uint64_t cursor = log->last;
    if (how == EVENTLOG_SEEK_READ) {
      if (record_offset == 0) return FailCall(ERROR_INVALID_PARAMETER);
      // The cursor is exclusive, so it starts one step before the wanted record: for record 10,
      // that is 9 forwards and 11 backwards. Widening to 64 bits first keeps the largest offset
      // from wrapping; offset 0 was refused above because the subtraction would wrap.
      cursor = backwards ? std::uint64_t{record_offset} + 1 : std::uint64_t{record_offset} - 1;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    DWORD used = 0;
    bool any = false;
    while (true) {
      auto batch = store->Read(log->channel, cursor, backwards, kReadBatch);
      // A seek names a record: one that is not there (never written, or
      // dropped) is a bad parameter, never the next record nor the end.
      if (how == EVENTLOG_SEEK_READ && !any &&
          (batch.empty() || batch.front().record_id != record_offset)) {
        return FailCall(ERROR_INVALID_PARAMETER);
      }
      if (batch.empty()) break;
      for (const auto& r : batch) {
        const auto bytes = BuildEventLogRecord(r);
        // used never exceeds bytes_to_read, so the subtraction cannot wrap. With a 450-byte buffer
        // and records of 200 and 300 bytes, the first is copied, the second exceeds the 250 left,
        // and the call succeeds with 200 bytes.
        if (bytes.size() > bytes_to_read - used) {
          // When not even the first record fits, its size is reported and the position stays put,
          // so a retry with a larger buffer gets the same record. A zero-byte read can thus be
          // used to ask for the size.
          if (!any) {
            *min_bytes_needed = static_cast<DWORD>(bytes.size());
            return FailCall(ERROR_INSUFFICIENT_BUFFER);
          }
          *bytes_read = used;
          return TRUE;
        }
        std::memcpy(out + used, bytes.data(), bytes.size());
        used += static_cast<DWORD>(bytes.size());
        any = true;
        // Moved only after the copy, so a record that did not fit is not skipped. Seek reads move
        // it too, and a later sequential read continues from there.
        log->last = r.record_id;
        cursor = r.record_id;
      }
      // A short batch means the log has no more records this way, which saves a further read that
      // would come back empty.
      if (batch.size() < kReadBatch) break;
    }
    // End of file is reported only when nothing was copied; a call that reaches the end after some
    // records succeeds, and the next one gets this error.
    if (!any) return FailCall(ERROR_HANDLE_EOF);
    *bytes_read = used;
    return TRUE;
  });
}

BOOL GetNumberOfEventLogRecords(HANDLE event_log, DWORD* number) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("GetNumberOfEventLogRecords")) return FailCall(*code);
    auto log = ReferenceHandleAs<ClassicLog>(event_log);
    // An event-source handle is refused here as well: the handle must refer to a log opened for
    // reading.
    if (!log) return FailCall(ERROR_INVALID_HANDLE);
    if (!number) return FailCall(ERROR_INVALID_PARAMETER);
    *number = static_cast<DWORD>(Store::Current()->Count(log->channel));
    return TRUE;
  });
}

BOOL GetOldestEventLogRecord(HANDLE event_log, DWORD* oldest) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("GetOldestEventLogRecord")) return FailCall(*code);
    auto log = ReferenceHandleAs<ClassicLog>(event_log);
    // The handle is checked before the output pointer, so a call with both wrong reports the
    // handle.
    if (!log) return FailCall(ERROR_INVALID_HANDLE);
    if (!oldest) return FailCall(ERROR_INVALID_PARAMETER);
    *oldest = static_cast<DWORD>(Store::Current()->Oldest(log->channel));
    return TRUE;
  });
}

BOOL CloseEventLog(HANDLE event_log) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    // Checks the type before closing, as DeregisterEventSource does, so each kind of handle is
    // closed only by its own function.
    if (!ReferenceHandleAs<ClassicLog>(event_log)) return FailCall(ERROR_INVALID_HANDLE);
    return CloseHandle(event_log) ? TRUE : FALSE;
  });
}

}  // namespace platform::eventlog
