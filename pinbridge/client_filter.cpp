#include "client_filter.h"

#include <arpa/inet.h>

#include <cstring>

#include "generalfce.h"

namespace {

bool isDecimal(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The library takes any text and simply matches nothing with a pattern it
// cannot read; a typing error in an allow-list must not lock every master
// out silently, so the pattern is checked here first. Runs of dots count
// as one, as the library reads them.
bool isIpv4Pattern(const std::string& pattern)
{
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= pattern.size(); i++) {
        if (i == pattern.size() || pattern[i] == '.') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += pattern[i];
        }
    }
    if (parts.size() != 4)
        return false;
    for (const std::string& p : parts) {
        if (p == "*" || isDecimal(p))
            continue;
        const std::size_t colon = p.find(':');
        if (colon == std::string::npos || !isDecimal(p.substr(0, colon)) || !isDecimal(p.substr(colon + 1)))
            return false;
    }
    return true;
}

bool isMapped(const in6_addr& address)
{
    return IN6_IS_ADDR_V4MAPPED(&address);
}

in_addr mappedIpv4(const in6_addr& address)
{
    in_addr ipv4;
    std::memcpy(&ipv4, address.s6_addr + 12, sizeof(ipv4));
    return ipv4;
}

std::string ipv4Text(const in_addr& address)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr ? text : "?";
}

}  // namespace

bool clientFilterParse(const std::string& text, ClientFilter& filter, std::string& bad)
{
    ClientFilter parsed;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string pattern = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        in6_addr ipv6;
        if (isIpv4Pattern(pattern)) {
            parsed.ipv4Patterns.push_back(pattern);
        } else if (inet_pton(AF_INET6, pattern.c_str(), &ipv6) == 1) {
            // Written as a mapped address, it still names an IPv4 client.
            if (isMapped(ipv6))
                parsed.ipv4Patterns.push_back(ipv4Text(mappedIpv4(ipv6)));
            else
                parsed.ipv6Addresses.push_back(ipv6);
        } else {
            bad = pattern;
            return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    filter = parsed;
    return true;
}

bool clientAllowed(const ClientFilter& filter, const sockaddr_storage& address)
{
    std::string ipv4;
    if (address.ss_family == AF_INET) {
        ipv4 = ipv4Text(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (!isMapped(ipv6)) {
            for (const in6_addr& allowed : filter.ipv6Addresses)
                if (std::memcmp(&allowed, &ipv6, sizeof(ipv6)) == 0)
                    return true;
            return false;
        }
        ipv4 = ipv4Text(mappedIpv4(ipv6));
    } else {
        return false;
    }
    for (const std::string& pattern : filter.ipv4Patterns)
        if (ipOdpovidaVzoru(ipv4.c_str(), pattern.c_str()))
            return true;
    return false;
}

std::string peerText(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const sockaddr_in& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        return ipv4Text(ipv4.sin_addr) + ":" + std::to_string(ntohs(ipv4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const sockaddr_in6& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        // Built in steps: GCC 12 warns wrongly (-Wrestrict) on a literal
        // plus a string.
        std::string port = ":";
        port += std::to_string(ntohs(ipv6.sin6_port));
        if (isMapped(ipv6.sin6_addr))
            return ipv4Text(mappedIpv4(ipv6.sin6_addr)) + port;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof(text)) == nullptr)
            return std::string("?") += port;
        std::string shown = "[";
        shown += text;
        shown += "]";
        shown += port;
        return shown;
    }
    return "?";
}
