// The allow-list: which peer addresses a list of patterns lets in, and
// which lists are refused before the bridge starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "client_filter.h"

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
                    AllowCase{"10.0.0.1,192.168.0:255.*", "192.168.7.3", true},
                    AllowCase{"10.0.0.1,192.168.0:255.*", "172.16.0.1", false},
                    // IPv6 peers match IPv6 addresses only, however written.
                    AllowCase{"::1", "::1", true},
                    AllowCase{"0:0:0:0:0:0:0:1", "::1", true},
                    AllowCase{"::1", "::2", false},
                    AllowCase{"fe80::1,2001:db8::5", "2001:db8:0::5", true},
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
        filter.ipv4Patterns.push_back("kept");
        std::string bad = "unset";
        std::string why = "unset";
        EXPECT_FALSE(clientFilterParse(c.patterns, filter, bad, why)) << c.patterns;
        EXPECT_EQ(bad, c.pattern) << c.patterns;
        EXPECT_EQ(why, c.why) << c.patterns;
        EXPECT_EQ(filter.ipv4Patterns, std::vector<std::string>{"kept"}) << c.patterns;
    }
}

TEST(PeerText, NamesThePeerAsTheLinesShowIt)
{
    EXPECT_EQ(peerText(peer("127.0.0.2")), "127.0.0.2:50000");
    EXPECT_EQ(peerText(peer("::1")), "[::1]:50000");
    EXPECT_EQ(peerText(peer("::ffff:10.1.2.3")), "10.1.2.3:50000");
}

}  // namespace
