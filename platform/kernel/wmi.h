// The kernel's WMI interface for trace providers, bridged to the ETW substitute:
// a driver registers a trace-control callback, learns of sessions enabling its
// GUIDs through minor functions 4 and 5, asks their level and flags, and writes
// classic events that reach the sessions' real-time consumers. It works the same
// in a test process and in the kernel host.
#pragma once

#include "platform/etw/etw.h"
#include "platform/kernel/access.h"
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

// The callback: minor function, data path (for 4 and 5 the GUID), the buffer
// (for 4 and 5 a WNODE_HEADER naming the session; for 8 the WMIREGINFO to
// fill, the size it needs in its first ULONG on STATUS_BUFFER_TOO_SMALL), the
// context (the address the driver registered, whose first field is this
// callback) and the size the callback returned.
using WMIENTRY = NTSTATUS (*)(UCHAR action_code, PVOID data_path, ULONG buffer_size, PVOID buffer,
                              PVOID context, ULONG* returned_size);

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

// With WMIREG_FLAG_CALLBACK the first argument is the address of a WMIENTRY
// (the first field of the driver's own record); that address identifies the
// registration and comes back to the callback as its context, so several
// providers can share one callback.
NTSTATUS IoWMIRegistrationControl(PVOID device_object, ULONG action);
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS information_class,
                                  PVOID trace_information, ULONG trace_information_length,
                                  ULONG* required_length, PVOID buffer);
// A traced event: an EVENT_TRACE_HEADER whose WNODE view carries
// WNODE_FLAG_TRACED_GUID and the session handle in HistoricalContext.
NTSTATUS IoWMIWriteEvent(PVOID wnode_event_item);

// The WMI object of a GUID, for setting the access list of its trace provider.
// Referenced once; the caller gives it back with ObDereferenceObject. Access
// and information bits are those of platform/security (WRITE_DAC,
// DACL_SECURITY_INFORMATION).
NTSTATUS IoWMIOpenBlock(const GUID* guid, ULONG desired_access, PVOID* data_block_object);

// Replaces the DACL of a WMI GUID object: the access list in effect for the
// GUID's trace provider and, as on the real system, its persisted copy under
// HKLM\SYSTEM\CurrentControlSet\Control\WMI\Security (read again at boot); a
// driver that wants the list only until the next boot deletes that value.
NTSTATUS ObSetSecurityObjectByPointer(PVOID object, ULONG security_information,
                                      platform::kernel::SECURITY_DESCRIPTOR* descriptor);
