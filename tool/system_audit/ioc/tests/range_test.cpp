/*
 * Pins down which "[from TO to]" texts parse_range accepts and what it leaves in the caller's
 * pair. The table runs each text through the parser with a preset pair, so a refused text can be
 * seen to leave its marker in place. The second test captures the "saudit" channel to check the
 * warning for a refused text, and that switching logging off drops the warning but not the false
 * result.
 */
#include "tool/system_audit/ioc/range.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "tool/system_audit/logger.h"

namespace {

using system_audit::ioc::parse_range;

TEST(ParseRange, Table) {
  // "TO" and "to" both separate the two halves, but the mixed "To" does not. The year needs
  // exactly four digits, so "[019-" and "[20190-" fail. Text after the closing bracket is ignored,
  // while a missing bracket refuses the whole text.
  const struct {
    const wchar_t* content;
    bool is_range;
    const wchar_t* from;
    const wchar_t* to;
  } cases[] = {
      {L"[2019-01-01T00:00:00Z TO 2019-12-31T23:59:59Z]", true, L"2019-01-01T00:00:00Z",
       L"2019-12-31T23:59:59Z"},
      {L"[2019-01-01t00:00:00z to 2019-12-31t23:59:59z]", true, L"2019-01-01t00:00:00z",
       L"2019-12-31t23:59:59z"},
      {L"  [ 2019-01-01T00:00:00Z  TO\t2019-12-31T23:59:59Z ]  ", true, L"2019-01-01T00:00:00Z",
       L"2019-12-31T23:59:59Z"},
      // White space inside a date-time stays in it.
      {L"[2019-01-01 T00:00:00Z TO 2019-12-31T23:59:59 Z]", true, L"2019-01-01 T00:00:00Z",
       L"2019-12-31T23:59:59 Z"},
      {L"[2019-01-01T00:00:00ZTO2019-12-31T23:59:59Z]", true, L"2019-01-01T00:00:00Z",
       L"2019-12-31T23:59:59Z"},
      {L"[2019-01-01T00:00:00Z TO 2019-12-31T23:59:59Z] and more", true, L"2019-01-01T00:00:00Z",
       L"2019-12-31T23:59:59Z"},
      // Not checked for valid dates: the loader converts them.
      {L"[2019-99-99T99:99:99Z TO 0000-00-00T00:00:00Z]", true, L"2019-99-99T99:99:99Z",
       L"0000-00-00T00:00:00Z"},
      {L"[2019-01-01T00:00:00Z To 2019-12-31T23:59:59Z]", false, L"", L""},
      {L"[2019-01-01T00:00:00Z T O 2019-12-31T23:59:59Z]", false, L"", L""},
      {L"2019-01-01T00:00:00Z", false, L"", L""},
      {L"[019-01-01T00:00:00Z TO 2019-12-31T23:59:59Z]", false, L"", L""},
      {L"[20190-01-01T00:00:00Z TO 2019-12-31T23:59:59Z]", false, L"", L""},
      {L"[2019-01-01T00:00:00Z TO 2019-12-31T23:59:59Z", false, L"", L""},
      {L"[2019-01-01X00:00:00Z TO 2019-12-31T23:59:59Z]", false, L"", L""},
      {L"", false, L"", L""},
  };
  for (const auto& c : cases) {
    // A fresh pair for each row, so no row can pass on values left by the one before.
    std::pair<std::wstring, std::wstring> range{L"untouched", L"untouched"};
    EXPECT_EQ(parse_range(c.content, range), c.is_range)
        << testing::PrintToString(std::wstring(c.content));
    if (c.is_range) {
      EXPECT_EQ(range.first, c.from);
      EXPECT_EQ(range.second, c.to);
    } else {
      EXPECT_EQ(range.first, L"untouched");
    }
  }
}

TEST(ParseRange, WarnsOnlyWhenLoggingIsOn) {
  system_audit::logger();
  {
    logging::testing::ScopedCapture capture("saudit");
    std::pair<std::wstring, std::wstring> range;
    EXPECT_FALSE(parse_range(L"2019-01-01T00:00:00Z", range));
    EXPECT_EQ(capture->Count("300 the data='2019-01-01T00:00:00Z' is not a range: stop="), 1u);
    logging::log_manager::disable();
    EXPECT_FALSE(parse_range(L"x", range));
    EXPECT_EQ(capture->Count("not a range"), 1u);
    // The switch belongs to the log manager, not to this test, so it must be turned on again for
    // the tests that run later.
    logging::log_manager::enable();
  }
}

}  // namespace
