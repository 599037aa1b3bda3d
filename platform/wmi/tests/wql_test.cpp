/*
 * Exercises ParseWql from both sides: texts it must accept, with the fields they yield, and texts
 * it must refuse as a whole. Accepted and refused forms sit in tables, so a new form is one more
 * row. The last test checks the two length limits at their edges.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/wmi/wql.h"

namespace platform::wmi {
namespace {

struct AcceptedCase {
  const wchar_t* text;
  const wchar_t* class_name;
  const wchar_t* property;  // nullptr: no WHERE
  const wchar_t* value;
};

TEST(Wql, ParsesTheSupportedForms) {
  // In the escape row the parser sees 'C:\\Windows\'' once C++ has read the literal. The doubled
  // backslash yields one, the backslash before the quote keeps that quote in the value, and the
  // last quote closes it: C:\Windows'.
  const AcceptedCase cases[] = {
      {L"SELECT * FROM Win32_QuickFixEngineering", L"Win32_QuickFixEngineering", nullptr, L""},
      {L"select * from win32_computersystem", L"win32_computersystem", nullptr, L""},
      {L"  SELECT\t*\nFROM  X_1  ", L"X_1", nullptr, L""},
      {L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'True'",
       L"Win32_NetworkAdapterConfiguration", L"IPEnabled", L"True"},
      {L"SELECT * FROM A where B='x y'", L"A", L"B", L"x y"},
      {L"SELECT * FROM A WHERE B = \"it's\"", L"A", L"B", L"it's"},
      {L"SELECT * FROM A WHERE B = 'C:\\\\Windows\\''", L"A", L"B", L"C:\\Windows'"},
      {L"SELECT * FROM A WHERE B = ''", L"A", L"B", L""},
  };
  for (const auto& c : cases) {
    // The trace names a failing row by the length of its text, not by the text itself.
    SCOPED_TRACE(testing::Message() << std::wstring(c.text).size());
    const auto q = ParseWql(c.text);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->class_name, c.class_name);
    // The value column counts only when a property is expected; rows without WHERE leave it
    // unchecked.
    if (c.property) {
      ASSERT_TRUE(q->where_property.has_value());
      EXPECT_EQ(*q->where_property, c.property);
      EXPECT_EQ(q->where_value, c.value);
    } else {
      EXPECT_FALSE(q->where_property.has_value());
    }
  }
}

TEST(Wql, RefusesEverythingElse) {
  const wchar_t* cases[] = {
      L"",
      L"SELECT",
      L"SELECT Name FROM A",
      L"SELECT * FROM",
      L"SELECT * FROMA",
      L"SELECT *FROM A",
      L"SELECT * FROM 1A",
      L"SELECT * FROM A-B",
      L"SELECT * FROM A WHERE",
      L"SELECT * FROM A WHERE B",
      L"SELECT * FROM A WHERE B = True",
      L"SELECT * FROM A WHERE B = 1",
      L"SELECT * FROM A WHERE B = 'x",
      L"SELECT * FROM A WHERE B = 'x\\",
      L"SELECT * FROM A WHERE B = 'x' AND C = 'y'",
      L"SELECT * FROM A WHERE B = 'x' OR 1 = 1",
      L"SELECT * FROM A WHERE B <> 'x'",
      L"SELECT * FROM A WHERE B LIKE 'x'",
      L"SELECT * FROM A; DROP",
      L"ASSOCIATORS OF {A}",
      L"SELECT * FROM A WHEREB = 'x'",
  };
  for (const wchar_t* text : cases) {
    EXPECT_FALSE(ParseWql(text).has_value()) << std::string(text, text + std::wcslen(text));
  }
}

TEST(Wql, RefusesOverlongTextAndNames) {
  EXPECT_FALSE(ParseWql(L"SELECT * FROM " + std::wstring(kMaxNameLength + 1, L'a')).has_value());
  EXPECT_TRUE(ParseWql(L"SELECT * FROM " + std::wstring(kMaxNameLength, L'a')).has_value());
  // The value alone fills the whole allowance of 4096 characters, so the text around it pushes the
  // query over the limit.
  EXPECT_FALSE(ParseWql(L"SELECT * FROM A WHERE B = '" + std::wstring(kMaxQueryLength, L'v') + L"'")
                   .has_value());
}

}  // namespace
}  // namespace platform::wmi
