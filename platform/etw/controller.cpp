// The controller functions: sessions in etw.db, providers told by RELOAD.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/base/text.h"
#include "platform/etw/access.h"
#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_hooks.h"
#include "platform/security/process.h"

namespace platform::etw {

namespace {

// Used in two ways: the least Wnode.BufferSize a caller may pass, and the lowest offset at which a
// name may start, so that a name never overlaps the fixed fields.
constexpr ULONG kPropertiesSize = sizeof(EVENT_TRACE_PROPERTIES);

// A UTF-16 name inside the caller's block, bounded by the block's size.
bool ReadBlockName(const EVENT_TRACE_PROPERTIES* p, ULONG offset, std::wstring* name) {
  // Offset 0 means that the caller gave no name: the result is true with an empty string, which
  // callers must tell apart from false, a malformed block.
  name->clear();
  if (offset == 0) return true;
  if (offset < kPropertiesSize || offset >= p->Wnode.BufferSize) return false;
  const auto* base = reinterpret_cast<const std::uint8_t*>(p);
  std::u16string text;
  // Looks for the terminator only inside the block. With six bytes left after the offset, it reads
  // at most three UTF-16 units, and one of them must be 0. A name that runs to the end
  // unterminated is refused, not cut short.
  for (ULONG at = offset; at + 1 < p->Wnode.BufferSize; at += 2) {
    char16_t c;
    // Copied bytewise because the caller's offset may be odd, where a direct char16_t read would
    // be misaligned.
    std::memcpy(&c, base + at, 2);
    if (c == 0) {
      *name = FromUtf16(text);
      return true;
    }
    text.push_back(c);
  }
  return false;
}

// Best effort: when the offset is unusable or the name does not fit, the block keeps what it had
// there and the caller gets no error.
void WriteBlockName(EVENT_TRACE_PROPERTIES* p, ULONG offset, std::wstring_view name) {
  if (offset < kPropertiesSize || offset >= p->Wnode.BufferSize) return;
  std::u16string text = ToUtf16(name);
  // The terminator counts too: "abc" needs (3 + 1) * 2 = 8 bytes.
  const std::size_t bytes = (text.size() + 1) * 2;
  // Written as a subtraction, which cannot wrap because offset was checked to be below BufferSize.
  if (bytes > p->Wnode.BufferSize - offset) return;
  std::memcpy(reinterpret_cast<std::uint8_t*>(p) + offset, text.c_str(), bytes);
}

// Writes a session's state back into the caller's block. BufferSize must already have been checked
// against kPropertiesSize, since the fixed fields are written without another check.
void FillProperties(const SessionRow& s, EVENT_TRACE_PROPERTIES* p) {
  p->Wnode.Guid = s.guid;
  p->Wnode.HistoricalContext = s.logger_id;
  p->Wnode.Flags |= WNODE_FLAG_TRACED_GUID;
  p->BufferSize = s.buffer_kb;
  p->MinimumBuffers = s.min_buffers;
  p->MaximumBuffers = s.max_buffers;
  p->NumberOfBuffers = s.max_buffers;
  p->LogFileMode = s.mode;
  p->FlushTimer = s.flush_timer;
  // Zeroed first, so that a session without counters reports 0 and not whatever the caller left in
  // the block.
  p->EventsLost = p->BuffersWritten = p->LogBuffersLost = p->RealTimeBuffersLost = 0;
  if (SessionCounters* c = Counters(s.incarnation)) {
    // Events refused at the consumer never reached the session either.
    p->EventsLost = static_cast<ULONG>(c->events_lost.load() + c->rejected.load());
    p->BuffersWritten = static_cast<ULONG>(c->buffers_written.load());
    p->LogBuffersLost = static_cast<ULONG>(c->log_buffers_lost.load());
    p->RealTimeBuffersLost = static_cast<ULONG>(c->realtime_buffers_lost.load());
  }
  WriteBlockName(p, p->LoggerNameOffset, s.name);
}

// Random id that tells one run of a session from a later one with the same name or logger id.
// NotifyProviders also uses it for reply tokens.
std::uint64_t NewIncarnation() {
  GUID g = NewGuid();
  auto bytes = GuidToBytes(g);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value | 1;  // never 0
}

}  // namespace

// Tells every live registration of provider to re-read its rows; with a
// reply socket, waits for their acknowledgements until the deadline.
bool NotifyProviders(const GUID& provider, wire::ControlType type, const wire::ControlMessage& base,
                     ULONG timeout_ms) {
  // A set, because registrations can share a socket: each socket then gets the message once, and
  // the replies can be counted against the sockets reached.
  std::set<std::string> sockets;
  for (const auto& reg : SessionStore::Current()->Registrations(provider)) {
    sockets.insert(reg.socket);
  }
  std::unique_ptr<ReplySocket> reply;
  wire::ControlMessage m = base;
  m.type = type;
  m.guid = provider;
  // The fresh token ties acknowledgements to this call, so a late reply to an earlier one is not
  // counted. The body tells the provider where to answer.
  if (timeout_ms != 0) {
    reply = std::make_unique<ReplySocket>();
    m.token = NewIncarnation();
    m.body = reply->name();
  }
  std::size_t sent = 0;
  for (const auto& socket : sockets) {
    // Failed sends are left out of the count, so a socket that could not be reached does not hold
    // up the wait below.
    if (SendControl(socket, m) == SendResult::kSent) ++sent;
  }
  // Without a timeout the result is true even if no send succeeded: it says nothing about
  // delivery.
  if (!reply) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return reply->Wait(m.token, sent, deadline).size() == sent;
}

}  // namespace platform::etw

using namespace platform::etw;

// Validates the block, stores the session row, creates its counters and reports the result through
// the same block. The handle returned is the logger id, which ControlTraceW and EnableTraceEx2
// look up again.
ULONG StartTraceW(TRACEHANDLE* session_handle, const wchar_t* session_name,
                  EVENT_TRACE_PROPERTIES* properties) {
  if (auto code = TakeInjectedFailure("StartTraceW")) return *code;
  if (!session_handle || !session_name || !*session_name || !properties) {
    return ERROR_INVALID_PARAMETER;
  }
  if (properties->Wnode.BufferSize < kPropertiesSize) return ERROR_INVALID_PARAMETER;
  // The session's name comes from session_name. The name in the block is read only to refuse a bad
  // offset, while the log file name must turn out empty.
  std::wstring ignored, log_file;
  if (!ReadBlockName(properties, properties->LoggerNameOffset, &ignored) ||
      !ReadBlockName(properties, properties->LogFileNameOffset, &log_file)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!log_file.empty() || !(properties->LogFileMode & EVENT_TRACE_REAL_TIME_MODE)) {
    return ERROR_NOT_SUPPORTED;
  }
  GUID guid = properties->Wnode.Guid;
  // Chosen before the access check, so that the check is made on the very GUID the session will
  // carry.
  if (guid == GUID_NULL) guid = platform::NewGuid();
  const auto caller = platform::security::CurrentProcessIdentity();
  if (!IsPrivileged(caller) && !AccessAllowed(guid, caller, TRACELOG_CREATE_REALTIME)) {
    return ERROR_ACCESS_DENIED;
  }
  auto store = SessionStore::Current();
  SessionRow row;
  row.name = session_name;
  row.guid = guid;
  row.mode = properties->LogFileMode;
  row.buffer_kb = properties->BufferSize ? properties->BufferSize : 64;
  row.min_buffers = properties->MinimumBuffers;
  row.max_buffers = properties->MaximumBuffers ? properties->MaximumBuffers : 32;
  row.flush_timer = properties->FlushTimer;
  row.incarnation = NewIncarnation();
  DWORD result = ERROR_SUCCESS;
  // The name check, the choice of id and the insert belong in one transaction: apart, two callers
  // starting at once could both find the name free or pick the same id.
  const bool done = store->Transaction([&] {
    if (store->FindSession(row.name)) {
      result = ERROR_ALREADY_EXISTS;
      return false;
    }
    std::set<std::uint16_t> used;
    for (const auto& s : store->Sessions()) used.insert(s.logger_id);
    // Takes the lowest free id: with 1, 2 and 4 in use, the new session gets 3. Id 0 is never
    // given out, as it marks "none found" below and "look up by name" in ControlTraceW.
    for (std::uint16_t id = 1; id <= kMaxEtwSessions; ++id) {
      if (!used.count(id)) {
        row.logger_id = id;
        break;
      }
    }
    if (row.logger_id == 0) {
      result = ERROR_NO_SYSTEM_RESOURCES;
      return false;
    }
    return store->InsertSession(row);
  });
  // A failed insert leaves result at ERROR_SUCCESS, so that case is reported as ERROR_CANTWRITE.
  if (!done) return result != ERROR_SUCCESS ? result : ERROR_CANTWRITE;
  // Comes after the transaction, so a refused start leaves no counters behind, and before
  // FillProperties, which reads them.
  CreateStats(row.incarnation);
  *session_handle = row.logger_id;
  FillProperties(row, properties);
  return ERROR_SUCCESS;
}

// A nonzero handle wins over the name. Query, update and flush end in the common FillProperties at
// the bottom; stop fills the block itself and returns early.
ULONG ControlTraceW(TRACEHANDLE session_handle, const wchar_t* session_name,
                    EVENT_TRACE_PROPERTIES* properties, ULONG control_code) {
  if (auto code = TakeInjectedFailure("ControlTraceW")) return *code;
  if (!properties) return ERROR_INVALID_PARAMETER;
  if (properties->Wnode.BufferSize < kPropertiesSize) return ERROR_BAD_LENGTH;
  if (control_code > EVENT_TRACE_CONTROL_FLUSH) return ERROR_INVALID_PARAMETER;
  auto store = SessionStore::Current();
  std::optional<SessionRow> session;
  if (session_handle != 0) {
    // Checked before the cast: a handle of 65537 would otherwise narrow to 1 and reach another
    // session.
    if (session_handle <= kMaxEtwSessions) {
      session = store->FindSession(static_cast<std::uint16_t>(session_handle));
    }
  } else if (session_name && *session_name) {
    session = store->FindSession(std::wstring_view(session_name));
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (!session) return ERROR_WMI_INSTANCE_NOT_FOUND;
  if (control_code == EVENT_TRACE_CONTROL_STOP || control_code == EVENT_TRACE_CONTROL_UPDATE) {
    const auto caller = platform::security::CurrentProcessIdentity();
    if (!IsPrivileged(caller) && !AccessAllowed(session->guid, caller, TRACELOG_GUID_ENABLE)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  // Read ahead of the switch because stop still needs the list after the session's row is gone.
  auto enables = store->EnablesOfSession(session->logger_id);
  switch (control_code) {
    case EVENT_TRACE_CONTROL_QUERY:
      break;
    case EVENT_TRACE_CONTROL_UPDATE:
      // Zero means "leave as it is". Only the flush timer and the maximum buffer count can be
      // changed; other fields of the block are overwritten with the stored values on return.
      if (properties->FlushTimer) session->flush_timer = properties->FlushTimer;
      if (properties->MaximumBuffers) session->max_buffers = properties->MaximumBuffers;
      if (!store->UpdateSession(*session)) return ERROR_CANTWRITE;
      for (const auto& e : enables) {
        NotifyProviders(e.provider, wire::ControlType::kReload, {}, 0);
      }
      break;
    case EVENT_TRACE_CONTROL_FLUSH:
      // Does not wait for the providers, so the counters returned may not yet include what this
      // flush sends.
      for (const auto& e : enables) NotifyProviders(e.provider, wire::ControlType::kFlush, {}, 0);
      break;
    case EVENT_TRACE_CONTROL_STOP: {
      // Filled while the counters still exist, since RemoveStats drops them below. The consumers
      // are likewise listed before the session is deleted.
      FillProperties(*session, properties);
      auto consumers = store->Consumers(session->incarnation);
      if (!store->Transaction([&] { return store->DeleteSession(session->logger_id); })) {
        return ERROR_CANTWRITE;
      }
      // Must follow the delete: a consumer that gets an END looks the incarnation up and ignores
      // the message while the row is still there.
      for (const auto& c : consumers) {
        wire::ControlMessage end;
        end.type = wire::ControlType::kEnd;
        end.incarnation = session->incarnation;
        SendControl(c.socket, end);
      }
      // Also after the delete, so that providers re-reading their rows no longer find the session.
      for (const auto& e : enables) NotifyProviders(e.provider, wire::ControlType::kReload, {}, 0);
      RemoveStats(session->incarnation);
      return ERROR_SUCCESS;
    }
  }
  FillProperties(*session, properties);
  return ERROR_SUCCESS;
}

// Enable and disable change the stored row first and then tell the providers to re-read it.
// ERROR_TIMEOUT therefore does not mean that nothing happened: the row stays changed, and only the
// acknowledgements are incomplete.
ULONG EnableTraceEx2(TRACEHANDLE session_handle, LPCGUID provider_id, ULONG control_code,
                     UCHAR level, ULONGLONG match_any_keyword, ULONGLONG match_all_keyword,
                     ULONG timeout_ms, ENABLE_TRACE_PARAMETERS* enable_parameters) {
  if (auto code = TakeInjectedFailure("EnableTraceEx2")) return *code;
  if (!provider_id || control_code > EVENT_CONTROL_CODE_CAPTURE_STATE || session_handle == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto store = SessionStore::Current();
  std::optional<SessionRow> session;
  if (session_handle <= kMaxEtwSessions) {
    session = store->FindSession(static_cast<std::uint16_t>(session_handle));
  }
  if (!session) return ERROR_WMI_INSTANCE_NOT_FOUND;
  const auto caller = platform::security::CurrentProcessIdentity();
  // The right is asked for on the provider's GUID, not on the session's.
  if (!AccessAllowed(*provider_id, caller, TRACELOG_GUID_ENABLE)) return ERROR_ACCESS_DENIED;
  wire::ControlMessage message;
  message.logger_id = session->logger_id;
  message.incarnation = session->incarnation;
  message.level = level;
  message.any = match_any_keyword;
  message.all = match_all_keyword;
  // Capture state is a one-time request: it stores nothing, and the providers get level and
  // keywords from the message itself.
  if (control_code == EVENT_CONTROL_CODE_CAPTURE_STATE) {
    return NotifyProviders(*provider_id, wire::ControlType::kCapture, message, timeout_ms)
               ? ERROR_SUCCESS
               : ERROR_TIMEOUT;
  }
  bool written = false;
  if (control_code == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
    EnableRow row;
    row.logger_id = session->logger_id;
    row.provider = *provider_id;
    row.level = level;
    // No keyword restriction: the tracers pass 0 and expect every event.
    row.any = match_any_keyword ? match_any_keyword : ~ULONGLONG{0};
    row.all = match_all_keyword;
    row.properties = enable_parameters ? enable_parameters->EnableProperty : 0;
    written = store->PutEnable(row);
  } else {
    written = store->DeleteEnable(session->logger_id, *provider_id);
  }
  if (!written) return ERROR_CANTWRITE;
  return NotifyProviders(*provider_id, wire::ControlType::kReload, message, timeout_ms)
             ? ERROR_SUCCESS
             : ERROR_TIMEOUT;
}

// Builds the whole answer in a vector before touching the caller's buffer, so the needed length is
// known and a short buffer is never partly filled.
ULONG EnumerateTraceGuidsEx(TRACE_QUERY_INFO_CLASS info_class, PVOID in_buffer,
                            ULONG in_buffer_size, PVOID out_buffer, ULONG out_buffer_size,
                            ULONG* return_length) {
  if (!return_length) return ERROR_INVALID_PARAMETER;
  auto store = SessionStore::Current();
  std::vector<std::uint8_t> out;
  auto append = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  if (info_class == TraceGuidQueryList) {
    // The set merges both sources: a provider that is registered as well as enabled is listed
    // once.
    std::set<GUID> guids;
    for (const auto& r : store->AllRegistrations()) guids.insert(r.provider);
    for (const auto& e : store->Enables()) guids.insert(e.provider);
    for (const auto& g : guids) append(&g, sizeof(GUID));
  } else if (info_class == TraceGuidQueryInfo) {
    if (!in_buffer || in_buffer_size != sizeof(GUID)) return ERROR_INVALID_PARAMETER;
    GUID guid;
    std::memcpy(&guid, in_buffer, sizeof(GUID));
    auto regs = store->Registrations(guid);
    auto enables = store->EnablesOfProvider(guid);
    if (regs.empty() && enables.empty()) return ERROR_WMI_GUID_NOT_FOUND;
    std::vector<TRACE_ENABLE_INFO> infos;
    for (const auto& e : enables) {
      TRACE_ENABLE_INFO info;
      info.IsEnabled = 1;
      info.Level = e.level;
      info.LoggerId = e.logger_id;
      info.EnableProperty = e.properties;
      info.MatchAnyKeyword = e.any;
      info.MatchAllKeyword = e.all;
      infos.push_back(info);
    }
    TRACE_GUID_INFO head;
    // A provider that is enabled but not registered yet is shown as a single instance with the
    // pre-enable flag and no process.
    head.InstanceCount = regs.empty() ? 1 : static_cast<ULONG>(regs.size());
    append(&head, sizeof(head));
    const std::size_t count = regs.empty() ? 1 : regs.size();
    for (std::size_t i = 0; i < count; ++i) {
      TRACE_PROVIDER_INSTANCE_INFO instance;
      instance.EnableCount = static_cast<ULONG>(infos.size());
      // One instance's full length: its header, one entry per enabling session and the trailing
      // start time. NextOffset counts from the instance's own start and is 0 on the last. With two
      // registrations and one enable, the first holds sizeof(instance) + sizeof(TRACE_ENABLE_INFO)
      // + 8 and the second 0.
      const ULONG size = static_cast<ULONG>(
          sizeof(instance) + infos.size() * sizeof(TRACE_ENABLE_INFO) + sizeof(ULONGLONG));
      instance.NextOffset = i + 1 < count ? size : 0;
      if (regs.empty()) {
        instance.Flags = TRACE_PROVIDER_FLAG_PRE_ENABLE;
      } else {
        instance.Pid = regs[i].pid;
        instance.Flags = regs[i].classic ? TRACE_PROVIDER_FLAG_LEGACY : 0;
      }
      append(&instance, sizeof(instance));
      for (const auto& info : infos) append(&info, sizeof(info));
      const ULONGLONG started =
          regs.empty() ? 0 : platform::security::ProcessStartTicksToFileTime(regs[i].start_time);
      append(&started, sizeof(started));
    }
  } else {
    return ERROR_NOT_SUPPORTED;
  }
  *return_length = static_cast<ULONG>(out.size());
  // The length is already stored, so a caller can ask with no buffer, allocate and call again. An
  // empty list succeeds even with a null buffer.
  if (out_buffer_size < out.size() || (!out_buffer && !out.empty())) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (!out.empty()) std::memcpy(out_buffer, out.data(), out.size());
  return ERROR_SUCCESS;
}

ULONG EnableTrace(ULONG, ULONG, ULONG, LPCGUID, TRACEHANDLE) {
  return ERROR_NOT_SUPPORTED;
}
