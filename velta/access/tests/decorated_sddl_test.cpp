/*
 * Checks the replacement of <SID|Name> decorations in security descriptor texts by plain SIDs. The
 * wide form returns the new text and the names it couldn't resolve; the ANSI form rewrites its
 * argument in place and logs those names. A name that resolves decides the SID, and the written
 * SID is the fallback.
 */
#include "velta/access/decorated_sddl.h"

#include <stdexcept>

#include "velta/access/tests/access_fixture.h"

namespace VELTA::BL {
namespace {

using DecoratedSddl = testing::AccessTest;

TEST_F(DecoratedSddl, ReplacesEachDecorationByTheSidOfItsName) {
  struct Case {
    std::wstring decorated;
    std::wstring undecorated;
    UnresolvedNames unresolved;
  };
  // In the second case the text says S-1-5-32-999 but the result is S-1-5-32-545, the SID of Users
  // on this host.
  const Case cases[] = {
      {L"O:SYG:BAD:(A;;0x8;;;SY)", L"O:SYG:BAD:(A;;0x8;;;SY)", {}},
      {L"D:(A;;CCLCSWLOCRRC;;;<S-1-5-32-999|Users>)(A;;RC;;;<S-1-5-32-999|Users>)",
       L"D:(A;;CCLCSWLOCRRC;;;S-1-5-32-545)(A;;RC;;;S-1-5-32-545)",
       {}},
      {L"D:(A;;0x8;;;<S-1-5-32-544|NoSuchAccount>)",
       L"D:(A;;0x8;;;S-1-5-32-544)",
       {{L"S-1-5-32-544", L"NoSuchAccount"}}},
      // Names with a backslash and a dot are text, not pattern syntax.
      {L"D:(A;;0x8;;;<S-1-5-32-1|BUILTIN\\Administrators>)(A;;0x8;;;<S-1-9.9|a.b>)",
       L"D:(A;;0x8;;;S-1-5-32-544)(A;;0x8;;;S-1-9.9)",
       {{L"S-1-9.9", L"a.b"}}},
      // A bracket left open does not start a decoration.
      {L"<x\n<S-1-5-18|SYSTEM>", L"<x\nS-1-5-18", {}},
  };
  for (const auto& c : cases) {
    std::wstring out;
    // An old entry shows that the list is replaced, not added to.
    UnresolvedNames unresolved = {{L"stale", L"stale"}};
    EXPECT_EQ(UndecorateSddlNames(c.decorated, out, unresolved), c.unresolved.empty());
    EXPECT_EQ(out, c.undecorated);
    EXPECT_EQ(unresolved, c.unresolved);
  }
}

TEST_F(DecoratedSddl, ADecorationWithoutExactlyOneBarFailsTheText) {
  // The third text has a good decoration before the bad one, and the output must still stay
  // untouched: nothing is written until the whole text has passed.
  for (const wchar_t* text : {L"D:(A;;0x8;;;<a|b|c>)", L"D:(A;;0x8;;;<abc>)",
                              L"D:(A;;0x8;;;<S-1-5-18|SYSTEM>)(A;;0x8;;;<>)"}) {
    std::wstring out = L"unchanged";
    UnresolvedNames unresolved;
    try {
      UndecorateSddlNames(text, out, unresolved);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "wrong decorated sddl format");
    }
    EXPECT_EQ(out, L"unchanged");
  }
}

TEST_F(DecoratedSddl, TheAnsiFormWritesBackAndLogsTheUnknownNames) {
  std::string text = "D:(A;;0x8;;;<S-1-5-32-544|NoSuchAccount>)(A;;0x8;;;<S-1-5-7|Nobody2>)";
  EXPECT_FALSE(UndecorateSddl(text));
  EXPECT_EQ(text, "D:(A;;0x8;;;S-1-5-32-544)(A;;0x8;;;S-1-5-7)");
  const auto lines = log().Matching("undecorate user rights failed: unknown names: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 200);
  EXPECT_EQ(lines[0].text,
            "undecorate user rights failed: unknown names: "
            "<S-1-5-32-544|NoSuchAccount>,<S-1-5-7|Nobody2>,");
  // A text without decorations counts as fully resolved and comes back unchanged.
  std::string plain = "O:SYG:SY";
  EXPECT_TRUE(UndecorateSddl(plain));
  EXPECT_EQ(plain, "O:SYG:SY");
}

}  // namespace
}  // namespace VELTA::BL
