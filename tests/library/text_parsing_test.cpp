#include "generalfce.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

TEST(Txt2vector, SplitsAtAnyDelimiterCharacterAndDropsEmptyFields)
{
    struct Case {
        const char* text;
        const char* delim;
        Strings expected;
    };
    const Case cases[] = {
        {"a, b", ",", {"a", " b"}},
        {"1;;2", ";", {"1", "2"}},
        {";;a;b;;", ";", {"a", "b"}},
        {"", ";", {}},
        {";;", ";", {}},
        {"5;1234\n", ";,", {"5", "1234\n"}},
        {"a;b,c", ";,", {"a", "b", "c"}},
        {"a.b", "..", {"a", "b"}},
        {"x y\tz", " ", {"x", "y\tz"}},
        {"a;b", "", {"a;b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(txt2vector(c.text, c.delim), c.expected) << "text=\"" << c.text << "\" delim=\"" << c.delim << "\"";
        EXPECT_EQ(txt2vector(std::string(c.text), std::string(c.delim)), c.expected)
            << "text=\"" << c.text << "\" delim=\"" << c.delim << "\"";
    }
}

TEST(Txt2vectorInt, ReadsFieldsLenientlyAndClampsToIntRange)
{
    struct Case {
        const char* text;
        const char* delim;
        Ints expected;
    };
    const Case cases[] = {
        {"1;;2", ";", {1, 2}},
        {"", ";", {}},
        {";;", ";", {}},
        {"5;1234\n", ";,", {5, 1234}},
        {"7,8", ";,", {7, 8}},
        {" 3; -4;+5", ";", {3, -4, 5}},
        {"abc;12x;0x10", ";", {0, 12, 0}},
        {"2147483647;-2147483648", ";", {INT_MAX, INT_MIN}},
        {"99999999999;-99999999999", ";", {INT_MAX, INT_MIN}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(txt2vectorInt(c.text, c.delim), c.expected) << "text=\"" << c.text << "\"";
        EXPECT_EQ(txt2vectorInt(std::string(c.text), std::string(c.delim)), c.expected) << "text=\"" << c.text << "\"";
    }
}

TEST(Txt2vectorOthers, ConvertEachFieldByItsOwnRule)
{
    EXPECT_EQ(txtHex2vectorInt("ff,0x10,zz", ","), (Ints{255, 16, 0}));
    // A field that is not wholly a hexadecimal int gives 0, not a prefix.
    EXPECT_EQ(txtHex2vectorInt("1F;7fffffff;80000000;12g;ff ", ";"), (Ints{31, INT_MAX, 0, 0, 0}));

    EXPECT_EQ(txt2vectorBool("0,1,2,x", ","), (std::vector<bool>{false, true, true, false}));
    // Values beyond the int range are still non-zero, whatever their low bits.
    EXPECT_EQ(txt2vectorBool("-1;00;4294967296", ";"), (std::vector<bool>{true, false, true}));

    EXPECT_EQ(txt2vectorDbl("2.5;-1e3;;x;0.25abc", ";"), (std::vector<double>{2.5, -1000.0, 0.0, 0.25}));
}

TEST(Txt2string, MakesOneByteFromEachFieldModulo256)
{
    EXPECT_EQ(txt2string("72,105", ","), "Hi");
    EXPECT_EQ(txt2string("321", ","), "A");
    EXPECT_EQ(txt2string("0,65", ","), std::string("\0A", 2));
    EXPECT_EQ(txt2string("-1;256;x", ";"), std::string("\xff\0\0", 3));
    EXPECT_EQ(txt2string("", ","), "");
}

TEST(CheckedConversion, WholeTextMustBeTheNumber)
{
    const long def = -77;
    struct LongCase {
        const char* text;
        long expected;
    };
    const LongCase decimal[] = {
        {"12", 12},       {" 12", 12},         {"-7", -7},         {"+7", 7},
        {"12 ", def},     {"12\n", def},       {"abc", def},       {"12345678901", def},
        {"", 0},          {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"2147483648", def},
        {"-", def},       {"0x1f", def},
    };
    for (const LongCase& c : decimal)
        EXPECT_EQ(jtstrtol(c.text, def), c.expected) << "text=\"" << c.text << "\"";

    const LongCase hex[] = {
        {"1F", 31},  {"0x1f", 31}, {"-a", -10},  {"7fffffff", INT_MAX},
        {"80000000", def}, {"1g", def}, {"1F ", def}, {"", 0},
    };
    for (const LongCase& c : hex)
        EXPECT_EQ(jtstrtolHex(c.text, def), c.expected) << "text=\"" << c.text << "\"";

    struct DoubleCase {
        const char* text;
        double expected;
    };
    const DoubleCase real[] = {
        {"2.5", 2.5}, {" -0.5", -0.5}, {"1e3", 1000.0}, {"2,5", def},
        {"2.5 ", def}, {"1e999", def}, {"1e-999", def}, {"", 0.0},
    };
    for (const DoubleCase& c : real)
        EXPECT_EQ(jtstrtod(c.text, def), c.expected) << "text=\"" << c.text << "\"";
}

TEST(CheckedConversion, IgnoresErrnoLeftByEarlierCalls)
{
    errno = ERANGE;
    EXPECT_EQ(jtstrtol("5", -1), 5);
    errno = ERANGE;
    EXPECT_EQ(jtstrtolHex("a", -1), 10);
    errno = ERANGE;
    EXPECT_EQ(jtstrtod("0.5", -1.0), 0.5);
}

TEST(Orizni, DropsAtMostTwoLineEndCharacters)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"abc\r\n", "abc"}, {"abc\n\r", "abc"}, {"abc\n\n\n", "abc\n"}, {"abc", "abc"},
        {"", ""},           {"\n", ""},         {"\r\n", ""},           {"a\rb ", "a\rb "},
    };
    for (const Case& c : cases) {
        std::string buffer = c.text;
        int length = Orizni(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.expected) << "text=\"" << c.text << "\"";
        EXPECT_EQ(length, static_cast<int>(std::string(c.expected).size())) << "text=\"" << c.text << "\"";
    }
}

TEST(Scaling99999, NoValueMarkerPassesThrough)
{
    EXPECT_DOUBLE_EQ(delit99999(125), 12.5);
    EXPECT_DOUBLE_EQ(delit99999(-3), -0.3);
    EXPECT_EQ(delit99999(99999), 99999);

    struct Case {
        double x;
        int factor;
        int expected;
    };
    const Case cases[] = {
        {1.25, 10, 12},  {-1.25, 10, -12}, {99999, 10, 99999}, {0.99, 1, 0},
        {3, -2, -6},
        // Results beyond int saturate rather than wrap.
        {1e10, 10, INT_MAX}, {-1e10, 10, INT_MIN}, {NAN, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nasobit99999(c.x, c.factor), c.expected) << "x=" << c.x << " factor=" << c.factor;
}

TEST(Chars2int, TakesBothBytesAsUnsigned)
{
    EXPECT_EQ(chars2int('\x12', '\x34'), 4660);
    EXPECT_EQ(chars2int('\xff', '\xff'), 65535);
    EXPECT_EQ(chars2int('\x00', '\x80'), 128);
    EXPECT_EQ(chars2int('\x80', '\x00'), 32768);
}

TEST(Urldecode, DecodesPlusAndEscapesAndDropsBrokenOnes)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a+b%41", "a bA"},
        {"%4a%4A%c3%A9", "JJ\xc3\xa9"},
        {"%zz", "z"},
        {"%4z", "z"},
        {"%z4", "4"},
        {"%%41", "41"},
        {"abc%", "abc"},
        {"abc%4", "abc"},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
        {"plain-text_1.2", "plain-text_1.2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urldecode(c.text), c.expected) << "text=\"" << c.text << "\"";
}

TEST(ToString, FixedWithSixDecimals)
{
    EXPECT_EQ(to__string(3.5), "3.500000");
    EXPECT_EQ(to__string(-0.1234567), "-0.123457");
    EXPECT_EQ(to__string(0), "0.000000");
    EXPECT_EQ(to__string(1e20), "100000000000000000000.000000");
}

TEST(SearchReplace, ReplacesNonOverlappingOccurrencesLeftToRight)
{
    struct Case {
        const char* str;
        const char* search;
        const char* replace;
        const char* expected;
    };
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "", "x", "abc"},
        {"aXb", "X", "XX", "aXXb"},
        {"abab", "ab", "", ""},
        {"", "a", "b", ""},
        {"abc", "abcd", "x", "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SearchReplace(c.str, c.search, c.replace), c.expected)
            << "str=\"" << c.str << "\" search=\"" << c.search << "\" replace=\"" << c.replace << "\"";
}

}  // namespace
