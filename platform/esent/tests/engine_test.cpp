// Instances, parameters, databases, transactions across sessions and
// processes, and the recovery rule.
#include <gtest/gtest.h>

#include "platform/esent/tests/jet_fixture.h"

namespace platform::esent::testing {
namespace {

TEST_F(JetTest, CreateTwiceGivesDatabaseDuplicate) {
  CreateDatabase();
  JET_DBID other = 0;
  EXPECT_EQ(JetCreateDatabaseA(sesid_, kDatabase, nullptr, &other, 0), JET_errDatabaseDuplicate);
}

}  // namespace
}  // namespace platform::esent::testing
