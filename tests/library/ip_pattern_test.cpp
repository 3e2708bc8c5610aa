/*
 * Checks the matching of a dotted address against a pattern whose four parts may be '*', a
 * low:high range or literal text. A table pairs addresses and patterns with the expected answer,
 * and a separate test covers null arguments.
 */
#include "generalfce.h"

#include <gtest/gtest.h>

namespace {

struct IpCase {
    const char* ip;
    const char* pattern;
    bool matches;
};

TEST(IpPattern, MatchesWildcardsRangesAndLiterals)
{
    const IpCase cases[] = {
        {"192.168.1.20", "192.168.1.*", true},
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.2", false},
        {"192.168.1.20", "192.168.1.200", false},
        {"192.168.2.20", "192.168.1.*", false},
        {"10.0.7.5", "10.0.0:255.1:10", true},
        {"10.0.7.11", "10.0.0:255.1:10", false},
        {"11.0.7.5", "10.0.0:255.1:10", false},
        // Ranges include both ends and read numbers, not text.
        {"192.168.1.20", "192.168.1.10:30", true},
        {"192.168.1.20", "192.168.1.21:30", false},
        {"192.168.1.20", "192.168.1.20:20", true},
        {"192.168.1.20", "192.168.1.10:19", false},
        {"192.168.1.20", "192.168.1.30:10", false},
        {"192.168.1.010", "192.168.1.10:10", true},
        {"192.168.1.-5", "192.168.1.-10:0", true},
        {" 7.1.1.1", "5:9.1.1.1", true},
        // Literal parts compare exactly.
        {"192.168.1.010", "192.168.1.10", false},
        {"192.168.1.1", "192.168.1.1*", false},
        {"192.168.1.1*", "192.168.1.1*", true},
        {"192.168.1.1", "192.168.1.1:*", false},
        {"192.168.1.20", "192.168.1.:20", false},
        {"192.168.1.20", "192.168.1.10::30", true},
        {"192.168.1.20", "192.168.1.10:20:30", false},
        {"192.168.1.10:20:30", "192.168.1.10:20:30", true},
        // Four parts are needed on both sides; empty parts do not count.
        {"192.168.1", "192.168.1.*", false},
        {"192.168.1.20", "192.168.1", false},
        {"192.168.1.20.5", "192.168.1.*", false},
        {"192.168.1.20", "192.168.1.20.*", false},
        {"192..168.1.20", "192.168.1.20", true},
        {".192.168.1.20.", "192.168.1.20", true},
        {"192.168.1.20", "..192.168.1.20..", true},
        {"", "*.*.*.*", false},
        {"....", "*.*.*.*", false},
        // The address is not checked for being an address.
        {"x.y.z.w", "*.*.*.*", true},
        {"x.y.z.w", "x.y.z.w", true},
        {"x.y.z.w", "0:0.0:9.*.*", true},
        {"x.y.z.w", "1:9.*.*.*", false},
        {"300.1.1.1", "0:255.*.*.*", false},
    };
    for (const IpCase& c : cases)
        EXPECT_EQ(ipOdpovidaVzoru(c.ip, c.pattern), c.matches) << '"' << c.ip << "\" against \"" << c.pattern << '"';
}

// Null on either side gives no match, even against "*.*.*.*", which accepts any four parts.
TEST(IpPattern, NullArgumentDoesNotMatch)
{
    EXPECT_FALSE(ipOdpovidaVzoru(nullptr, "*.*.*.*"));
    EXPECT_FALSE(ipOdpovidaVzoru("1.2.3.4", nullptr));
    EXPECT_FALSE(ipOdpovidaVzoru(nullptr, nullptr));
}

} // namespace
