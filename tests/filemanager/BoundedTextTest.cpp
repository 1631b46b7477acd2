#include <gtest/gtest.h>

#include <cstring>

#include "FileManager/BoundedText.h"

namespace {

// Whatever the number of entries, nothing lands past the buffer, the text
// stays terminated and only whole entries are kept.
TEST(JoinBounded, NeverWritesPastTheBuffer) {
    struct Case {
        size_t entries;
        size_t capacity;
        bool fits;
        size_t length;
    };
    // Entries "e0".."e9" are 2 bytes plus a 1-byte terminator each.
    const std::vector<Case> cases = {
        {0, 1, true, 0},    {1, 4, true, 3},     {1, 3, false, 0},  {3, 10, true, 9},
        {3, 9, false, 6},   {10, 31, true, 30},  {10, 30, false, 27}, {1000, 16, false, 15},
        {1, 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries into " << c.capacity);
        std::vector<std::string> items;
        for (size_t i = 0; i < c.entries; ++i) items.push_back("e" + std::to_string(i % 10));
        std::vector<char> area(c.capacity + 8, '#');
        size_t length = 99;
        EXPECT_EQ(joinBounded(items, "\n", area.data(), c.capacity, &length), c.fits);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::strlen(area.data()), c.length);
        for (size_t i = c.capacity; i < area.size(); ++i) ASSERT_EQ(area[i], '#') << i;
    }
}

TEST(JoinBounded, ZeroCapacityWritesNothing) {
    char guard = '#';
    EXPECT_FALSE(joinBounded({"a"}, "\n", &guard, 0));
    EXPECT_EQ(guard, '#');
}

TEST(BoundedText, StopsAtTheFirstPieceThatDoesNotFit) {
    char area[12];
    std::memset(area, '#', sizeof area);
    BoundedText text(area, 8);
    EXPECT_TRUE(text.append("name:"));
    EXPECT_FALSE(text.append("pass"));
    EXPECT_FALSE(text.append('x')) << "later pieces are not appended after an overflow";
    EXPECT_TRUE(text.overflowed());
    EXPECT_STREQ(area, "name:");
    EXPECT_EQ(area[8], '#');
}

}  // namespace
