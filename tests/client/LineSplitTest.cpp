#include "console/LineSplit.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char *line;
    Words arguments;
};

class ArgumentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ArgumentSplit, GivesTheArgumentVector) {
    EXPECT_EQ(CppReadline::splitArguments(GetParam().line), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentSplit,
    ::testing::Values(
        SplitCase{"", {}},
        SplitCase{"   ", {}},
        SplitCase{"help", {"help"}},
        SplitCase{"  open   -d  X ", {"open", "-d", "X"}},
        SplitCase{"open -d \"AB 12\"", {"open", "-d", "AB 12"}},
        // Quotes may open and close inside a word and are dropped.
        SplitCase{"a\"b c\"d", {"ab cd"}},
        SplitCase{"x \"\" y", {"x", "y"}},
        SplitCase{"\"\"", {}},
        // Only the space separates: tabs stay inside the argument.
        SplitCase{"a\tb c", {"a\tb", "c"}},
        // An unclosed quote runs to the end of the line.
        SplitCase{"login -p \"a b", {"login", "-p", "a b"}},
        SplitCase{"x \"  \" y", {"x", "  ", "y"}}));

TEST(WordSplit, AnyWhiteSpaceSeparatesAndQuotesStay) {
    EXPECT_EQ(CppReadline::splitWords(" \topen\t-d \"AB 12\"\n"),
              (Words{"open", "-d", "\"AB", "12\""}));
    EXPECT_TRUE(CppReadline::splitWords(" \t \n").empty());
}

}  // namespace
