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
#include "platform/kernel/access.h"
#include "platform/kernel/process.h"
#include "platform/security/sid.h"

namespace {

struct Bridged {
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
  bridged->callback(minor, &bridged->guid, sizeof(WNODE_HEADER), buffer);
  return ERROR_SUCCESS;
}

// Asks the driver for its GUIDs (minor function 8), growing the buffer once
// when the driver reports the size it needs.
NTSTATUS QueryRegInfo(WMIENTRY callback, std::vector<GUID>* guids) {
  std::vector<std::uint8_t> buffer(4096);
  NTSTATUS status = STATUS_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::fill(buffer.begin(), buffer.end(), 0);
    status = callback(IRP_MN_REGINFO, nullptr, static_cast<ULONG>(buffer.size()), buffer.data());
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

NTSTATUS Register(WMIENTRY callback) {
  std::vector<GUID> guids;
  if (NTSTATUS status = QueryRegInfo(callback, &guids); status != STATUS_SUCCESS) return status;
  std::lock_guard lock(BridgeMutex());
  for (const auto& bridged : Bridges()) {
    if (bridged->callback == callback) return STATUS_OBJECT_NAME_COLLISION;
  }
  std::vector<std::unique_ptr<Bridged>> added;
  for (const GUID& guid : guids) {
    auto bridged = std::make_unique<Bridged>();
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

NTSTATUS Deregister(WMIENTRY callback) {
  std::vector<std::unique_ptr<Bridged>> removed;
  {
    std::lock_guard lock(BridgeMutex());
    auto& bridges = Bridges();
    for (auto it = bridges.begin(); it != bridges.end();) {
      if ((*it)->callback == callback) {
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

}  // namespace

NTSTATUS IoWMIRegistrationControl(PVOID device_object, ULONG action) {
  // Only the callback form with trace providers is bridged: the driver has no
  // device object, and WMI data blocks have no consumer here.
  if (!device_object || !(action & WMIREG_FLAG_CALLBACK)) return STATUS_NOT_SUPPORTED;
  auto callback = reinterpret_cast<WMIENTRY>(device_object);
  switch (action & 0xFF) {
    case WMIREG_ACTION_REGISTER:
      if (!(action & WMIREG_FLAG_TRACE_PROVIDER)) return STATUS_NOT_SUPPORTED;
      return Register(callback);
    case WMIREG_ACTION_DEREGISTER:
      return Deregister(callback);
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

namespace {

// A data block's DACL becomes the GUID's access list, entry by entry in its
// order. No DACL goes back to the default list; an empty one grants nothing.
NTSTATUS WriteGuidDacl(const GUID& guid, const platform::kernel::SECURITY_DESCRIPTOR* descriptor) {
  namespace k = platform::kernel;
  namespace sec = platform::security;
  if (!(descriptor->Control & k::SE_DACL_PRESENT) || !descriptor->Dacl) {
    return FromWin32(EventAccessRemove(&guid));
  }
  struct Entry {
    bool allow;
    ULONG mask;
    sec::Sid sid;
  };
  std::vector<Entry> entries;
  const auto* base = reinterpret_cast<const std::uint8_t*>(descriptor->Dacl);
  const size_t size = descriptor->Dacl->AclSize;
  size_t offset = sizeof(k::ACL);
  for (USHORT i = 0; i < descriptor->Dacl->AceCount; ++i) {
    if (offset + sizeof(k::ACE_HEADER) > size) return STATUS_INVALID_PARAMETER;
    k::ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    if (header.AceSize < offsetof(k::ACCESS_ALLOWED_ACE, SidStart) ||
        offset + header.AceSize > size ||
        (header.AceType != k::ACCESS_ALLOWED_ACE_TYPE &&
         header.AceType != k::ACCESS_DENIED_ACE_TYPE)) {
      return STATUS_INVALID_PARAMETER;
    }
    Entry entry{header.AceType == k::ACCESS_ALLOWED_ACE_TYPE, 0, {}};
    std::memcpy(&entry.mask, base + offset + offsetof(k::ACCESS_ALLOWED_ACE, Mask), sizeof(ULONG));
    const size_t sidOffset = offset + offsetof(k::ACCESS_ALLOWED_ACE, SidStart);
    if (sec::SidFromBinary(base + sidOffset, offset + header.AceSize - sidOffset, &entry.sid) !=
        ERROR_SUCCESS) {
      return STATUS_INVALID_PARAMETER;
    }
    entries.push_back(std::move(entry));
    offset += header.AceSize;
  }
  if (entries.empty()) entries.push_back({false, WMIGUID_ALL_ACCESS, sec::EveryoneSid()});
  for (size_t i = 0; i < entries.size(); ++i) {
    const ULONG rc = EventAccessControl(&guid, i == 0 ? EventSecuritySetDACL : EventSecurityAddDACL,
                                        &entries[i].sid, entries[i].mask, entries[i].allow ? 1 : 0);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoWMIOpenBlock(const GUID* guid, ULONG desiredAccess, PVOID* dataBlockObject) {
  if (!guid || !dataBlockObject) return STATUS_INVALID_PARAMETER;
  *dataBlockObject = nullptr;
  platform::kernel::KsimSetWmiGuidDaclWriter(&WriteGuidDacl);
  // The driver asks in kernel mode: what it asks for is granted.
  *dataBlockObject = platform::kernel::KsimCreateWmiGuidObject(*guid, desiredAccess);
  return STATUS_SUCCESS;
}
