#include "support/library.h"

#include <gtest/gtest.h>

TEST(Placeholder, LibraryLoads) {
    testhost::Library lib;
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
}
