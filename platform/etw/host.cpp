#include "platform/etw/host.h"

#include <cstring>
#include <filesystem>

#include "platform/base/file_mode.h"
#include "platform/base/host_state.h"
#include "platform/etw/access.h"
#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"
#include "platform/security/sid.h"

namespace platform::etw {

namespace {

// Sockets and counter pages nobody can own any more after init.
void RemoveRuntimeFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(EtwRunPath(), ec)) {
    const std::string name = entry.path().filename().string();
    // The database and its access-list change count stay: running
    // consumers keep that page mapped.
    if (name.rfind("etw.db", 0) == 0 || name == "acl.changes") continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

// Logon events are the security log's: only SYSTEM may write them, consume
// the session or control it. The session's sockets and counters follow from
// its list (owner-only), and every consumer refuses the provider's events
// from any other sender.
DWORD SeedSystemOnlyAccess(SessionStore& store) {
  const auto descriptor =
      EncodeDescriptor({{true, WMIGUID_ALL_ACCESS, security::LocalSystemSid()}});
  for (const GUID& guid : {kSecuritySessionGuid, kSecurityAuditingProvider}) {
    if (DWORD rc = WritePersistentAcl(guid, &descriptor); rc != ERROR_SUCCESS) return rc;
    if (!store.PutAcl(guid, descriptor)) return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD InitHost() {
  auto store = SessionStore::Current();
  if (!store->ok() || !store->Reset()) return ERROR_CANTWRITE;
  // A folder an earlier version laid open to listing is closed again.
  if (!CreateDirectoryWithMode(EtwRunPath(), kPassThroughFolderMode)) return ERROR_CANTWRITE;
  RemoveRuntimeFiles();
  if (DWORD rc = SeedSystemOnlyAccess(*store); rc != ERROR_SUCCESS) return rc;
  struct {
    EVENT_TRACE_PROPERTIES props;
    char16_t name[260];
  } block{};
  block.props.Wnode.BufferSize = sizeof(block);
  block.props.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  block.props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  block.props.Wnode.Guid = kSecuritySessionGuid;
  TRACEHANDLE handle = 0;
  ULONG rc = StartTraceW(&handle, kSecuritySessionName, &block.props);
  if (rc != ERROR_SUCCESS) return rc;
  return EnableTraceEx2(handle, &kSecurityAuditingProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                        0xFF, 0, 0, 0, nullptr);
}

DWORD BootHost() {
  auto store = SessionStore::Current();
  if (!store->ok()) return ERROR_CANTOPEN;
  store->AllRegistrations();
  store->AllConsumers();
  return ReloadAccessListsFromRegistry();
}

DWORD ShutdownHost() {
  auto store = SessionStore::Current();
  if (!store->ok()) return ERROR_CANTOPEN;
  store->AllRegistrations();
  store->AllConsumers();
  return ERROR_SUCCESS;
}

}  // namespace platform::etw
