// "velta-testfilter": a small minifilter the kernel host can load by name, so
// the host, its control socket and its ports can be exercised before the
// sensor driver's own entry joins the table. It refuses opens of any file
// named "denied.txt" with STATUS_ACCESS_DENIED and serves the port
// \VeltaTestPort (owner-only).
#include "platform/fltmgr/fltport.h"
#include "platform/kernelhost/driver_table.h"

namespace platform::kernel {
namespace {

PFLT_FILTER g_filter = nullptr;
PFLT_PORT g_port = nullptr;

FLT_PREOP_CALLBACK_STATUS PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID*) {
  PFLT_FILE_NAME_INFORMATION info = nullptr;
  if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &info))) {
    FltParseFileNameInformation(info);
    const bool deny = KsimToText(&info->FinalComponent) == u"denied.txt";
    FltReleaseFileNameInformation(info);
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
    if (g_port != nullptr) FltCloseCommunicationPort(g_port);
    g_port = nullptr;
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
  }
  return status;
}

void Unload(PDRIVER_OBJECT) {
  FltCloseCommunicationPort(g_port);
  g_port = nullptr;
  FltUnregisterFilter(g_filter);
  g_filter = nullptr;
}

const DriverRegistration kRegistration{u"velta-testfilter", {Entry, Unload}};

}  // namespace
}  // namespace platform::kernel
