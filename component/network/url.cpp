/*
 * Splits a URL into iterator ranges over the caller's string. ParseUrl drops a leading "url:",
 * treats "mailto:" on its own, and then uses the first delimiters to decide whether the text
 * before the first colon is a scheme or part of an authority. Authorities are divided into user
 * information, host and port, and what follows goes to the path, query and fragment splitter,
 * which other schemes reach directly. The few malformed forms that are checked throw
 * UrlSyntaxError.
 */
#include "component/network/url.h"

#include <algorithm>

namespace ozu::network {
namespace {

using It = std::wstring::const_iterator;

constexpr std::wstring_view kDelimiters = L":?/@#";

It FindFirstOf(It first, It last, std::wstring_view set) {
  return std::find_if(first, last,
                      [&](wchar_t c) { return set.find(c) != std::wstring_view::npos; });
}

// Only the text is folded, and only its ASCII letters, so the prefix must be given in lower case.
bool StartsWithNoCase(It first, It last, std::wstring_view prefix) {
  if (static_cast<std::size_t>(last - first) < prefix.size()) return false;
  for (wchar_t expected : prefix) {
    wchar_t c = *first++;
    if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    if (c != expected) return false;
  }
  return true;
}

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}
bool IsAsciiDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

bool IsValidScheme(It first, It last) {
  if (first == last || !IsAsciiLetter(*first)) return false;
  return std::all_of(first + 1, last, [](wchar_t c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == L'+' || c == L'-' || c == L'.';
  });
}

// Path up to "?" or "#", then query and fragment.
void SplitPathQueryFragment(It first, It last, UrlParts& parts) {
  const It path_end = FindFirstOf(first, last, L"?#");
  parts.path = {first, path_end};
  if (path_end == last) return;
  It hash = path_end;
  // A "?" after the "#" belongs to the fragment: "p#a?b" has the path "p", no query and the
  // fragment "a?b".
  if (*path_end == L'?') {
    hash = std::find(path_end + 1, last, L'#');
    parts.query = {path_end + 1, hash};
    // The flag tells "p?" from "p", as both leave an empty query range.
    parts.emptyQuery = parts.query.empty();
  }
  if (hash != last) {
    parts.fragment = {hash + 1, last};
    parts.emptyFragment = parts.fragment.empty();
  }
}

// Splits at the first colon, so "u:p:q" gives the user "u" and the password "p:q".
void ParseUserInformation(It first, It last, UrlParts& parts) {
  const It colon = std::find(first, last, L':');
  parts.user = {first, colon};
  parts.emptyUser = parts.user.empty();
  // Cleared because ParseAuthority calls this once for each "@", and an earlier password must not
  // survive.
  parts.password = {};
  parts.emptyPassword = false;
  if (colon != last) {
    parts.password = {colon + 1, last};
    parts.emptyPassword = parts.password.empty();
  }
  if (parts.user.empty() && !parts.password.empty()) {
    throw UrlSyntaxError("URL string can not contain password without a user name");
  }
}

void ParseHostAndPort(It first, It last, bool has_scheme, UrlParts& parts) {
  It host_end;
  if (first != last && *first == L'[') {
    const It bracket = std::find(first, last, L']');
    if (bracket == last) {
      throw UrlSyntaxError("Host name is specified the IPv6 address, which is not closed by ']'");
    }
    host_end = bracket + 1;
  } else {
    host_end = std::find(first, last, L':');
  }
  parts.host = {first, host_end};
  // After a bracketed host, characters up to a ":" are ignored.
  const It colon = std::find(host_end, last, L':');
  if (colon != last) {
    if (colon + 1 == last && !has_scheme) {
      throw UrlSyntaxError(
          "If URL without scheme contains a colon after host it must contain a port after colon");
    }
    parts.port = {colon + 1, last};
  }
  if (parts.host.empty() && !parts.port.empty()) {
    throw UrlSyntaxError("URL string can not contain port without a host name or address");
  }
}

void ParseAuthority(It first, It last, bool has_scheme, UrlParts& parts) {
  if (first == last) {
    throw UrlSyntaxError("No authority information or path present after URL scheme");
  }
  const It stop = FindFirstOf(first, last, L"/?#");
  It host_begin = first;
  bool has_user_information = false;
  // The last "@" decides where the host begins: "a@b@host" ends with the user "b" and the host
  // "host". Each earlier piece is still checked.
  for (It at = std::find(first, stop, L'@'); at != stop; at = std::find(at + 1, stop, L'@')) {
    ParseUserInformation(host_begin, at, parts);
    has_user_information = true;
    host_begin = at + 1;
  }
  ParseHostAndPort(host_begin, stop, has_scheme, parts);
  if (parts.host.empty() && has_user_information && !parts.user.empty()) {
    throw UrlSyntaxError(
        "URL string con not contain user information without a host name or address");
  }
  // Only a "/" is skipped. A "?" or "#" stays in front, since the splitter needs to see it.
  SplitPathQueryFragment(stop != last && *stop == L'/' ? stop + 1 : stop, last, parts);
}

}  // namespace

UrlParts ParseUrl(const std::wstring& url) {
  UrlParts parts;
  if (url.empty()) return parts;
  It first = url.begin();
  const It last = url.end();
  if (StartsWithNoCase(first, last, L"url:")) {
    first += 4;
    if (first == last) return parts;
  }
  if (StartsWithNoCase(first, last, L"mailto:")) {
    // The scheme is the 6 letters without the colon, and the path starts after it, at 7.
    parts.scheme = {first, first + 6};
    SplitPathQueryFragment(first + 7, last, parts);
    return parts;
  }
  const It c = FindFirstOf(first, last, kDelimiters);
  if (c != last && *c == L':') {
    // The length test comes first, so c[1] and c[2] are read only when they exist.
    if (last - c >= 3 && c[1] == L'/' && c[2] == L'/') {
      parts.scheme = {first, c};
      ParseAuthority(c + 3, last, true, parts);
      return parts;
    }
    // The text after the colon settles its meaning. "localhost:8080/x" has only digits up to "/",
    // so it is a host and port; "user:pw@host" reaches "@", so it is user information; "tel:+123"
    // is neither, so "tel" is a scheme. "tel:123" counts as host and port.
    const It d = FindFirstOf(c + 1, last, kDelimiters);
    const bool port_like = (d == last || *d == L'/') && std::all_of(c + 1, d, IsAsciiDigit);
    const bool user_information = d != last && *d == L'@';
    if (!port_like && !user_information && IsValidScheme(first, c)) {
      parts.scheme = {first, c};
      SplitPathQueryFragment(c + 1, last, parts);
      return parts;
    }
  }
  ParseAuthority(first, last, false, parts);
  return parts;
}

UrlRange PathExtension(const std::wstring& path) {
  // Searching for separators and dots together keeps a folder's dot from counting: in "a.b/c" the
  // "/" is found last, so the range is empty. "x.tar.gz" gives "gz".
  const auto found = path.find_last_of(L"\\/.");
  if (found == std::wstring::npos || path[found] != L'.') return {path.end(), path.end()};
  return {path.begin() + static_cast<std::ptrdiff_t>(found) + 1, path.end()};
}

}  // namespace ozu::network
