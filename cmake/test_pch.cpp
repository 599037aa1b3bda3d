// Carries the precompiled GoogleTest header that the test programs reuse.
#include <gtest/gtest.h>

TEST(TestPch, Builds) {}
