// Splitting of URLs held in wide strings into their parts, without copying:
// every part is a range of the caller's text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ozu::network {

// A part of the parsed text as (begin, end); absent parts are empty ranges.
struct UrlRange {
  std::wstring::const_iterator begin{};
  std::wstring::const_iterator end{};

  bool empty() const { return begin == end; }
  std::wstring_view view() const {
    return empty() ? std::wstring_view() : std::wstring_view(&*begin, end - begin);
  }
  std::wstring str() const { return std::wstring(view()); }
};

// The ranges stay valid only while the parsed text lives.
struct UrlParts {
  UrlRange scheme;
  UrlRange user;
  UrlRange password;
  UrlRange host;  // an IPv6 literal keeps its brackets
  UrlRange port;
  UrlRange path;  // after an authority, without the "/" that ends it
  UrlRange query;
  UrlRange fragment;
  bool emptyUser = false;
  bool emptyPassword = false;
  bool emptyQuery = false;
  bool emptyFragment = false;
};

class UrlSyntaxError : public std::logic_error {
 public:
  explicit UrlSyntaxError(const char* message) : std::logic_error(message) {}
};

// Throws UrlSyntaxError for the few malformed forms it checks; characters are
// neither validated nor decoded.
UrlParts ParseUrl(const std::wstring& url);
// The ranges would point into a temporary.
UrlParts ParseUrl(std::wstring&&) = delete;

// The text after the last "." of the last path element, or an empty range.
UrlRange PathExtension(const std::wstring& path);
UrlRange PathExtension(std::wstring&&) = delete;

}  // namespace ozu::network
