// The clients the bridge serves, by address. Modbus TCP has no
// authentication of its own: the address a connection comes from is all
// there is to tell a master from anyone else who reaches the port.
#ifndef PINBRIDGE_CLIENT_FILTER_H
#define PINBRIDGE_CLIENT_FILTER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

struct ClientFilter {
    // IPv4 patterns in the library's syntax (ipOdpovidaVzoru), so that one
    // syntax serves the whole installation.
    std::vector<std::string> ipv4Patterns;
    std::vector<in6_addr> ipv6Addresses;
};

// Reads comma-separated patterns, each an IPv4 pattern or an IPv6
// address. An IPv4 pattern with a part above 255 or a range whose low end
// is above its high end is refused, though the library would take it: it
// can only be a typing error. False with the first bad pattern in bad (an
// empty one too) and the reason, for the message's parentheses, in why.
bool clientFilterParse(const std::string& text, ClientFilter& filter, std::string& bad, std::string& why);

// Whether filter lets in the peer at address; an IPv4-mapped IPv6 peer
// (a dual-stack listener's IPv4 client) is matched as its IPv4 address.
bool clientAllowed(const ClientFilter& filter, const sockaddr_storage& address);

// The peer as the bridge's lines name it: 127.0.0.1:50000, [::1]:50000,
// an IPv4-mapped peer as its IPv4 address.
std::string peerText(const sockaddr_storage& address);

#endif
