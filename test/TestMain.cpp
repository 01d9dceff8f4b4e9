/*
 * Runs all Google Test cases once flags are parsed and Build_init has run.
 */
#include <gtest/gtest.h>

#include "kernel/Build.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    Build_init();
    return RUN_ALL_TESTS();
}
