#include <gtest/gtest.h>

#include "console/LineSplit.h"

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char *line;
    Words arguments;
};

TEST(ArgumentSplit, GivesTheArgumentVector) {
    const SplitCase cases[] = {SplitCase{"", {}}, SplitCase{"   ", {}}, SplitCase{"help", {"help"}},
                               SplitCase{"  open   -d  X ", {"open", "-d", "X"}},
                               SplitCase{"open -d \"AB 12\"", {"open", "-d", "AB 12"}},
                               // Quotes may open and close inside a word and are dropped.
                               SplitCase{"a\"b c\"d", {"ab cd"}}, SplitCase{"x \"\" y", {"x", "y"}},
                               SplitCase{"\"\"", {}},
                               // Only the space separates: tabs stay inside the argument.
                               SplitCase{"a\tb c", {"a\tb", "c"}},
                               // An unclosed quote runs to the end of the line.
                               SplitCase{"login -p \"a b", {"login", "-p", "a b"}},
                               SplitCase{"x \"  \" y", {"x", "  ", "y"}}};
    for (const SplitCase &c : cases) {
        EXPECT_EQ(CppReadline::splitArguments(c.line), c.arguments) << c.line;
    }
}

TEST(WordSplit, AnyWhiteSpaceSeparatesAndQuotesStay) {
    EXPECT_EQ(CppReadline::splitWords(" \topen\t-d \"AB 12\"\n"),
              (Words{"open", "-d", "\"AB", "12\""}));
    EXPECT_TRUE(CppReadline::splitWords(" \t \n").empty());
}

}  // namespace
