// The query forms the log answers, and everything else refused.
#include <gtest/gtest.h>

#include "platform/eventlog/query.h"

namespace platform::eventlog {
namespace {

// One query text and its expected result. An accepted text with nullopt sets no age limit, which
// differs from a limit of 0. For a refused text max_age_ms is not compared.
struct QueryCase {
  const char16_t* text;
  bool accepted;
  std::optional<std::uint64_t> max_age_ms;
};

class QueryForms : public ::testing::TestWithParam<QueryCase> {};

// The ASSERT ends the case when acceptance differs, so the age is compared only for a text that
// both parsed and was meant to.
TEST_P(QueryForms, AcceptsOnlyTheSupportedForms) {
  const auto& c = GetParam();
  auto parsed = ParseQuery(c.text);
  ASSERT_EQ(parsed.has_value(), c.accepted);
  if (parsed) {
    EXPECT_EQ(parsed->max_age_ms, c.max_age_ms);
  }
}

// The accepted cases cover blank text, the star, and both spellings of the age filter with varied
// spacing. 18446744073709551615 is the largest 64-bit value and must parse exactly; one more must
// be refused rather than wrap to 0, which would read as a valid limit.
INSTANTIATE_TEST_SUITE_P(
    All, QueryForms,
    ::testing::Values(
        QueryCase{u"", true, std::nullopt}, QueryCase{u"  ", true, std::nullopt},
        QueryCase{u"*", true, std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) <= 86400000]]", true, 86400000},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime)<=0]]", true, 0},
        QueryCase{u" *[ System[ TimeCreated[ timediff(@SystemTime) <= 18446744073709551615 ]]] ",
                  true, 18446744073709551615ull},
        // Refused: other filters, overflow, trailing text, wrong case, lookalikes.
        QueryCase{u"*[System[EventID=4624]]", false, std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) <= 18446744073709551616]]",
                  false, std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) <= 5]] or 1", false,
                  std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) >= 5]]", false, std::nullopt},
        QueryCase{u"event/system[TimeCreated[timediff(@SystemTime) <= 5]]", false, std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) <= -5]]", false, std::nullopt},
        QueryCase{u"Event/System[TimeCreated[timediff(@SystemTime) <= ]]", false, std::nullopt},
        QueryCase{u"**", false, std::nullopt},
        QueryCase{u"<QueryList><Query><Select Path='Security'>*</Select></Query></QueryList>",
                  false, std::nullopt}));

// The full list must survive the round trip first, otherwise the refusals below would prove
// nothing.
TEST(StoredValues, DecodeRefusesEveryTruncationOfAValidList) {
  std::vector<EventValue> values = {EventValue::String(u"Name", u"SYSTEM"),
                                    EventValue::UInt32(u"LogonType", 5)};
  const auto bytes = EncodeValues(values);
  ASSERT_EQ(DecodeValues(bytes), values);
  // The loop starts at 1, so this test makes no statement about empty input. Each longer prefix,
  // up to one byte short of the whole, has to be refused instead of giving a partial list.
  for (std::size_t n = 1; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeValues(std::span(bytes.data(), n))) << n;
  }
  // Only the first two bytes change; the rest is still the valid encoding, so a refusal comes from
  // them alone.
  auto huge = bytes;
  huge[0] = 0xFF;
  huge[1] = 0xFF;
  EXPECT_FALSE(DecodeValues(huge));
}

}  // namespace
}  // namespace platform::eventlog
