/*
 * Pins the mapping between numeric log levels and their names in both directions, and the exact
 * error text for a name that does not match.
 */
#include "logging/priority.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace logging {
namespace {

TEST(Priority, NameOfUsesTheHundredsBand) {
  struct Case {
    int level;
    const char* name;
  };
  // -42 is fatal and -100 is notset, as when division by 100 truncates toward zero; from 600
  // upwards the name stays notset.
  const Case cases[] = {{0, "fatal"},     {100, "critical"}, {200, "error"},   {250, "error"},
                        {300, "warning"}, {400, "info"},     {500, "debug"},   {600, "notset"},
                        {650, "notset"},  {700, "notset"},   {1000, "notset"}, {42, "fatal"},
                        {-42, "fatal"},   {-100, "notset"}};
  for (const auto& c : cases) EXPECT_STREQ(priority::name_of(c.level), c.name) << c.level;
}

TEST(Priority, FromNameIgnoresCase) {
  EXPECT_EQ(priority::from_name("DEBUG"), 500);
  EXPECT_EQ(priority::from_name("Fatal"), 0);
  EXPECT_EQ(priority::from_name("notset"), 600);
}

TEST(Priority, FromNameRejectsUnknownNames) {
  for (const char* bad : {"dbg", "", " debug", "debug ", "errors"}) {
    try {
      priority::from_name(bad);
      // Reached only when from_name returned without throwing.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unexpected priority name: '") + bad + "'");
    }
  }
}

}  // namespace
}  // namespace logging
