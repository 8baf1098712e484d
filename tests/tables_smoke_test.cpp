/*
 * Pins string_hash_from to one exact value for a short text.
 */
#include "tables/tables.h"

#include <gtest/gtest.h>

TEST(StringHashFrom, Abc) { EXPECT_EQ(2986974u, string_hash_from("abc")); }
