// "velta-testfilter": a small minifilter the kernel host can load by name, so
// the host, its control socket and its ports can be exercised before the
// sensor driver's own entry joins the table. It refuses opens of any file
// named "denied.txt" with STATUS_ACCESS_DENIED, bug-checks (0xE2, as a
// manually initiated crash) on opens of any file named "crash.txt", and serves the port
// \VeltaTestPort (owner-only). Its WMI trace provider answers every enable
// with one event carrying the session's level and flags.
#include "platform/fltmgr/fltport.h"
#include "platform/kernel/wmi.h"
#include "platform/kernelhost/driver_table.h"

#include <cstddef>
#include <cstring>

namespace platform::kernel {
namespace {

PFLT_FILTER g_filter = nullptr;
PFLT_PORT g_port = nullptr;

// {6d1c2b3a-5e4f-4a7b-8c9d-0e1f2a3b4c5d}
constexpr GUID kTraceProvider{
    0x6d1c2b3a, 0x5e4f, 0x4a7b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};

NTSTATUS TraceControl(UCHAR minor, PVOID, ULONG size, PVOID buffer, PVOID, ULONG*);
// What the WMI registration is given: a record whose first field is the callback.
WMIENTRY g_traceRegistration = TraceControl;

NTSTATUS TraceControl(UCHAR minor, PVOID, ULONG size, PVOID buffer, PVOID, ULONG*) {
  if (minor == IRP_MN_REGINFO) {
    if (size < sizeof(WMIREGINFOW)) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<WMIREGINFOW*>(buffer);
    info->BufferSize = sizeof(WMIREGINFOW);
    info->GuidCount = 1;
    info->WmiRegGuid[0].Guid = kTraceProvider;
    info->WmiRegGuid[0].Flags = WMIREG_FLAG_TRACE_CONTROL_GUID | WMIREG_FLAG_TRACED_GUID;
    return STATUS_SUCCESS;
  }
  if (minor != IRP_MN_ENABLE_EVENTS) return STATUS_SUCCESS;
  TRACEHANDLE session = 0;
  ULONG level = 0;
  struct {
    EVENT_TRACE_HEADER header;
    ULONG flags = 0;
  } event;
  if (!NT_SUCCESS(
          WmiQueryTraceInformation(TraceHandleClass, &session, sizeof session, nullptr, buffer)) ||
      !NT_SUCCESS(
          WmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof level, nullptr, buffer)) ||
      !NT_SUCCESS(WmiQueryTraceInformation(TraceEnableFlagsClass, &event.flags, sizeof event.flags,
                                           nullptr, buffer))) {
    return STATUS_SUCCESS;
  }
  event.header.Size = sizeof event.header + sizeof event.flags;
  event.header.ClassType = 1;
  event.header.ClassLevel = static_cast<UCHAR>(level);
  event.header.Guid = kTraceProvider;
  event.header.Flags = WNODE_FLAG_TRACED_GUID;
  // The session handle goes where the trace header's thread and process ids are.
  static_assert(offsetof(EVENT_TRACE_HEADER, ThreadId) ==
                offsetof(WNODE_HEADER, HistoricalContext));
  std::memcpy(&event.header.ThreadId, &session, sizeof session);
  IoWMIWriteEvent(&event);
  return STATUS_SUCCESS;
}

FLT_PREOP_CALLBACK_STATUS PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID*) {
  PFLT_FILE_NAME_INFORMATION info = nullptr;
  if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &info))) {
    FltParseFileNameInformation(info);
    const std::u16string name = KsimToText(&info->FinalComponent);
    const bool deny = name == u"denied.txt";
    FltReleaseFileNameInformation(info);
    if (name == u"crash.txt") KeBugCheckEx(0xE2, 0, 0, 0, 0);
    if (deny) {
      data->IoStatus.Status = STATUS_ACCESS_DENIED;
      data->IoStatus.Information = 0;
      return FLT_PREOP_COMPLETE;
    }
  }
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

NTSTATUS Connect(PFLT_PORT, PVOID, PVOID, ULONG, PVOID*) {
  return STATUS_SUCCESS;
}
void Disconnect(PVOID) {}

const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, PreCreate, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = FLT_REGISTRATION_VERSION;
  r.OperationRegistration = kOperations;
  NTSTATUS status = FltRegisterFilter(driver, &r, &g_filter);
  if (!NT_SUCCESS(status)) return status;
  status = IoWMIRegistrationControl(&g_traceRegistration, WMIREG_FLAG_CALLBACK |
                                                              WMIREG_FLAG_TRACE_PROVIDER |
                                                              WMIREG_ACTION_REGISTER);
  if (!NT_SUCCESS(status)) {
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    return status;
  }
  PVOID descriptor = nullptr;
  status = FltBuildDefaultSecurityDescriptor(&descriptor, FLT_PORT_ALL_ACCESS);
  if (NT_SUCCESS(status)) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\VeltaTestPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, descriptor);
    status = FltCreateCommunicationPort(g_filter, &g_port, &attributes, nullptr, Connect,
                                        Disconnect, nullptr, 1);
    FltFreeSecurityDescriptor(descriptor);
  }
  if (NT_SUCCESS(status)) status = FltStartFiltering(g_filter);
  if (!NT_SUCCESS(status)) {
    IoWMIRegistrationControl(&g_traceRegistration, WMIREG_FLAG_CALLBACK | WMIREG_ACTION_DEREGISTER);
    if (g_port != nullptr) FltCloseCommunicationPort(g_port);
    g_port = nullptr;
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
  }
  return status;
}

void Unload(PDRIVER_OBJECT) {
  IoWMIRegistrationControl(&g_traceRegistration, WMIREG_FLAG_CALLBACK | WMIREG_ACTION_DEREGISTER);
  FltCloseCommunicationPort(g_port);
  g_port = nullptr;
  FltUnregisterFilter(g_filter);
  g_filter = nullptr;
}

const DriverRegistration kRegistration{u"velta-testfilter", {Entry, Unload}};

}  // namespace
}  // namespace platform::kernel
