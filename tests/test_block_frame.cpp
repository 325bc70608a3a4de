#include "image/register_store.h"
#include <gtest/gtest.h>
TEST(P, P) { EXPECT_TRUE(kavrel::isBitArea(0)); }
