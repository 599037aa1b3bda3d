/*
 * Maps attribute paths of a browser history entry to a stored record, converting text and time to
 * the form the terms use at the moment they are asked for.
 */
#include "tool/system_audit/ioc/terms/url_history_item.h"

#include "tool/system/strconv.h"
#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// The index of a path here is its case number in attribute().
constexpr std::wstring_view kUrlHistoryPaths[] = {
    L"UrlHistoryItem/BrowserName", L"UrlHistoryItem/BrowserVersion", L"UrlHistoryItem/Username",
    L"UrlHistoryItem/URL",         L"UrlHistoryItem/LastVisitDate",
};

}  // namespace

std::wstring url_history_item::name() const {
  return L"UrlHistoryItem";
}

term_value url_history_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kUrlHistoryPaths).value_or(~std::size_t{0})) {
    case 0:
      // The record holds its strings as UTF-8, while term values take wide text, so each text
      // field is converted on every request.
      return make_text_value(strconv::from_utf8(r.browser_name));
    case 1:
      return make_text_value(strconv::from_utf8(r.browser_version));
    case 2:
      return make_text_value(strconv::from_utf8(r.user_name));
    case 3:
      return make_text_value(strconv::from_utf8(r.url));
    case 4:
      // The visit time is kept as a FILETIME and leaves as Unix time.
      return make_int64_value(convertor::filetime_to_unix_time(r.last_visit));
    default:
      throw_unknown_attribute();
  }
}

bool url_history_item::exists(const std::wstring& path) const {
  return find_path(path, kUrlHistoryPaths).has_value();
}

}  // namespace system_audit::ioc::terms
