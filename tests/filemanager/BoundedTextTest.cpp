/*
 * Checks that text built in a fixed area keeps whole pieces only, never part of one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "FileManager/BoundedText.h"

namespace {

TEST(BoundedText, StopsAtTheFirstPieceThatDoesNotFit) {
    char area[12];
    std::memset(area, '#', sizeof area);
    BoundedText text(area, 8);
    EXPECT_TRUE(text.append("name:"));
    EXPECT_FALSE(text.append("pass"));
    // With five characters held, this one would still fit within 8.
    EXPECT_FALSE(text.append('x')) << "later pieces are not appended after an overflow";
    EXPECT_TRUE(text.overflowed());
    EXPECT_STREQ(area, "name:");
    EXPECT_EQ(area[8], '#');
}

}  // namespace
