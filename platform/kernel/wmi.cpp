// Each trace-control GUID a driver names in its registration info becomes a
// classic ETW registration of this process; the ETW thread's enable and disable
// requests are handed to the driver's callback as minor functions 4 and 5.
#include "platform/kernel/wmi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/etw/access.h"
#include "platform/etw/session_store.h"
#include "platform/kernel/process.h"
#include "platform/security/security_descriptor.h"

namespace {

struct Bridged {
  PVOID context = nullptr;  // the registered address, holding the callback
  WMIENTRY callback = nullptr;
  GUID guid;
  TRACEHANDLE registration = 0;
};

std::mutex& BridgeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::unique_ptr<Bridged>>& Bridges() {
  static std::vector<std::unique_ptr<Bridged>> bridges;
  return bridges;
}

NTSTATUS FromWin32(ULONG code) {
  switch (code) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_ARITHMETIC_OVERFLOW:
      return STATUS_BUFFER_OVERFLOW;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

ULONG OnRequest(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
  auto* bridged = static_cast<Bridged*>(context);
  if (code != WMI_ENABLE_EVENTS && code != WMI_DISABLE_EVENTS) return ERROR_SUCCESS;
  const UCHAR minor = code == WMI_ENABLE_EVENTS ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS;
  ULONG returned = 0;
  bridged->callback(minor, &bridged->guid, sizeof(WNODE_HEADER), buffer, bridged->context,
                    &returned);
  return ERROR_SUCCESS;
}

// Asks the driver for its GUIDs (minor function 8), growing the buffer once
// when the driver reports the size it needs.
NTSTATUS QueryRegInfo(WMIENTRY callback, PVOID context, std::vector<GUID>* guids) {
  std::vector<std::uint8_t> buffer(4096);
  NTSTATUS status = STATUS_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::fill(buffer.begin(), buffer.end(), 0);
    ULONG returned = 0;
    status = callback(IRP_MN_REGINFO, nullptr, static_cast<ULONG>(buffer.size()), buffer.data(),
                      context, &returned);
    if (status != STATUS_BUFFER_TOO_SMALL) break;
    ULONG needed = 0;
    std::memcpy(&needed, buffer.data(), sizeof(needed));
    if (needed <= buffer.size() || needed > (1u << 20)) return STATUS_INVALID_PARAMETER;
    buffer.resize(needed);
  }
  if (status != STATUS_SUCCESS) return status;
  ULONG guid_count = 0;
  std::memcpy(&guid_count, buffer.data() + offsetof(WMIREGINFOW, GuidCount), sizeof(guid_count));
  const std::size_t room =
      (buffer.size() - offsetof(WMIREGINFOW, WmiRegGuid)) / sizeof(WMIREGGUIDW);
  if (guid_count == 0 || guid_count > room) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < guid_count; ++i) {
    WMIREGGUIDW entry;
    std::memcpy(&entry, buffer.data() + offsetof(WMIREGINFOW, WmiRegGuid) + i * sizeof(entry),
                sizeof(entry));
    if (entry.Flags & WMIREG_FLAG_TRACE_CONTROL_GUID) guids->push_back(entry.Guid);
  }
  return guids->empty() ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS Register(PVOID context) {
  WMIENTRY callback = nullptr;
  std::memcpy(&callback, context, sizeof(callback));
  if (!callback) return STATUS_INVALID_PARAMETER;
  std::vector<GUID> guids;
  if (NTSTATUS status = QueryRegInfo(callback, context, &guids); status != STATUS_SUCCESS) {
    return status;
  }
  std::lock_guard lock(BridgeMutex());
  for (const auto& bridged : Bridges()) {
    if (bridged->context == context) return STATUS_OBJECT_NAME_COLLISION;
  }
  std::vector<std::unique_ptr<Bridged>> added;
  for (const GUID& guid : guids) {
    auto bridged = std::make_unique<Bridged>();
    bridged->context = context;
    bridged->callback = callback;
    bridged->guid = guid;
    TRACE_GUID_REGISTRATION trace_guid{&bridged->guid, nullptr};
    // The ETW substitute runs the callback for sessions already enabling the
    // GUID before this returns, so the bridge entry must be complete first.
    const ULONG rc = RegisterTraceGuidsW(OnRequest, bridged.get(), &bridged->guid, 1, &trace_guid,
                                         nullptr, nullptr, &bridged->registration);
    if (rc != ERROR_SUCCESS) {
      for (const auto& done : added) UnregisterTraceGuids(done->registration);
      return rc == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : FromWin32(rc);
    }
    added.push_back(std::move(bridged));
  }
  for (auto& bridged : added) Bridges().push_back(std::move(bridged));
  return STATUS_SUCCESS;
}

NTSTATUS Deregister(PVOID context) {
  std::vector<std::unique_ptr<Bridged>> removed;
  {
    std::lock_guard lock(BridgeMutex());
    auto& bridges = Bridges();
    for (auto it = bridges.begin(); it != bridges.end();) {
      if ((*it)->context == context) {
        removed.push_back(std::move(*it));
        it = bridges.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return STATUS_INVALID_PARAMETER;
  // Outside the lock: unregistering waits for a running request callback.
  for (const auto& bridged : removed) UnregisterTraceGuids(bridged->registration);
  return STATUS_SUCCESS;
}

// The WMI object of a GUID: one per GUID for the life of the process, as the
// kernel keeps a GUID's object while anything refers to it.
struct WmiGuidObject {
  GUID guid;
};
platform::kernel::OBJECT_TYPE g_wmiGuidType{"WmiGuid"};

std::vector<std::unique_ptr<WmiGuidObject>>& GuidObjects() {
  static std::vector<std::unique_ptr<WmiGuidObject>> objects;
  return objects;
}

WmiGuidObject* FindGuidObject(PVOID object) {
  for (const auto& o : GuidObjects()) {
    if (o.get() == object) return o.get();
  }
  return nullptr;
}

// The entries of an absolute descriptor's DACL, each ACE checked against the
// ACL's size before it is read.
bool DaclEntries(const platform::kernel::SECURITY_DESCRIPTOR& descriptor,
                 std::vector<platform::etw::AccessEntry>* entries) {
  const platform::kernel::ACL* acl = descriptor.Dacl;
  if (!acl || acl->AclSize < sizeof(platform::kernel::ACL)) return false;
  const auto* base = reinterpret_cast<const std::uint8_t*>(acl);
  std::size_t pos = sizeof(platform::kernel::ACL);
  for (USHORT i = 0; i < acl->AceCount; ++i) {
    platform::kernel::ACE_HEADER header;
    if (acl->AclSize - pos < sizeof(header) + 4) return false;
    std::memcpy(&header, base + pos, sizeof(header));
    if (header.AceSize < sizeof(header) + 4 + 8 || header.AceSize > acl->AclSize - pos) {
      return false;
    }
    if (header.AceType != platform::kernel::ACCESS_ALLOWED_ACE_TYPE &&
        header.AceType != platform::kernel::ACCESS_DENIED_ACE_TYPE) {
      return false;
    }
    platform::etw::AccessEntry entry;
    entry.allow = header.AceType == platform::kernel::ACCESS_ALLOWED_ACE_TYPE;
    std::memcpy(&entry.mask, base + pos + sizeof(header), sizeof(entry.mask));
    const std::size_t sid_at = pos + sizeof(header) + 4;
    if (platform::security::SidFromBinary(base + sid_at, pos + header.AceSize - sid_at,
                                          &entry.sid) != ERROR_SUCCESS) {
      return false;
    }
    entries->push_back(std::move(entry));
    pos += header.AceSize;
  }
  return true;
}

}  // namespace

NTSTATUS IoWMIOpenBlock(const GUID* guid, ULONG, PVOID* data_block_object) {
  if (!guid || !data_block_object) return STATUS_INVALID_PARAMETER;
  WmiGuidObject* object = nullptr;
  {
    std::lock_guard lock(BridgeMutex());
    for (const auto& o : GuidObjects()) {
      if (o->guid == *guid) object = o.get();
    }
    if (!object) {
      GuidObjects().push_back(std::make_unique<WmiGuidObject>(WmiGuidObject{*guid}));
      object = GuidObjects().back().get();
    }
  }
  // Each kernel (one per test) learns of the object at its first open.
  if (platform::kernel::KsimObjectReferences(object) == 0) {
    platform::kernel::KsimInsertObject(object, &g_wmiGuidType);
  }
  platform::kernel::ObReferenceObject(object);
  *data_block_object = object;
  return STATUS_SUCCESS;
}

NTSTATUS ObSetSecurityObjectByPointer(PVOID object, ULONG security_information,
                                      platform::kernel::SECURITY_DESCRIPTOR* descriptor) {
  if (!object || !descriptor) return STATUS_INVALID_PARAMETER;
  WmiGuidObject* guid_object = nullptr;
  {
    std::lock_guard lock(BridgeMutex());
    guid_object = FindGuidObject(object);
  }
  // Only WMI GUID objects carry a descriptor that anything here reads.
  if (!guid_object) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!(security_information & platform::security::DACL_SECURITY_INFORMATION)) {
    return STATUS_SUCCESS;
  }
  std::vector<platform::etw::AccessEntry> entries;
  if (!(descriptor->Control & platform::kernel::SE_DACL_PRESENT) ||
      !DaclEntries(*descriptor, &entries)) {
    return STATUS_INVALID_SECURITY_DESCR;
  }
  // As on the real system the descriptor is persisted under WMI\Security
  // as well as taking effect; a driver that wants it to last only until the
  // next boot deletes the persisted value afterwards.
  const auto bytes = platform::etw::EncodeDescriptor(entries);
  if (platform::etw::WritePersistentAcl(guid_object->guid, &bytes) != ERROR_SUCCESS) {
    return STATUS_UNSUCCESSFUL;
  }
  return platform::etw::SessionStore::Current()->PutAcl(guid_object->guid, bytes)
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

NTSTATUS IoWMIRegistrationControl(PVOID device_object, ULONG action) {
  // Only the callback form with trace providers is bridged: the driver has no
  // device object, and WMI data blocks have no consumer here.
  if (!device_object || !(action & WMIREG_FLAG_CALLBACK)) return STATUS_NOT_SUPPORTED;
  switch (action & 0xFF) {
    case WMIREG_ACTION_REGISTER:
      if (!(action & WMIREG_FLAG_TRACE_PROVIDER)) return STATUS_NOT_SUPPORTED;
      return Register(device_object);
    case WMIREG_ACTION_DEREGISTER:
      return Deregister(device_object);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS information_class,
                                  PVOID trace_information, ULONG trace_information_length,
                                  ULONG* required_length, PVOID buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
  ULONG64 value = 0;
  ULONG size = sizeof(ULONG);
  switch (information_class) {
    case TraceHandleClass:
      value = session;
      size = sizeof(TRACEHANDLE);
      break;
    case TraceEnableFlagsClass:
      value = GetTraceEnableFlags(session);
      if (platform::GetLastError() != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
      break;
    case TraceEnableLevelClass:
      value = GetTraceEnableLevel(session);
      if (platform::GetLastError() != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  if (required_length) *required_length = size;
  if (!trace_information || trace_information_length < size) return STATUS_BUFFER_TOO_SMALL;
  if (size == sizeof(ULONG)) {
    const auto narrow = static_cast<ULONG>(value);
    std::memcpy(trace_information, &narrow, sizeof(narrow));
  } else {
    std::memcpy(trace_information, &value, sizeof(value));
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoWMIWriteEvent(PVOID wnode_event_item) {
  if (!wnode_event_item) return STATUS_INVALID_PARAMETER;
  WNODE_HEADER wnode;
  std::memcpy(&wnode, wnode_event_item, sizeof(wnode));
  // WMI data-block events have no consumer in this system.
  if (!(wnode.Flags & WNODE_FLAG_TRACED_GUID)) return STATUS_NOT_SUPPORTED;
  // The session handle sits where the trace header's thread and process ids go.
  auto* event = static_cast<EVENT_TRACE_HEADER*>(wnode_event_item);
  const TRACEHANDLE session = wnode.HistoricalContext;
  return FromWin32(TraceEvent(session, event));
}
