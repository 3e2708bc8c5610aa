#include "splitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fields(const std::string& src, const std::string& delim)
{
    Splitter s(src, delim);
    std::vector<std::string> out;
    for (Splitter::size_type i = 0; i < s.size(); ++i)
        out.push_back(s[i]);
    return out;
}

struct SplitCase {
    const char* src;
    const char* delim;
    std::vector<std::string> expected;
};

TEST(Splitter, SplitsAtEveryOccurrenceAndKeepsEmptyFields)
{
    const SplitCase cases[] = {
        {"a;b;x", ";", {"a", "b", "x"}},
        {"abc", ";", {"abc"}},
        {"", ";", {""}},
        {"a;;b", ";", {"a", "", "b"}},
        {";a", ";", {"", "a"}},
        {"a;", ";", {"a", ""}},
        {";", ";", {"", ""}},
        {" a \t; b\r", ";", {" a \t", " b\r"}},
        {"a::b", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
        {"a:b", "::", {"a:b"}},
        {"a,b", "", {"a,b"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(fields(c.src, c.delim), c.expected) << "src=\"" << c.src << "\" delim=\"" << c.delim << "\"";
}

TEST(Splitter, AccessIsRangeChecked)
{
    Splitter s("a;b", ";");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[s.size() - 1], "b");
    EXPECT_THROW(s[s.size()], std::out_of_range);
    s[0] = "changed";
    EXPECT_EQ(s[0], "changed");
}

TEST(Splitter, ResetDiscardsEarlierFields)
{
    Splitter s("a;b;c;d", ";");
    s.reset("x", ";");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], "x");
}

} // namespace
