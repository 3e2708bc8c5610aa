// The allow-list: which peer addresses a list of patterns lets in, and
// which lists are refused before the bridge starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "client_filter.h"
#include "generalfce.h"

namespace {

// The peer as accept gives it: an address with a ':' is IPv6.
sockaddr_storage peer(const std::string& address)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    if (address.find(':') != std::string::npos) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(50000);
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr), 1) << address;
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(50000);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr), 1) << address;
    }
    return storage;
}

struct AllowCase {
    std::string patterns;
    std::string peer;
    bool allowed;
};

void PrintTo(const AllowCase& c, std::ostream* os)
{
    *os << "'" << c.patterns << "' " << c.peer;
}

class AllowList : public testing::TestWithParam<AllowCase> {};

TEST_P(AllowList, LetsInOnlyTheAddressesItNames)
{
    ClientFilter filter;
    std::string bad;
    std::string why;
    ASSERT_TRUE(clientFilterParse(GetParam().patterns, filter, bad, why)) << bad << " (" << why << ")";
    EXPECT_EQ(clientAllowed(filter, peer(GetParam().peer)), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AllowList,
    testing::Values(AllowCase{"127.0.0.1", "127.0.0.1", true},
                    AllowCase{"127.0.0.1", "127.0.0.2", false},
                    AllowCase{"192.168.1.*", "192.168.1.250", true},
                    AllowCase{"192.168.1.*", "192.168.2.1", false},
                    AllowCase{"10.0.0.10:20", "10.0.0.10", true},
                    AllowCase{"10.0.0.10:20", "10.0.0.20", true},
                    AllowCase{"10.0.0.10:20", "10.0.0.9", false},
                    AllowCase{"10.0.0.10:20", "10.0.0.21", false},
                    // The ends of what is still taken: 255, and a range of one.
                    AllowCase{"255.255.255.255", "255.255.255.255", true},
                    AllowCase{"10.0.0.7:7", "10.0.0.7", true},
                    AllowCase{"10.0.0.7:7", "10.0.0.8", false},
                    AllowCase{"10.0.0.200:255", "10.0.0.255", true},
                    AllowCase{"*.*.*.*", "8.8.8.8", true},
                    AllowCase{"10..0.0.1", "10.0.0.1", true},  // runs of dots count as one, as in the library
                    AllowCase{"0.0.0.0", "0.0.0.0", true},
                    // The library compares a plain part as text, a range's
                    // ends as numbers.
                    AllowCase{"010.0.0.1", "10.0.0.1", false},
                    AllowCase{"10.0.0.00", "10.0.0.0", false},
                    AllowCase{"10.0.0.01:02", "10.0.0.2", true},
                    // Addresses in any order, some twice.
                    AllowCase{"10.0.0.3,10.0.0.1,10.0.0.2,10.0.0.1", "10.0.0.2", true},
                    AllowCase{"10.0.0.3,10.0.0.1,10.0.0.1", "10.0.0.2", false},
                    AllowCase{"10.0.0.3,10.0.0.1,10.0.0.1", "10.0.0.1", true},
                    AllowCase{"10.0.0.1,192.168.0:255.*", "192.168.7.3", true},
                    AllowCase{"10.0.0.1,192.168.0:255.*", "172.16.0.1", false},
                    // IPv6 peers match IPv6 addresses only, however written.
                    AllowCase{"::1", "::1", true},
                    AllowCase{"0:0:0:0:0:0:0:1", "::1", true},
                    AllowCase{"::1", "::2", false},
                    AllowCase{"fe80::1,2001:db8::5", "2001:db8:0::5", true},
                    AllowCase{"fe80::1,2001:db8::5,::1,fe80::1", "fe80::1", true},
                    AllowCase{"fe80::1,2001:db8::5,::1", "fe80::2", false},
                    AllowCase{"*.*.*.*", "::1", false},
                    AllowCase{"127.0.0.1", "::1", false},
                    AllowCase{"::1", "127.0.0.1", false},
                    // IPv4 clients of a dual-stack listener come as mapped
                    // addresses and are matched as IPv4.
                    AllowCase{"127.0.0.1", "::ffff:127.0.0.1", true},
                    AllowCase{"127.0.0.*", "::ffff:127.0.0.9", true},
                    AllowCase{"127.0.0.1", "::ffff:127.0.0.2", false},
                    AllowCase{"::ffff:127.0.0.2", "127.0.0.2", true},
                    AllowCase{"::ffff:127.0.0.2", "::ffff:127.0.0.2", true},
                    AllowCase{"::ffff:127.0.0.2", "127.0.0.3", false}),
    [](const testing::TestParamInfo<AllowCase>& info) { return std::to_string(info.index); });

// Each refusal names the first bad pattern and why: a number above 255 or
// a range from high to low only once the whole pattern has the form.
TEST(AllowList, RefusesAListWithAPatternItCannotRead)
{
    const std::string form = "an IPv4 pattern such as 192.168.1.* or 10.0.0.1:50, or an IPv6 address";
    const std::string above = "a part above 255";
    const std::string reversed = "a range whose low end is above its high end";
    const struct {
        const char* patterns;
        const char* pattern;
        const std::string& why;
    } refused[] = {
        {"", "", form},
        {"127.0.0.1,", "", form},
        {",127.0.0.1", "", form},
        {"127.0.0", "127.0.0", form},
        {"127.0.0.1.5", "127.0.0.1.5", form},
        {"127.0.0.x", "127.0.0.x", form},
        {"10.0.0.1,10.0.0.1:", "10.0.0.1:", form},
        {"10.0.0.:5", "10.0.0.:5", form},
        {"10.0.0.5:x", "10.0.0.5:x", form},
        {"10.0.0.1000", "10.0.0.1000", form},
        {"host.example", "host.example", form},
        {"::1::2", "::1::2", form},
        {"[::1]", "[::1]", form},
        {"127.0.0.1/8", "127.0.0.1/8", form},
        {"300.0.0.x", "300.0.0.x", form},
        {"192.168.1.300", "192.168.1.300", above},
        {"256.0.0.*", "256.0.0.*", above},
        {"10.0.0.1,10.0.0.0:256", "10.0.0.0:256", above},
        {"10.0.0.999:3", "10.0.0.999:3", above},
        {"10.0.0.9:3", "10.0.0.9:3", reversed},
        {"::1,10.1:0.*.*", "10.1:0.*.*", reversed},
        // The first mistake of the pattern gives the reason.
        {"10.9:3.0.300", "10.9:3.0.300", reversed},
    };
    for (const auto& c : refused) {
        ClientFilter filter;
        std::string bad;
        std::string why;
        ASSERT_TRUE(clientFilterParse("127.0.0.1", filter, bad, why));
        bad = "unset";
        why = "unset";
        EXPECT_FALSE(clientFilterParse(c.patterns, filter, bad, why)) << c.patterns;
        EXPECT_EQ(bad, c.pattern) << c.patterns;
        EXPECT_EQ(why, c.why) << c.patterns;
        // The list read before is kept whole, not with the good patterns
        // before the bad one added.
        EXPECT_EQ(filter.ipv4Addresses, std::vector<std::uint32_t>{0x7f000001u}) << c.patterns;
        EXPECT_TRUE(filter.ipv4Spans.empty()) << c.patterns;
        EXPECT_TRUE(filter.ipv6Addresses.empty()) << c.patterns;
    }
}

// A part of a generated pattern, and the values near which addresses are
// picked to try it.
struct GeneratedPart {
    std::string text;
    int low;
    int high;
};

typedef std::vector<GeneratedPart> GeneratedPattern;

// Half the time an end of the byte or next to one.
int byteValue(std::mt19937& random)
{
    static const int edges[] = {0, 1, 254, 255};
    if (random() % 2 == 0)
        return edges[random() % 4];
    return static_cast<int>(random() % 256);
}

// Now and then written with leading zeros, which the option takes.
std::string numberText(int value, std::mt19937& random)
{
    std::string text = std::to_string(value);
    if (random() % 6 == 0) {
        const std::size_t width = 2 + random() % 2;
        while (text.size() < width)
            text.insert(0, "0");
    }
    return text;
}

GeneratedPattern generatedPattern(std::mt19937& random)
{
    // Half of them addresses, as most lists are.
    const bool address = random() % 2 == 0;
    GeneratedPattern pattern;
    for (int i = 0; i < 4; i++) {
        const unsigned kind = address ? 0 : random() % 8;
        if (kind < 3) {
            const int value = byteValue(random);
            pattern.push_back({numberText(value, random), value, value});
        } else if (kind == 3) {
            pattern.push_back({"*", 0, 255});
        } else {
            const int a = byteValue(random);
            const int b = byteValue(random);
            const int low = std::min(a, b);
            const int high = std::max(a, b);
            pattern.push_back({numberText(low, random) + ":" + numberText(high, random), low, high});
        }
    }
    return pattern;
}

// Mostly dotted as usual, with runs of dots and dots at either end now and
// then, which both the library and the option skip.
std::string patternText(const GeneratedPattern& pattern, std::mt19937& random)
{
    std::string text = random() % 20 == 0 ? "." : "";
    for (std::size_t i = 0; i < pattern.size(); i++) {
        if (i > 0)
            text += random() % 10 == 0 ? ".." : ".";
        text += pattern[i].text;
    }
    if (random() % 20 == 0)
        text += ".";
    return text;
}

// An address inside the pattern's parts, at their ends or just outside.
std::uint32_t addressNear(const GeneratedPattern& pattern, std::mt19937& random)
{
    std::uint32_t address = 0;
    for (const GeneratedPart& part : pattern) {
        int value;
        switch (random() % 6) {
        case 0:
            value = part.low;
            break;
        case 1:
            value = part.high;
            break;
        case 2:
            value = part.low - 1;
            break;
        case 3:
            value = part.high + 1;
            break;
        default:
            value = part.low + static_cast<int>(random() % static_cast<unsigned>(part.high - part.low + 1));
            break;
        }
        if (value < 0 || value > 255)
            value = byteValue(random);
        address = address << 8 | static_cast<std::uint32_t>(value);
    }
    return address;
}

std::string dotted(std::uint32_t address)
{
    in_addr ipv4;
    ipv4.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &ipv4, text, sizeof(text));
}

// The filter reads the patterns once into numbers; what it lets in must be
// what the library's function, tried pattern by pattern, lets in. Random
// lists of every form the option takes, against addresses at random and
// at the edges of the patterns' parts, as IPv4 peers and as mapped ones; a
// fixed seed, so that a failure repeats.
TEST(AllowList, LetsInWhatTheLibrarysPatternsMatch)
{
    std::mt19937 random(20240611u);
    int checked = 0;
    int allowed = 0;
    int mismatches = 0;
    for (int list = 0; list < 60; list++) {
        std::vector<std::string> patterns;
        std::vector<GeneratedPattern> generated;
        std::string text;
        const unsigned count = 1 + random() % 40;
        for (unsigned i = 0; i < count; i++) {
            generated.push_back(generatedPattern(random));
            patterns.push_back(patternText(generated.back(), random));
            text += (i > 0 ? "," : "") + patterns.back();
        }
        ClientFilter filter;
        std::string bad;
        std::string why;
        ASSERT_TRUE(clientFilterParse(text, filter, bad, why)) << bad << " (" << why << ")";

        for (int n = 0; n < 80; n++) {
            const std::uint32_t address = n % 2 == 0 ? static_cast<std::uint32_t>(random())
                                                     : addressNear(generated[random() % generated.size()], random);
            const std::string ipv4 = dotted(address);
            const bool expected = std::any_of(patterns.begin(), patterns.end(),
                [&ipv4](const std::string& pattern) { return ipOdpovidaVzoru(ipv4.c_str(), pattern.c_str()); });
            for (const std::string& peerAddress : {ipv4, "::ffff:" + ipv4}) {
                checked++;
                if (expected)
                    allowed++;
                if (clientAllowed(filter, peer(peerAddress)) != expected && mismatches++ < 10)
                    ADD_FAILURE() << peerAddress << " against '" << text << "': the library says "
                                  << (expected ? "allowed" : "refused");
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Both answers often enough for the comparison to mean something.
    EXPECT_GT(allowed, checked / 10);
    EXPECT_LT(allowed, checked - checked / 10);
}

TEST(PeerText, NamesThePeerAsTheLinesShowIt)
{
    EXPECT_EQ(peerText(peer("127.0.0.2")), "127.0.0.2:50000");
    EXPECT_EQ(peerText(peer("::1")), "[::1]:50000");
    EXPECT_EQ(peerText(peer("::ffff:10.1.2.3")), "10.1.2.3:50000");
}

}  // namespace
