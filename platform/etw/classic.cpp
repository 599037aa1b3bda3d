// Classic registration for the kernel's WMI bridge: one control GUID, enable
// requests 4 and 5 carrying the session's logger id, and TraceEvent into that
// one session, with the class-event rules below.
#include <cstring>

#include "platform/base/error.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_hooks.h"
#include "platform/etw/writer.h"

using platform::etw::SessionLink;
using platform::etw::Writer;

namespace {

// A class event (type 0xFF, level 0xFF or 0xFE, version 0xFFFF or 0xFFFE)
// carries its own descriptor in its first data item, and with version 0xFFFF
// its activity id in the second; it is delivered as a manifest event.
bool IsClassEvent(const EVENT_TRACE_HEADER& h) {
  return h.ClassType == 0xFF && (h.ClassLevel == 0xFF || h.ClassLevel == 0xFE) &&
         (h.ClassVersion == 0xFFFF || h.ClassVersion == 0xFFFE);
}

// The logger id of a handle from an enable request (its low 16 bits).
std::uint16_t LoggerIdOf(TRACEHANDLE handle) {
  return static_cast<std::uint16_t>(handle & 0xFFFF);
}

// The enable of a classic registration of this process on the session; sets
// the last error as GetTraceEnableLevel/Flags do.
bool ClassicLink(TRACEHANDLE session_handle, SessionLink* link) {
  const std::uint16_t id = LoggerIdOf(session_handle);
  if (id == 0 || id > kMaxEtwSessions || !Writer::Instance().FindClassic(id, link)) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  platform::SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST request_address, PVOID request_context, LPCGUID control_guid,
                          ULONG guid_count, TRACE_GUID_REGISTRATION* trace_guid_reg, const wchar_t*,
                          const wchar_t*, TRACEHANDLE* registration_handle) {
  if (auto code = platform::etw::TakeInjectedFailure("RegisterTraceGuidsW")) return *code;
  if (!request_address || !control_guid || !registration_handle ||
      (guid_count && !trace_guid_reg)) {
    return ERROR_INVALID_PARAMETER;
  }
  REGHANDLE handle = 0;
  ULONG rc = Writer::Instance().Register(*control_guid, nullptr, request_context, true, &handle,
                                         request_address);
  if (rc != ERROR_SUCCESS) return rc;
  *registration_handle = handle;
  for (ULONG i = 0; i < guid_count; ++i) {
    trace_guid_reg[i].RegHandle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
  }
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle) {
  return Writer::Instance().Unregister(registration_handle);
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) {
  if (!buffer) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  WNODE_HEADER wnode;
  std::memcpy(&wnode, buffer, sizeof(wnode));
  return wnode.HistoricalContext;
}

// Level and flags come from the handle's enable context, so two providers
// of one process enabled on one session each read their own; a bare logger
// id (no context) reads the session's first classic enable.
UCHAR GetTraceEnableLevel(TRACEHANDLE session_handle) {
  SessionLink link;
  if (!ClassicLink(session_handle, &link)) return 0;
  return session_handle > 0xFFFF ? static_cast<UCHAR>(session_handle >> 16) : link.level;
}

ULONG GetTraceEnableFlags(TRACEHANDLE session_handle) {
  SessionLink link;
  if (!ClassicLink(session_handle, &link)) return 0;
  return session_handle > 0xFFFF ? static_cast<ULONG>(session_handle >> 32)
                                 : static_cast<ULONG>(link.any & 0xFFFFFFFFu);
}

ULONG TraceEvent(TRACEHANDLE session_handle, EVENT_TRACE_HEADER* event) {
  if (auto code = platform::etw::TakeInjectedFailure("TraceEvent")) return *code;
  if (!event || event->Size < sizeof(EVENT_TRACE_HEADER)) return ERROR_INVALID_PARAMETER;
  SessionLink link;
  auto& writer = Writer::Instance();
  const std::uint16_t logger_id = LoggerIdOf(session_handle);
  if (logger_id == 0 || logger_id > kMaxEtwSessions) return ERROR_INVALID_HANDLE;
  // The event's own GUID picks among this process's registrations on the session.
  GUID named = GUID_NULL;
  if (event->Flags & WNODE_FLAG_USE_GUID_PTR) {
    std::uint64_t pointer = 0;
    std::memcpy(&pointer, &event->Guid, sizeof(pointer));
    if (pointer) std::memcpy(&named, reinterpret_cast<const void*>(pointer), sizeof(GUID));
  } else {
    named = event->Guid;
  }
  auto reg = writer.FindClassic(logger_id, &link, &named);
  if (!reg) return ERROR_INVALID_HANDLE;

  // The data: MOF items after the header, or the bytes that follow it.
  std::vector<std::span<const std::uint8_t>> items;
  const auto* base = reinterpret_cast<const std::uint8_t*>(event);
  const std::size_t extra = event->Size - sizeof(EVENT_TRACE_HEADER);
  if (event->Flags & WNODE_FLAG_USE_MOF_PTR) {
    if (extra % sizeof(MOF_FIELD) != 0) return ERROR_INVALID_PARAMETER;
    for (std::size_t i = 0; i < extra / sizeof(MOF_FIELD); ++i) {
      MOF_FIELD field;
      std::memcpy(&field, base + sizeof(EVENT_TRACE_HEADER) + i * sizeof(MOF_FIELD), sizeof(field));
      if (field.Length && !field.DataPtr) return ERROR_INVALID_PARAMETER;
      items.emplace_back(
          reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(field.DataPtr)),
          field.Length);
    }
  } else if (extra) {
    // Inline data of a class event: its descriptor (and activity id) lead
    // the bytes, so they become items of their own, as with MOF pointers.
    std::span<const std::uint8_t> rest(base + sizeof(EVENT_TRACE_HEADER), extra);
    if (IsClassEvent(*event)) {
      const std::size_t leading = event->ClassVersion == 0xFFFF ? 2 : 1;
      for (std::size_t i = 0; i < leading && rest.size() >= 16; ++i) {
        items.push_back(rest.first(16));
        rest = rest.subspan(16);
      }
    }
    if (!rest.empty()) items.push_back(rest);
  }

  platform::etw::wire::RecordHeader header;
  if (event->Flags & WNODE_FLAG_USE_GUID_PTR) {
    std::uint64_t pointer = 0;
    std::memcpy(&pointer, &event->Guid, sizeof(pointer));
    if (!pointer) return ERROR_INVALID_PARAMETER;
    std::memcpy(&header.provider, reinterpret_cast<const void*>(pointer), sizeof(GUID));
  } else {
    header.provider = event->Guid;
  }
  if (header.provider == GUID_NULL) header.provider = reg->guid;
  header.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  std::size_t first_data = 0;
  if (IsClassEvent(*event)) {
    const bool with_activity = event->ClassVersion == 0xFFFF;
    if (items.size() < (with_activity ? 2u : 1u) || items[0].size() != sizeof(EVENT_DESCRIPTOR) ||
        (with_activity && items[1].size() != sizeof(GUID))) {
      return ERROR_INVALID_PARAMETER;
    }
    std::memcpy(&header.descriptor, items[0].data(), sizeof(EVENT_DESCRIPTOR));
    if (with_activity) std::memcpy(&header.activity, items[1].data(), sizeof(GUID));
    first_data = with_activity ? 2 : 1;
  } else {
    header.flags |= EVENT_HEADER_FLAG_CLASSIC_HEADER;
    header.descriptor.Version = static_cast<UCHAR>(event->ClassVersion);
    header.descriptor.Level = event->ClassLevel;
    header.descriptor.Opcode = event->ClassType;
  }
  std::size_t total = platform::etw::wire::kRecordHeaderSize;
  for (std::size_t i = first_data; i < items.size(); ++i) total += items[i].size();
  if (total > platform::etw::wire::kMaxRecordSize) return ERROR_ARITHMETIC_OVERFLOW;
  return writer.Write(reg.get(), header, std::span(items).subspan(first_data), link.logger_id);
}
