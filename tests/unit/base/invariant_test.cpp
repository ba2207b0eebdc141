/*
 * Checks that VELORIN_ASSERT lets a true condition pass and otherwise ends the process, which
 * EXPECT_DEATH observes in a child.
 */
#include "base/invariant.h"

#include <gtest/gtest.h>

namespace velorin {
namespace {

int holds(int value) {
    VELORIN_ASSERT(value > 0);
    return value;
}

TEST(InvariantTest, PassesWhatHolds) {
    EXPECT_EQ(holds(3), 3);
}

TEST(InvariantDeathTest, StopsWithTheConditionAndItsPlace) {
    EXPECT_DEATH(holds(0), "invariant_test.cpp:[0-9]+: assertion failed: value > 0\n");
}

}  // namespace
}  // namespace velorin
