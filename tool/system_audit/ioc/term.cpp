/*
 * Compares document paths, searches the terms' path tables, raises the unknown-path errors and
 * turns a SID text into an account name. A search yields an index into the caller's table, which
 * the item terms switch on in `attribute` and merely test in `exists`. The path functions keep no
 * state; the name cache fills itself inside const methods without a lock, so one cache object
 * needs one thread at a time.
 */
#include "tool/system_audit/ioc/term.h"

#include <stdexcept>

#include "platform/base/text.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {

namespace {
constexpr char kTermSource[] = "tool\\system_audit\\term";
}  // namespace

bool same_path(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // Paths are ASCII nearly always: two ASCII characters are equal ignoring
  // case exactly when they are the same letter in either case; any other
  // pair goes through the full case mapping, which folds some non-ASCII
  // characters onto ASCII letters (KELVIN SIGN to 'k'). From the end: paths
  // of one kind share their beginning ("FileItem/").
  for (std::size_t i = a.size(); i-- > 0;) {
    const auto x = static_cast<std::uint32_t>(a[i]);
    const auto y = static_cast<std::uint32_t>(b[i]);
    if (x == y) continue;
    if (x < 0x80 && y < 0x80) {
      // Setting bit 0x20 lowers a letter: 'K' (0x4B) becomes 0x6B, 'k'. The range test stops pairs
      // that differ in that bit but are no letters: '@' and '`' both give 0x60, and 0x60 - 'a'
      // wraps to a huge unsigned number.
      if ((x | 0x20) != (y | 0x20) || (x | 0x20) - 'a' >= 26u) return false;
      continue;
    }
    if (platform::ToLower(a[i]) != platform::ToLower(b[i])) return false;
  }
  return true;
}

std::optional<std::size_t> find_path(std::wstring_view path,
                                     std::span<const std::wstring_view> paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (same_path(path, paths[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_path_under(std::wstring_view path, std::wstring_view prefix,
                                           std::span<const std::wstring_view> suffixes) {
  // A path equal to the prefix has no suffix and finds nothing.
  if (path.size() <= prefix.size() || !same_path(path.substr(0, prefix.size()), prefix))
    return std::nullopt;
  return find_path(path.substr(prefix.size()), suffixes);
}

void throw_unknown_attribute() {
  throw std::invalid_argument("attribute does not exist");
}

void throw_unknown_attribute(const std::wstring& path) {
  throw std::invalid_argument("attribute does not exist: " + platform::WideToAnsi(path));
}

void throw_unknown_network_term() {
  throw std::invalid_argument("IoC: Network: term does not exist");
}

// `sid` counts on the first call alone: a later call with another SID text still gets the first
// one's name.
const std::wstring& cached_user_name::get(const std::wstring& sid) const {
  if (!resolved_) resolve(sid);
  return name_;
}

int cached_user_name::sid_type(const std::wstring& sid) const {
  if (!resolved_) resolve(sid);
  return sid_type_;
}

void cached_user_name::resolve(const std::wstring& sid) const {
  // Set before the look-up, so a failed one is not tried again with each request.
  resolved_ = true;
  try {
    platform::security::Sid binary;
    if (const DWORD code = platform::security::ConvertStringSidToSid(sid, &binary);
        code != ERROR_SUCCESS) {
      throw error::win32exception(code, kTermSource, __LINE__);
    }
    std::wstring account, domain;
    platform::security::SID_NAME_USE use{};
    if (const DWORD code = platform::security::LookupAccountSid(binary, &account, &domain, &use);
        code != ERROR_SUCCESS) {
      throw error::win32exception(code, kTermSource, __LINE__);
    }
    name_ = domain.empty() ? account : domain + L"\\" + account;
    sid_type_ = static_cast<int>(use);
  } catch (const std::exception& e) {
    logger().stream(200) << owner_ << " unable to get user name: " << e.what();
    name_ = sid;
  }
}

}  // namespace system_audit::ioc
