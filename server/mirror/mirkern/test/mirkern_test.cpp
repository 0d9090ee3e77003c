/*
 * Checks that a load with an empty list returns -5.
 */
#include <gtest/gtest.h>

#include "mirkern_user.h"

TEST(MirkernLoad, Placeholder) {
    EXPECT_EQ(mkuser::load({}), -5);
}
