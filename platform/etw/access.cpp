#include "platform/etw/access.h"

#include <algorithm>
#include <cstring>

#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/test_hooks.h"
#include "platform/registry/registry.h"

namespace platform::etw {

namespace {

constexpr std::uint16_t kSelfRelative = 0x8000;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::size_t kDescriptorHeader = 20;
constexpr std::size_t kAclHeader = 8;
constexpr std::uint8_t kAllowedAce = 0;
constexpr std::uint8_t kDeniedAce = 1;
constexpr wchar_t kSecurityKey[] = L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Security";

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, static_cast<std::uint16_t>(v));
  Put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint16_t Get16(const std::vector<std::uint8_t>& in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return Get16(in, at) | (static_cast<std::uint32_t>(Get16(in, at + 2)) << 16);
}

std::wstring ValueName(const GUID& guid) {
  return FormatGuid(guid, GuidFormat::kPlainLower);
}

std::vector<security::Sid> TokenSids(const security::Identity& identity) {
  security::Token token = security::TokenFromIdentity(identity);
  std::vector<security::Sid> sids;
  security::Sid user;
  if (security::GetTokenUser(token, &user) == ERROR_SUCCESS) sids.push_back(user);
  std::vector<security::SidAndAttributes> groups;
  if (security::GetTokenGroups(token, &groups) == ERROR_SUCCESS) {
    for (auto& g : groups) sids.push_back(g.sid);
  }
  return sids;
}

bool Check(const std::vector<AccessEntry>& entries, const std::vector<security::Sid>& sids,
           DWORD desired) {
  DWORD remaining = desired;
  for (const auto& entry : entries) {
    if (std::find(sids.begin(), sids.end(), entry.sid) == sids.end()) continue;
    if (!entry.allow && (entry.mask & remaining)) return false;
    if (entry.allow) remaining &= ~entry.mask;
    if (remaining == 0) return true;
  }
  return remaining == 0;
}

std::vector<AccessEntry> EntriesInEffect(const GUID& guid, bool* present) {
  *present = false;
  auto store = SessionStore::Current();
  auto bytes = store->Acl(guid);
  if (!bytes) return {};
  *present = true;
  // A list that does not decode grants nothing rather than everything.
  return DecodeDescriptor(*bytes).value_or(std::vector<AccessEntry>{});
}

}  // namespace

DWORD WritePersistentAcl(const GUID& guid, const std::vector<std::uint8_t>* descriptor) {
  using namespace platform::registry;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSecurityKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  if (descriptor) {
    rc = SetBinaryValue(key, ValueName(guid), *descriptor);
  } else {
    rc = RegDeleteValue(key, ValueName(guid));
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

std::vector<std::uint8_t> EncodeDescriptor(const std::vector<AccessEntry>& entries) {
  std::vector<std::uint8_t> out(kDescriptorHeader + kAclHeader);
  out[0] = 1;
  Put16(out, 2, kSelfRelative | kDaclPresent);
  Put32(out, 16, kDescriptorHeader);  // the DACL follows the header
  for (const auto& entry : entries) {
    auto sid = security::SidToBinary(entry.sid);
    const std::size_t at = out.size();
    out.resize(at + 8 + sid.size());
    out[at] = entry.allow ? kAllowedAce : kDeniedAce;
    Put16(out, at + 2, static_cast<std::uint16_t>(8 + sid.size()));
    Put32(out, at + 4, entry.mask);
    std::memcpy(out.data() + at + 8, sid.data(), sid.size());
  }
  out[kDescriptorHeader] = 2;
  Put16(out, kDescriptorHeader + 2, static_cast<std::uint16_t>(out.size() - kDescriptorHeader));
  Put16(out, kDescriptorHeader + 4, static_cast<std::uint16_t>(entries.size()));
  return out;
}

std::optional<std::vector<AccessEntry>> DecodeDescriptor(const std::vector<std::uint8_t>& in) {
  if (in.size() < kDescriptorHeader || in[0] != 1) return std::nullopt;
  const std::uint16_t control = Get16(in, 2);
  if (!(control & kSelfRelative)) return std::nullopt;
  std::vector<AccessEntry> entries;
  const std::uint32_t dacl = Get32(in, 16);
  if (!(control & kDaclPresent) || dacl == 0) return entries;
  if (dacl > in.size() || in.size() - dacl < kAclHeader) return std::nullopt;
  const std::uint16_t acl_size = Get16(in, dacl + 2);
  const std::uint16_t count = Get16(in, dacl + 4);
  if (acl_size < kAclHeader || acl_size > in.size() - dacl) return std::nullopt;
  std::size_t pos = dacl + kAclHeader;
  const std::size_t end = dacl + acl_size;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (end - pos < 8) return std::nullopt;
    const std::uint8_t type = in[pos];
    const std::uint16_t size = Get16(in, pos + 2);
    if (size < 8 || size > end - pos) return std::nullopt;
    AccessEntry entry;
    entry.mask = Get32(in, pos + 4);
    if (security::SidFromBinary(in.data() + pos + 8, size - 8, &entry.sid) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // Entry kinds other than allow and deny (audit, object entries) do not
    // decide access here; they are skipped as the check would skip them.
    if (type == kAllowedAce || type == kDeniedAce) {
      entry.allow = type == kAllowedAce;
      entries.push_back(std::move(entry));
    }
    pos += size;
  }
  return entries;
}

bool IsPrivileged(const security::Identity& identity) {
  if (identity.uid == 0) return true;
  auto sids = TokenSids(identity);
  return std::find(sids.begin(), sids.end(), security::BuiltinAdministratorsSid()) != sids.end();
}

bool AccessAllowed(const GUID& guid, const security::Identity& identity, DWORD desired) {
  bool present = false;
  auto entries = EntriesInEffect(guid, &present);
  if (!present) return (desired & ~WMIGUID_ALL_ACCESS) == 0;
  return Check(entries, TokenSids(identity), desired);
}

bool CurrentProcessAllowed(const GUID& guid, DWORD desired) {
  return AccessAllowed(guid, security::CurrentProcessIdentity(), desired);
}

void AccessCache::Refresh() {
  constexpr auto kAskAtLeastEvery = std::chrono::seconds(1);
  if (!store_) {
    store_ = SessionStore::Current();
    changes_ = store_->AclChanges();
  }
  std::uint64_t changes = 0;
  const auto now = std::chrono::steady_clock::now();
  if (changes_) {
    changes = changes_->load(std::memory_order_acquire);
    if (changes == changes_seen_ && version_ != ~std::uint64_t{0} &&
        now - asked_ < kAskAtLeastEvery) {
      return;
    }
  }
  const std::uint64_t version = store_->AclVersion();
  changes_seen_ = changes;
  asked_ = now;
  if (version != version_) {
    decisions_.clear();
    version_ = version;
  }
}

bool AccessCache::Allowed(const GUID& guid, std::uint32_t uid, std::uint32_t gid, DWORD desired) {
  for (const auto& [g, u, d, allowed] : decisions_) {
    if (g == guid && u == uid && d == desired) return allowed;
  }
  security::Identity identity;
  identity.uid = uid;
  identity.gid = gid;
  const bool allowed = AccessAllowed(guid, identity, desired);
  decisions_.emplace_back(guid, uid, desired, allowed);
  return allowed;
}

unsigned SessionFileMode(const GUID& session_guid) {
  bool present = false;
  auto entries = EntriesInEffect(session_guid, &present);
  if (!present) return 0666;
  const security::Sid open[] = {security::EveryoneSid(), security::AuthenticatedUsersSid(),
                                security::BuiltinUsersSid()};
  for (const auto& entry : entries) {
    if (entry.allow && entry.mask != 0 &&
        std::find(std::begin(open), std::end(open), entry.sid) != std::end(open)) {
      return 0666;
    }
  }
  return 0600;
}

DWORD ReloadAccessListsFromRegistry() {
  using namespace platform::registry;
  auto store = SessionStore::Current();
  for (const GUID& guid : store->AclGuids()) store->DeleteAcl(guid);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSecurityKey, 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    auto guid = ParseGuid(name);
    if (guid && type == REG_BINARY) store->PutAcl(*guid, data);
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

}  // namespace platform::etw

using platform::etw::AccessEntry;
using platform::etw::SessionStore;

ULONG EventAccessControl(LPCGUID guid, ULONG operation, const platform::security::Sid* sid,
                         ULONG rights, BOOLEAN allow_or_deny) {
  if (auto code = platform::etw::TakeInjectedFailure("EventAccessControl")) return *code;
  if (!guid || !sid || !platform::security::IsValidSid(*sid)) return ERROR_INVALID_PARAMETER;
  if (operation == EventSecuritySetSACL || operation == EventSecurityAddSACL) {
    return ERROR_SUCCESS;  // auditing is not kept
  }
  if (operation != EventSecuritySetDACL && operation != EventSecurityAddDACL) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!platform::etw::IsPrivileged(platform::security::CurrentProcessIdentity())) {
    return ERROR_ACCESS_DENIED;
  }
  auto store = SessionStore::Current();
  std::vector<AccessEntry> entries;
  if (operation == EventSecurityAddDACL) {
    // Adding to a GUID without a list starts from the default one.
    auto current = store->Acl(*guid);
    if (current) {
      entries = platform::etw::DecodeDescriptor(*current).value_or(std::vector<AccessEntry>{});
    } else {
      entries.push_back({true, WMIGUID_ALL_ACCESS, platform::security::EveryoneSid()});
    }
  }
  AccessEntry entry{allow_or_deny != 0, rights, *sid};
  if (entry.allow) {
    entries.push_back(entry);
  } else {
    // Denials go ahead of the grants, in the canonical order.
    entries.insert(entries.begin(), entry);
  }
  auto descriptor = platform::etw::EncodeDescriptor(entries);
  if (DWORD rc = platform::etw::WritePersistentAcl(*guid, &descriptor); rc != ERROR_SUCCESS) {
    return rc;
  }
  return store->PutAcl(*guid, descriptor) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

ULONG EventAccessRemove(LPCGUID guid) {
  if (auto code = platform::etw::TakeInjectedFailure("EventAccessRemove")) return *code;
  if (!guid) return ERROR_INVALID_PARAMETER;
  if (!platform::etw::IsPrivileged(platform::security::CurrentProcessIdentity())) {
    return ERROR_ACCESS_DENIED;
  }
  if (DWORD rc = platform::etw::WritePersistentAcl(*guid, nullptr); rc != ERROR_SUCCESS) return rc;
  return SessionStore::Current()->DeleteAcl(*guid) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

ULONG EventAccessQuery(LPCGUID guid, void* buffer, ULONG* buffer_size) {
  if (!guid || !buffer_size) return ERROR_INVALID_PARAMETER;
  auto bytes = SessionStore::Current()->Acl(*guid);
  std::vector<std::uint8_t> descriptor =
      bytes ? *bytes
            : platform::etw::EncodeDescriptor(
                  {{true, WMIGUID_ALL_ACCESS, platform::security::EveryoneSid()}});
  const ULONG needed = static_cast<ULONG>(descriptor.size());
  if (!buffer || *buffer_size < needed) {
    *buffer_size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, descriptor.data(), needed);
  *buffer_size = needed;
  return ERROR_SUCCESS;
}
