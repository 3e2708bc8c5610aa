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
    ASSERT_TRUE(clientFilterParse(GetParam().patterns, filter, bad)) << bad;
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

TEST(AllowList, RefusesAListWithAPatternItCannotRead)
{
    const std::pair<const char*, const char*> refused[] = {
        {"", ""},
        {"127.0.0.1,", ""},
        {",127.0.0.1", ""},
        {"127.0.0", "127.0.0"},
        {"127.0.0.1.5", "127.0.0.1.5"},
        {"127.0.0.x", "127.0.0.x"},
        {"10.0.0.1,10.0.0.1:", "10.0.0.1:"},
        {"10.0.0.:5", "10.0.0.:5"},
        {"10.0.0.5:x", "10.0.0.5:x"},
        {"10.0.0.1000", "10.0.0.1000"},
        {"host.example", "host.example"},
        {"::1::2", "::1::2"},
        {"[::1]", "[::1]"},
        {"127.0.0.1/8", "127.0.0.1/8"},
    };
    for (const auto& [patterns, pattern] : refused) {
        ClientFilter filter;
        filter.ipv4Patterns.push_back("kept");
        std::string bad = "unset";
        EXPECT_FALSE(clientFilterParse(patterns, filter, bad)) << patterns;
        EXPECT_EQ(bad, pattern) << patterns;
        EXPECT_EQ(filter.ipv4Patterns, std::vector<std::string>{"kept"}) << patterns;
    }
}

TEST(PeerText, NamesThePeerAsTheLinesShowIt)
{
    EXPECT_EQ(peerText(peer("127.0.0.2")), "127.0.0.2:50000");
    EXPECT_EQ(peerText(peer("::1")), "[::1]:50000");
    EXPECT_EQ(peerText(peer("::ffff:10.1.2.3")), "10.1.2.3:50000");
}

}  // namespace
