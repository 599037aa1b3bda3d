// Event Tracing for Windows as the product calls it: providers, real-time
// sessions, controllers and consumers, shared between the processes of one
// host root (sessions in <root>/run/etw/etw.db, events as Unix datagrams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/guid.h"
#include "platform/base/time.h"
#include "platform/base/win_types.h"

// ---- Types -----------------------------------------------------------------------------------
using REGHANDLE = std::uint64_t;
using TRACEHANDLE = std::uint64_t;
using ULONG64 = std::uint64_t;
using PVOID = void*;
using LPCGUID = const GUID*;

inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~TRACEHANDLE{0};

struct EVENT_DESCRIPTOR {
  USHORT Id = 0;
  UCHAR Version = 0;
  UCHAR Channel = 0;
  UCHAR Level = 0;
  UCHAR Opcode = 0;
  USHORT Task = 0;
  ULONGLONG Keyword = 0;
};
static_assert(sizeof(EVENT_DESCRIPTOR) == 16);

struct EVENT_DATA_DESCRIPTOR {
  ULONGLONG Ptr = 0;
  ULONG Size = 0;
  ULONG Reserved = 0;
};
static_assert(sizeof(EVENT_DATA_DESCRIPTOR) == 16);

inline void EventDataDescCreate(EVENT_DATA_DESCRIPTOR* d, const void* data, ULONG size) {
  d->Ptr = reinterpret_cast<std::uintptr_t>(data);
  d->Size = size;
  d->Reserved = 0;
}

struct EVENT_FILTER_DESCRIPTOR {
  ULONGLONG Ptr = 0;
  ULONG Size = 0;
  ULONG Type = 0;
};

using PENABLECALLBACK = void (*)(LPCGUID source_id, ULONG is_enabled, UCHAR level,
                                 ULONGLONG match_any, ULONGLONG match_all,
                                 EVENT_FILTER_DESCRIPTOR* filter_data, PVOID callback_context);

inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

inline constexpr ULONG EVENT_ACTIVITY_CTRL_GET_ID = 1;
inline constexpr ULONG EVENT_ACTIVITY_CTRL_SET_ID = 2;
inline constexpr ULONG EVENT_ACTIVITY_CTRL_CREATE_ID = 3;
inline constexpr ULONG EVENT_ACTIVITY_CTRL_GET_SET_ID = 4;
inline constexpr ULONG EVENT_ACTIVITY_CTRL_CREATE_SET_ID = 5;

inline constexpr USHORT EVENT_HEADER_FLAG_EXTENDED_INFO = 0x0001;
inline constexpr USHORT EVENT_HEADER_FLAG_PRIVATE_SESSION = 0x0002;
inline constexpr USHORT EVENT_HEADER_FLAG_STRING_ONLY = 0x0004;
inline constexpr USHORT EVENT_HEADER_FLAG_TRACE_MESSAGE = 0x0008;
inline constexpr USHORT EVENT_HEADER_FLAG_NO_CPUTIME = 0x0010;
inline constexpr USHORT EVENT_HEADER_FLAG_32_BIT_HEADER = 0x0020;
inline constexpr USHORT EVENT_HEADER_FLAG_64_BIT_HEADER = 0x0040;
inline constexpr USHORT EVENT_HEADER_FLAG_CLASSIC_HEADER = 0x0100;

struct EVENT_HEADER {
  USHORT Size = 0;
  USHORT HeaderType = 0;
  USHORT Flags = 0;
  USHORT EventProperty = 0;
  ULONG ThreadId = 0;
  ULONG ProcessId = 0;
  LONGLONG TimeStamp = 0;
  GUID ProviderId;
  EVENT_DESCRIPTOR EventDescriptor;
  ULONG KernelTime = 0;
  ULONG UserTime = 0;
  GUID ActivityId;
};
static_assert(sizeof(EVENT_HEADER) == 80);

struct ETW_BUFFER_CONTEXT {
  UCHAR ProcessorNumber = 0;
  UCHAR Alignment = 0;
  USHORT LoggerId = 0;
};

struct EVENT_HEADER_EXTENDED_DATA_ITEM;

struct EVENT_RECORD {
  EVENT_HEADER EventHeader;
  ETW_BUFFER_CONTEXT BufferContext;
  USHORT ExtendedDataCount = 0;
  USHORT UserDataLength = 0;
  EVENT_HEADER_EXTENDED_DATA_ITEM* ExtendedData = nullptr;
  PVOID UserData = nullptr;
  PVOID UserContext = nullptr;
};
static_assert(sizeof(EVENT_RECORD) == 112);

// ---- Sessions ------------------------------------------------------------------------------
struct WNODE_HEADER {
  ULONG BufferSize = 0;
  ULONG ProviderId = 0;
  ULONG64 HistoricalContext = 0;
  LONGLONG TimeStamp = 0;
  GUID Guid;
  ULONG ClientContext = 0;
  ULONG Flags = 0;
};
static_assert(sizeof(WNODE_HEADER) == 48);

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;

struct EVENT_TRACE_PROPERTIES {
  WNODE_HEADER Wnode;
  ULONG BufferSize = 0;  // KiB
  ULONG MinimumBuffers = 0;
  ULONG MaximumBuffers = 0;
  ULONG MaximumFileSize = 0;
  ULONG LogFileMode = 0;
  ULONG FlushTimer = 0;
  ULONG EnableFlags = 0;
  LONG AgeLimit = 0;
  ULONG NumberOfBuffers = 0;
  ULONG FreeBuffers = 0;
  ULONG EventsLost = 0;
  ULONG BuffersWritten = 0;
  ULONG LogBuffersLost = 0;
  ULONG RealTimeBuffersLost = 0;
  ULONG64 LoggerThreadId = 0;
  ULONG LogFileNameOffset = 0;
  ULONG LoggerNameOffset = 0;
};
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);

inline constexpr ULONG EVENT_TRACE_FILE_MODE_SEQUENTIAL = 0x00000001;
inline constexpr ULONG EVENT_TRACE_REAL_TIME_MODE = 0x00000100;

inline constexpr ULONG EVENT_TRACE_CONTROL_QUERY = 0;
inline constexpr ULONG EVENT_TRACE_CONTROL_STOP = 1;
inline constexpr ULONG EVENT_TRACE_CONTROL_UPDATE = 2;
inline constexpr ULONG EVENT_TRACE_CONTROL_FLUSH = 3;

// Sessions a host root can hold at once; logger ids are 1..kMaxSessions.
inline constexpr ULONG kMaxEtwSessions = 64;

struct ENABLE_TRACE_PARAMETERS {
  ULONG Version = 2;
  ULONG EnableProperty = 0;
  ULONG ControlFlags = 0;
  GUID SourceId;
  EVENT_FILTER_DESCRIPTOR* EnableFilterDesc = nullptr;
  ULONG FilterDescCount = 0;
};

// ---- Consumers -----------------------------------------------------------------------------
inline constexpr ULONG PROCESS_TRACE_MODE_REAL_TIME = 0x00000100;
inline constexpr ULONG PROCESS_TRACE_MODE_RAW_TIMESTAMP = 0x00001000;
inline constexpr ULONG PROCESS_TRACE_MODE_EVENT_RECORD = 0x10000000;

struct EVENT_TRACE_LOGFILEW;
struct EVENT_TRACE;
using PEVENT_TRACE_BUFFER_CALLBACKW = ULONG (*)(EVENT_TRACE_LOGFILEW* logfile);
using PEVENT_RECORD_CALLBACK = void (*)(EVENT_RECORD* record);
// The classic consumer callback of systems before version 6; the host's
// consumers never call it (OpenTraceW without PROCESS_TRACE_MODE_EVENT_RECORD
// answers 50), but the product's legacy paths are written against it.
using PEVENT_CALLBACK = void (*)(EVENT_TRACE* event);

// The fields of the logfile block the product fills and reads; the
// process-local form (names are the caller's wide strings).
struct EVENT_TRACE_LOGFILEW {
  const wchar_t* LogFileName = nullptr;
  const wchar_t* LoggerName = nullptr;
  LONGLONG CurrentTime = 0;
  ULONG BuffersRead = 0;
  ULONG ProcessTraceMode = 0;  // the union with LogFileMode
  PEVENT_TRACE_BUFFER_CALLBACKW BufferCallback = nullptr;
  ULONG BufferSize = 0;
  ULONG Filled = 0;
  ULONG EventsLost = 0;
  PEVENT_RECORD_CALLBACK EventRecordCallback = nullptr;
  PEVENT_CALLBACK EventCallback = nullptr;
  ULONG IsKernelTrace = 0;
  PVOID Context = nullptr;
};

// ---- Provider enumeration -------------------------------------------------------------------
enum TRACE_QUERY_INFO_CLASS : int {
  TraceGuidQueryList = 0,
  TraceGuidQueryInfo = 1,
  TraceGuidQueryProcess = 2,
};

struct TRACE_GUID_INFO {
  ULONG InstanceCount = 0;
  ULONG Reserved = 0;
};
struct TRACE_PROVIDER_INSTANCE_INFO {
  ULONG NextOffset = 0;
  ULONG EnableCount = 0;
  ULONG Pid = 0;
  ULONG Flags = 0;
};
struct TRACE_ENABLE_INFO {
  ULONG IsEnabled = 0;
  UCHAR Level = 0;
  UCHAR Reserved1 = 0;
  USHORT LoggerId = 0;
  ULONG EnableProperty = 0;
  ULONG Reserved2 = 0;
  ULONGLONG MatchAnyKeyword = 0;
  ULONGLONG MatchAllKeyword = 0;
};
static_assert(sizeof(TRACE_GUID_INFO) == 8);
static_assert(sizeof(TRACE_PROVIDER_INSTANCE_INFO) == 16);
static_assert(sizeof(TRACE_ENABLE_INFO) == 32);

// Our host's addition to TraceGuidQueryInfo: each instance's enable infos are
// followed by the registrant's process start time (a FILETIME as GetProcessTimes
// gives it; 0 for a pre-enabled instance), counted in NextOffset, so a caller can
// tell the registrant from a later process that reuses its pid.
inline ULONGLONG TraceProviderInstanceStartTime(const void* instance, std::size_t available) {
  TRACE_PROVIDER_INSTANCE_INFO info;
  if (available < sizeof(info)) return 0;
  std::memcpy(&info, instance, sizeof(info));
  const std::size_t at = sizeof(info) + std::size_t{info.EnableCount} * sizeof(TRACE_ENABLE_INFO);
  if (available < at + sizeof(ULONGLONG)) return 0;
  ULONGLONG start = 0;
  std::memcpy(&start, static_cast<const std::uint8_t*>(instance) + at, sizeof(start));
  return start;
}

inline constexpr ULONG TRACE_PROVIDER_FLAG_LEGACY = 0x1;
inline constexpr ULONG TRACE_PROVIDER_FLAG_PRE_ENABLE = 0x2;

// ---- Access rights on trace GUIDs -------------------------------------------------------------
inline constexpr ULONG WMIGUID_QUERY = 0x0001;
inline constexpr ULONG TRACELOG_CREATE_REALTIME = 0x0020;
inline constexpr ULONG TRACELOG_CREATE_ONDISK = 0x0040;
inline constexpr ULONG TRACELOG_GUID_ENABLE = 0x0080;
inline constexpr ULONG TRACELOG_ACCESS_KERNEL_LOGGER = 0x0100;
inline constexpr ULONG TRACELOG_LOG_EVENT = 0x0200;
inline constexpr ULONG TRACELOG_ACCESS_REALTIME = 0x0400;
inline constexpr ULONG TRACELOG_REGISTER_GUIDS = 0x0800;
inline constexpr ULONG WMIGUID_ALL_ACCESS = 0x00120FFF;

enum EVENTSECURITYOPERATION : ULONG {
  EventSecuritySetDACL = 0,
  EventSecuritySetSACL = 1,
  EventSecurityAddDACL = 2,
  EventSecurityAddSACL = 3,
};

inline constexpr DWORD ERROR_CTX_CLOSE_PENDING = 7007;
inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;
inline constexpr DWORD ERROR_WMI_GUID_NOT_FOUND = 4200;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

namespace platform::security {
struct Sid;
}

// ---- Providers -----------------------------------------------------------------------------
ULONG EventRegister(LPCGUID provider_id, PENABLECALLBACK enable_callback, PVOID callback_context,
                    REGHANDLE* reg_handle);
ULONG EventUnregister(REGHANDLE reg_handle);
BOOLEAN EventEnabled(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor);
BOOLEAN EventProviderEnabled(REGHANDLE reg_handle, UCHAR level, ULONGLONG keyword);
ULONG EventWrite(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor,
                 ULONG user_data_count, EVENT_DATA_DESCRIPTOR* user_data);
ULONG EventWriteTransfer(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor,
                         LPCGUID activity_id, LPCGUID related_activity_id, ULONG user_data_count,
                         EVENT_DATA_DESCRIPTOR* user_data);
ULONG EventActivityIdControl(ULONG control_code, GUID* activity_id);

// ---- Controllers ---------------------------------------------------------------------------
ULONG StartTraceW(TRACEHANDLE* session_handle, const wchar_t* session_name,
                  EVENT_TRACE_PROPERTIES* properties);
ULONG ControlTraceW(TRACEHANDLE session_handle, const wchar_t* session_name,
                    EVENT_TRACE_PROPERTIES* properties, ULONG control_code);
ULONG EnableTraceEx2(TRACEHANDLE session_handle, LPCGUID provider_id, ULONG control_code,
                     UCHAR level, ULONGLONG match_any_keyword, ULONGLONG match_all_keyword,
                     ULONG timeout_ms, ENABLE_TRACE_PARAMETERS* enable_parameters);
ULONG EnumerateTraceGuidsEx(TRACE_QUERY_INFO_CLASS info_class, PVOID in_buffer,
                            ULONG in_buffer_size, PVOID out_buffer, ULONG out_buffer_size,
                            ULONG* return_length);

// ---- Consumers -----------------------------------------------------------------------------
// INVALID_PROCESSTRACE_HANDLE with the last error set on failure.
TRACEHANDLE OpenTraceW(EVENT_TRACE_LOGFILEW* logfile);
ULONG ProcessTrace(TRACEHANDLE* handle_array, ULONG handle_count, FILETIME* start_time,
                   FILETIME* end_time);
ULONG CloseTrace(TRACEHANDLE trace_handle);

// ---- Classic providers (the kernel's WMI bridge) -----------------------------------------------
enum WMIDPREQUESTCODE : int {
  WMI_GET_ALL_DATA = 0,
  WMI_GET_SINGLE_INSTANCE = 1,
  WMI_SET_SINGLE_INSTANCE = 2,
  WMI_SET_SINGLE_ITEM = 3,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
  WMI_ENABLE_COLLECTION = 6,
  WMI_DISABLE_COLLECTION = 7,
  WMI_REGINFO = 8,
  WMI_EXECUTE_METHOD = 9,
};
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE request_code, PVOID request_context,
                               ULONG* buffer_size, PVOID buffer);

struct TRACE_GUID_REGISTRATION {
  LPCGUID Guid = nullptr;
  void* RegHandle = nullptr;
};

inline constexpr ULONG WNODE_FLAG_USE_GUID_PTR = 0x00080000;
inline constexpr ULONG WNODE_FLAG_USE_MOF_PTR = 0x00100000;

struct EVENT_TRACE_HEADER {
  USHORT Size = 0;
  USHORT FieldTypeFlags = 0;
  UCHAR ClassType = 0;      // Class.Type
  UCHAR ClassLevel = 0;     // Class.Level
  USHORT ClassVersion = 0;  // Class.Version
  ULONG ThreadId = 0;
  ULONG ProcessId = 0;
  LONGLONG TimeStamp = 0;
  GUID Guid;  // or, with WNODE_FLAG_USE_GUID_PTR, a pointer to it in its first 8 bytes
  ULONG ClientContext = 0;
  ULONG Flags = 0;
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

struct MOF_FIELD {
  ULONG64 DataPtr = 0;
  ULONG Length = 0;
  ULONG DataType = 0;
};
static_assert(sizeof(MOF_FIELD) == 16);

// A classic event as a consumer of a version-5 system receives it.
struct EVENT_TRACE {
  EVENT_TRACE_HEADER Header;
  ULONG InstanceId = 0;
  ULONG ParentInstanceId = 0;
  GUID ParentGuid;
  PVOID MofData = nullptr;
  ULONG MofLength = 0;
  ETW_BUFFER_CONTEXT BufferContext;  // the union with ClientContext
};

// The enable call of systems before version 6: answers 50 here, where only
// EnableTraceEx2 enables providers.
ULONG EnableTrace(ULONG enable, ULONG enable_flag, ULONG enable_level, LPCGUID control_guid,
                  TRACEHANDLE session_handle);

ULONG RegisterTraceGuidsW(WMIDPREQUEST request_address, PVOID request_context, LPCGUID control_guid,
                          ULONG guid_count, TRACE_GUID_REGISTRATION* trace_guid_reg,
                          const wchar_t* mof_image_path, const wchar_t* mof_resource_name,
                          TRACEHANDLE* registration_handle);
ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle);
// The session handle of a WMI_ENABLE_EVENTS request's buffer (a WNODE_HEADER).
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
UCHAR GetTraceEnableLevel(TRACEHANDLE session_handle);
ULONG GetTraceEnableFlags(TRACEHANDLE session_handle);
ULONG TraceEvent(TRACEHANDLE session_handle, EVENT_TRACE_HEADER* event_trace);

// ---- Access lists --------------------------------------------------------------------------
ULONG EventAccessControl(LPCGUID guid, ULONG operation, const platform::security::Sid* sid,
                         ULONG rights, BOOLEAN allow_or_deny);
ULONG EventAccessRemove(LPCGUID guid);
// The self-relative security descriptor of the GUID; 122 with the size needed.
ULONG EventAccessQuery(LPCGUID guid, void* buffer, ULONG* buffer_size);
