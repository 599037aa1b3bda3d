// The local user accounts, global groups and local groups of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace system_audit {

struct user_account {
  std::wstring name;
  std::wstring sid;
  std::uint32_t sid_type = 0;  // SID_NAME_USE
  std::wstring full_name;      // "DOMAIN\name" of the SID, or the SID text
  std::wstring description;
  std::wstring home_directory;       // users only
  std::wstring script_path;          // users only
  std::vector<std::wstring> groups;  // users only: their local groups
  std::int64_t last_logon = 0;       // seconds since 1970, 0 when unknown
  bool disabled = false;
  bool locked_out = false;
  bool password_required = false;
  std::uint32_t password_age = 0;  // seconds

  bool operator==(const user_account&) const = default;
};

class user_enumerator {
 public:
  // Users, then global groups, then local groups, each in the system's
  // order. Never raises: an entry whose details cannot be read is left out.
  static std::vector<user_account> enumerate();
};

// "DOMAIN\name" (or "name" without a domain) of the SID text, with its
// SID_NAME_USE in `sid_type`. A failed look-up is logged at 200 and gives the
// SID text itself.
std::wstring get_account_name(const std::wstring& sid, std::uint32_t& sid_type);

// The local groups the user belongs to.
std::vector<std::wstring> get_user_local_groups(const std::wstring& user);

}  // namespace system_audit
