// Access tokens: the user, groups and privileges of a process, a thread or an
// RPC caller, and the access a token handle was opened with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace platform::security {

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
  bool operator==(const LUID&) const = default;
};

struct SidAndAttributes {
  Sid sid;
  DWORD attributes = 0;
};

struct LuidAndAttributes {
  LUID luid;
  DWORD attributes = 0;
};

// Who a token stands for: a host identity.
struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
  std::uint32_t pid = 0;              // 0 when not tied to a process
  // The logon session the token belongs to; zero means the account's own
  // (SYSTEM 0x3E7 for uid 0, else no logon is known).
  LUID logon_id{0, 0};
};

// GetTokenInformation(TokenStatistics), the fields callers read.
struct TokenStatistics {
  LUID token_id{0, 0};           // unique per token object
  LUID authentication_id{0, 0};  // the logon session
  DWORD token_type = 1;          // TokenPrimary
  DWORD impersonation_level = 0;
};

class TokenObject;

inline constexpr DWORD TokenPrimary = 1;
inline constexpr DWORD TokenImpersonation = 2;
inline constexpr DWORD SecurityImpersonation = 2;

// A token handle: the token plus the access it was opened with. Handles of the
// same process token share the token, so privilege changes are seen by all.
// A handle read from a thread (OpenThreadToken) is an impersonation token, as
// Windows makes the thread's copy; every other handle is a primary token.
class Token {
 public:
  Token() = default;
  Token(std::shared_ptr<TokenObject> object, DWORD access, DWORD type = TokenPrimary)
      : object_(std::move(object)), access_(access), type_(type) {}

  bool valid() const { return object_ != nullptr; }
  explicit operator bool() const { return valid(); }
  DWORD access() const { return access_; }
  DWORD type() const { return type_; }
  const std::shared_ptr<TokenObject>& object() const { return object_; }

 private:
  std::shared_ptr<TokenObject> object_;
  DWORD access_ = 0;
  DWORD type_ = TokenPrimary;
};

// DuplicateHandle of a token handle within the process: the same token, access
// and type. ERROR_INVALID_HANDLE for an empty handle.
DWORD DuplicateTokenHandle(const Token& source, Token* target);
// DuplicateToken: an impersonation token (TOKEN_IMPERSONATE and TOKEN_QUERY)
// of the same account; the source needs TOKEN_DUPLICATE.
DWORD DuplicateToken(const Token& source, DWORD impersonation_level, Token* duplicate);

// Builds a token for a host identity (the SO_PEERCRED caller of a socket, a
// process read from /proc). uid 0 is LocalSystem with every privilege present.
Token TokenFromIdentity(const Identity& identity, DWORD access = TOKEN_ALL_ACCESS);
// The token of a service process: the identity's groups plus the SERVICE group
// and the service SID. The current process token is one when the service
// manager started the process (VELTA_SCM_SERVICE names the service).
Token ServiceTokenFromIdentity(const Identity& identity, std::wstring_view service_name,
                               DWORD access = TOKEN_ALL_ACCESS);

// OpenProcessToken of the current process (shared, so adjusted privileges stay)
// or of another process by id (ERROR_INVALID_PARAMETER when it does not exist,
// ERROR_ACCESS_DENIED for another user's process unless we are LocalSystem).
DWORD OpenCurrentProcessToken(DWORD access, Token* token);
DWORD OpenProcessToken(DWORD pid, DWORD access, Token* token);

// Thread impersonation tokens: platform/security/thread_token.h.

// GetTokenInformation(TokenUser / TokenGroups / TokenPrivileges); each needs
// TOKEN_QUERY (ERROR_ACCESS_DENIED otherwise).
DWORD GetTokenUser(const Token& token, Sid* user);
DWORD GetTokenGroups(const Token& token, std::vector<SidAndAttributes>* groups);
DWORD GetTokenPrivileges(const Token& token, std::vector<LuidAndAttributes>* privileges);
// GetTokenInformation(TokenPrimaryGroup / TokenDefaultDacl), TOKEN_QUERY: what
// a new object gets without a creator descriptor. LocalSystem's group is
// itself and its default DACL gives GENERIC_ALL to itself and read and execute
// to Administrators; another account's group is its host group and its DACL
// gives GENERIC_ALL to the account and to LocalSystem.
DWORD GetTokenPrimaryGroup(const Token& token, Sid* group);
DWORD GetTokenDefaultDacl(const Token& token, std::vector<std::pair<Sid, DWORD>>* allowed);
// The host identity behind a token (TOKEN_QUERY).
DWORD GetTokenIdentity(const Token& token, Identity* identity);
// TOKEN_QUERY needed.
DWORD GetTokenStatistics(const Token& token, TokenStatistics* statistics);

// LookupPrivilegeValueW on the local system ("SeDebugPrivilege" -> 20).
// ERROR_NO_SUCH_PRIVILEGE for an unknown name.
DWORD LookupPrivilegeValue(std::wstring_view name, LUID* luid);

// AdjustTokenPrivileges without the previous state. Needs TOKEN_ADJUST_PRIVILEGES.
// Returns ERROR_SUCCESS when the call succeeded and sets *not_all_assigned
// when the token lacks one of the privileges (Windows' ERROR_NOT_ALL_ASSIGNED
// last error after a successful call).
DWORD AdjustTokenPrivileges(const Token& token, const std::vector<LuidAndAttributes>& changes,
                            bool* not_all_assigned);

// Whether the privilege is present and enabled in the token.
bool PrivilegeEnabled(const Token& token, const LUID& luid);

// The host identity of the current process (getuid, getgid, getgroups).
Identity CurrentProcessIdentity();

namespace testing {
// Makes the current process token stand for another identity (tests run as
// root, and need to see what a plain user gets); nullopt returns to the host's.
void SetCurrentProcessIdentity(std::optional<Identity> identity);
// The calling thread's next open of the current process token fails with
// `code`, as it does on Windows when the token's access list refuses the
// access asked for (ERROR_ACCESS_DENIED).
void FailNextOpenProcessToken(DWORD code);
}  // namespace testing

}  // namespace platform::security
