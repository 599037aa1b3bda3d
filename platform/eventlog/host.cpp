/*
 * Prepares the event log by making sure that the three classic logs exist, as store channels and
 * as registry keys, and then adding the channels of the installed manifests. It stops at the first
 * failure and returns its code, leaving in place what was made before.
 */
#include "platform/eventlog/host.h"

#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/store.h"
#include "platform/registry/registry.h"

namespace platform::eventlog {

namespace {

DWORD ChannelType(std::u16string_view type) {
  if (type == u"Admin") return EvtChannelTypeAdmin;
  if (type == u"Analytic") return EvtChannelTypeAnalytic;
  if (type == u"Debug") return EvtChannelTypeDebug;
  // An unknown or empty type counts as Operational, so it is not enabled unless the manifest says
  // so.
  return EvtChannelTypeOperational;
}

}  // namespace

DWORD InitHost() {
  auto store = Store::Current();
  if (!store->ok()) return ERROR_CANTOPEN;
  for (const char16_t* log : {u"Application", u"System", u"Security"}) {
    ChannelInfo c;
    c.name = log;
    c.classic = true;
    if (DWORD rc = store->EnsureChannel(c); rc != ERROR_SUCCESS) return rc;
    using namespace platform::registry;
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                             L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + FromUtf16(log), 0,
                             KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The key just has to exist, so its handle is closed at once.
    RegCloseKey(key);
  }
  for (const auto& p : etw::InstalledProviders()) {
    for (const auto& m : p.channels) {
      ChannelInfo c;
      c.name = m.name;
      c.type = ChannelType(m.type);
      c.enabled = m.enabled || c.type == EvtChannelTypeAdmin;
      if (DWORD rc = store->EnsureChannel(c); rc != ERROR_SUCCESS) return rc;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::eventlog
