/*
 * Pins down what a default-constructed record holds before a caller fills it in. A manual clock
 * makes the time stamp exact, while the random part, the uuid, is checked by its form and by
 * comparing two objects.
 */
#include "qb/qb_records.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>

#include "platform/base/time.h"

namespace {

TEST(QbRecords, ObjectStartsWithItsDefaultsAndAFreshLowerCaseUuid) {
  platform::SetClock(
      std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000)));
  // Both objects must be built while the manual clock is installed. The clock is given back before
  // the checks, so a failing ASSERT that leaves the test early cannot leave it in place for later
  // tests.
  const qb::object a, b;
  platform::SetClock(nullptr);
  EXPECT_EQ(a.id, -1);
  EXPECT_EQ(a.time, 1700000000);
  EXPECT_EQ(a.virtype, 0);
  EXPECT_EQ(a.level, 3);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.status, 4);
  EXPECT_EQ(a.sent, 0);
  EXPECT_TRUE(a.path.empty() && a.name.empty() && a.virname.empty() && a.user.empty());
  // 36 characters of GUID text and two braces make 38. This is an ASSERT because front() and
  // back() below need a string that is not empty.
  ASSERT_EQ(a.uuid.size(), 38u);
  EXPECT_EQ(a.uuid.front(), L'{');
  EXPECT_EQ(a.uuid.back(), L'}');
  for (wchar_t c : a.uuid) EXPECT_FALSE(std::iswupper(c)) << a.uuid;
  EXPECT_TRUE(platform::ParseGuid(a.uuid).has_value());
  EXPECT_NE(a.uuid, b.uuid);
}

TEST(QbRecords, AttributesStartEmpty) {
  const qb::attributes row;
  EXPECT_EQ(row.id, -1);
  EXPECT_TRUE(row.uuid.empty());
  EXPECT_EQ(row.attrs, 0);
  EXPECT_TRUE(row.rights.empty());
  EXPECT_EQ(row.creation_time, 0);
  EXPECT_EQ(row.access_time, 0);
  EXPECT_EQ(row.write_time, 0);
}

}  // namespace
