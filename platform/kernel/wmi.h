// The kernel's WMI interface for trace providers, bridged to the ETW substitute:
// a driver registers a trace-control callback, learns of sessions enabling its
// GUIDs through minor functions 4 and 5, asks their level and flags, and writes
// classic events that reach the sessions' real-time consumers. It works the same
// in a test process and in the kernel host.
#pragma once

#include "platform/etw/etw.h"
#include "platform/kernel/nt_types.h"

// IoWMIRegistrationControl actions.
inline constexpr ULONG WMIREG_ACTION_REGISTER = 1;
inline constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
inline constexpr ULONG WMIREG_FLAG_TRACE_PROVIDER = 0x00010000;
inline constexpr ULONG WMIREG_FLAG_CALLBACK = 0x80000000;

// Minor functions the trace-control callback receives.
inline constexpr UCHAR IRP_MN_ENABLE_EVENTS = 4;
inline constexpr UCHAR IRP_MN_DISABLE_EVENTS = 5;
inline constexpr UCHAR IRP_MN_REGINFO = 8;

// WMIREGGUID flag of a GUID that sessions enable.
inline constexpr ULONG WMIREG_FLAG_TRACE_CONTROL_GUID = 0x00001000;
inline constexpr ULONG WMIREG_FLAG_TRACED_GUID = 0x00080000;

// The callback: minor function, data path (for 4 and 5 the GUID), and the
// buffer (for 4 and 5 a WNODE_HEADER naming the session; for 8 the WMIREGINFO
// to fill, its size in/out through buffer_size as the first ULONG on overflow).
using WMIENTRY = NTSTATUS (*)(UCHAR action_code, PVOID data_path, ULONG buffer_size, PVOID buffer);

struct WMIREGGUIDW {
  GUID Guid;
  ULONG Flags = 0;
  ULONG InstanceCount = 0;
  ULONG_PTR InstanceInfo = 0;
};
static_assert(sizeof(WMIREGGUIDW) == 32);

struct WMIREGINFOW {
  ULONG BufferSize = 0;
  ULONG NextWmiRegInfo = 0;
  ULONG RegistryPath = 0;
  ULONG MofResourceName = 0;
  ULONG GuidCount = 0;
  WMIREGGUIDW WmiRegGuid[1];
};

enum TRACE_INFORMATION_CLASS : int {
  TraceIdClass = 0,
  TraceHandleClass = 1,
  TraceEnableFlagsClass = 2,
  TraceEnableLevelClass = 3,
};

// With WMIREG_FLAG_CALLBACK the first argument is the WMIENTRY itself.
NTSTATUS IoWMIRegistrationControl(PVOID device_object, ULONG action);
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS information_class,
                                  PVOID trace_information, ULONG trace_information_length,
                                  ULONG* required_length, PVOID buffer);
// A WMI data block of the GUID as an object, referenced for the caller (who
// dereferences it). Its security is the GUID's access list of the ETW
// substitute: ObSetSecurityObjectByPointer with a DACL (WRITE_DAC needed)
// replaces that list, which decides who may enable, control and log the GUID.
NTSTATUS IoWMIOpenBlock(const GUID* guid, ULONG desiredAccess, PVOID* dataBlockObject);
// A traced event: an EVENT_TRACE_HEADER whose WNODE view carries
// WNODE_FLAG_TRACED_GUID and the session handle in HistoricalContext.
NTSTATUS IoWMIWriteEvent(PVOID wnode_event_item);
