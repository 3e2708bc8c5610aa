// The clients the bridge serves, by address. Modbus TCP has no
// authentication of its own: the address a connection comes from is all
// there is to tell a master from anyone else who reaches the port.
#ifndef PINBRIDGE_CLIENT_FILTER_H
#define PINBRIDGE_CLIENT_FILTER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// An IPv4 pattern with a wildcard or a range: the lowest and highest value
// each of its four parts admits, first part first.
struct Ipv4Span {
    std::uint8_t low[4];
    std::uint8_t high[4];
};

// The allow-list as read once at start-up. IPv4 patterns are written in
// the library's syntax (ipOdpovidaVzoru), so that one syntax serves the
// whole installation, and let in exactly what the library's function
// would; they are kept as numbers because every connection is checked,
// refused ones too, and a long list read as text on each would make
// anyone who reaches the port able to keep the bridge busy.
struct ClientFilter {
    // The patterns that name one address each, in host byte order, sorted
    // and without repeats: a peer costs a binary search however many there
    // are.
    std::vector<std::uint32_t> ipv4Addresses;
    // The others, each tried in turn.
    std::vector<Ipv4Span> ipv4Spans;
    // Sorted, without repeats; never an IPv4-mapped address.
    std::vector<std::array<std::uint8_t, 16>> ipv6Addresses;
};

// Reads comma-separated patterns, each an IPv4 pattern or an IPv6
// address. An IPv4 pattern with a part above 255 or a range whose low end
// is above its high end is refused, though the library would take it: it
// can only be a typing error. False with the first bad pattern in bad (an
// empty one too) and the reason, for the message's parentheses, in why;
// filter is then left as it was.
bool clientFilterParse(const std::string& text, ClientFilter& filter, std::string& bad, std::string& why);

// Whether filter lets in the peer at address; an IPv4-mapped IPv6 peer
// (a dual-stack listener's IPv4 client) is matched as its IPv4 address.
bool clientAllowed(const ClientFilter& filter, const sockaddr_storage& address);

// The peer as the bridge's lines name it: 127.0.0.1:50000, [::1]:50000,
// an IPv4-mapped peer as its IPv4 address.
std::string peerText(const sockaddr_storage& address);

#endif
