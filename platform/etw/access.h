// Access lists of trace GUIDs: the self-relative security descriptor kept in
// the registry (persistent) and in etw.db (in effect), and the access check
// every ETW operation makes against it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"

namespace platform::etw {

class SessionStore;

struct AccessEntry {
  bool allow = true;
  DWORD mask = 0;
  security::Sid sid;
  bool operator==(const AccessEntry&) const = default;
};

// Self-relative SECURITY_DESCRIPTOR with a DACL of the entries (no owner, group or SACL).
std::vector<std::uint8_t> EncodeDescriptor(const std::vector<AccessEntry>& entries);
// nullopt for a descriptor that does not check (every offset and size is bounded).
std::optional<std::vector<AccessEntry>> DecodeDescriptor(const std::vector<std::uint8_t>& bytes);

// Whether the identity is granted every bit of desired on the GUID, by the
// access list in effect (no list: everyone has WMIGUID_ALL_ACCESS).
bool AccessAllowed(const GUID& guid, const security::Identity& identity, DWORD desired);
// The same for the current process (its token, with the test override).
bool CurrentProcessAllowed(const GUID& guid, DWORD desired);
// SYSTEM or a member of Administrators.
bool IsPrivileged(const security::Identity& identity);

// Caches the decision per (sender uid, GUID) until the access lists change.
class AccessCache {
 public:
  // Forgets the decisions when the access lists changed; once per receive.
  // The database is asked only when the store's change count moved (or a
  // second passed, for a change whose process died before counting it).
  void Refresh();
  bool Allowed(const GUID& guid, std::uint32_t uid, std::uint32_t gid, DWORD desired);

 private:
  std::uint64_t version_ = ~std::uint64_t{0};
  std::shared_ptr<SessionStore> store_;
  const std::atomic<std::uint64_t>* changes_ = nullptr;  // null: ask every time
  std::uint64_t changes_seen_ = 0;
  std::chrono::steady_clock::time_point asked_;
  std::vector<std::tuple<GUID, std::uint32_t, DWORD, bool>> decisions_;
};

// Writes (or, for null, deletes) the GUID's persistent list in the registry.
DWORD WritePersistentAcl(const GUID& guid, const std::vector<std::uint8_t>* descriptor);

// hostctl boot: the copies in effect become the registry's persistent lists.
DWORD ReloadAccessListsFromRegistry();

}  // namespace platform::etw

namespace platform::etw {
// The file mode of a session's sockets and counters: open to every account
// while the session's list lets everyone in, else owner only.
unsigned SessionFileMode(const GUID& session_guid);
}  // namespace platform::etw
