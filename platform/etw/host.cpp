#include "platform/etw/host.h"

#include <cstring>
#include <filesystem>

#include "platform/etw/access.h"
#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/stats.h"

namespace platform::etw {

namespace {

// Sockets and counter pages nobody can own any more after init.
void RemoveRuntimeFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(EtwRunDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("etw.db", 0) == 0) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

DWORD InitHost() {
  auto store = SessionStore::Current();
  if (!store->ok() || !store->Reset()) return ERROR_CANTWRITE;
  RemoveRuntimeFiles();
  struct {
    EVENT_TRACE_PROPERTIES props;
    char16_t name[260];
  } block{};
  block.props.Wnode.BufferSize = sizeof(block);
  block.props.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  block.props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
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
