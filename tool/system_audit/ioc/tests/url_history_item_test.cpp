// The browser-history term: its five paths without regard to case, texts
// from UTF-8, the visit as seconds since 1970, and every other path refused.
#include "tool/system_audit/ioc/terms/url_history_item.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace system_audit::ioc::terms {
namespace {

TEST(UrlHistoryItem, FivePathsAnswerTypedValuesAndOthersAreRefused) {
  // The visit counts 100-nanosecond steps since 1601, and 11644473600 is the number of seconds
  // from 1601 to 1970. The added 1234567 steps are about 0.12 seconds and must be cut off, which
  // leaves exactly 1700000000.
  const url_history_record record{"Google Chrome", "120.0.1", "J\xC3\xBCrgen",
                                  "https://example.test/\xE2\x82\xAC",
                                  (1700000000ull + 11644473600ull) * 10000000ull + 1234567};
  const url_history_item item(record);
  EXPECT_EQ(item.name(), L"UrlHistoryItem");
  const struct {
    const wchar_t* path;
    term_value value;
  } cases[] = {
      {L"UrlHistoryItem/BrowserName", make_text_value(L"Google Chrome")},
      {L"UrlHistoryItem/BrowserVersion", make_text_value(L"120.0.1")},
      {L"UrlHistoryItem/Username", make_text_value(L"J\u00FCrgen")},
      {L"urlhistoryitem/url", make_text_value(L"https://example.test/\u20AC")},
      {L"UrlHistoryItem/LastVisitDate", make_int64_value(1700000000)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(item.exists(c.path)) << c.path;
    EXPECT_EQ(item.attribute(c.path), c.value) << c.path;
  }
  // A record without a visit answers 0, not the negative number that subtracting the 1601 offset
  // would give.
  EXPECT_EQ(url_history_item(url_history_record{}).attribute(L"UrlHistoryItem/LastVisitDate"),
            make_int64_value(0));
  // An unknown last part, the bare term name and a path of another term.
  for (const wchar_t* path : {L"UrlHistoryItem/Title", L"UrlHistoryItem", L"FileItem/URL"}) {
    EXPECT_FALSE(item.exists(path)) << path;
    try {
      item.attribute(path);
      // Reached only when attribute() did not throw. The try block is used instead of EXPECT_THROW
      // because the text of the exception is checked too.
      ADD_FAILURE() << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "attribute does not exist");
    }
  }
  EXPECT_TRUE(item.subterm_paths().empty());
}

}  // namespace
}  // namespace system_audit::ioc::terms
