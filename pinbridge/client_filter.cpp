#include "client_filter.h"

#include <arpa/inet.h>

#include <cstdlib>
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

int decimalValue(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// What a text is as an IPv4 pattern. The library takes any text and simply
// matches nothing with a pattern it cannot read, a part above 255 or a
// range from high to low (whose callers may rely on that); a typing error
// in an allow-list must not lock every master out silently, so the pattern
// is checked here first. A range's end above 255 is such an error too, even
// where the range still matches something. Runs of dots count as one, as
// the library reads them.
enum class Ipv4Form { Good, NotIpv4, PartAbove255, RangeReversed };

Ipv4Form ipv4Form(const std::string& pattern)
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
        return Ipv4Form::NotIpv4;
    // The first mistake of value, once the whole text has the form.
    Ipv4Form form = Ipv4Form::Good;
    const auto found = [&form](Ipv4Form mistake) {
        if (form == Ipv4Form::Good)
            form = mistake;
    };
    for (const std::string& p : parts) {
        if (p == "*")
            continue;
        if (isDecimal(p)) {
            if (decimalValue(p) > 255)
                found(Ipv4Form::PartAbove255);
            continue;
        }
        const std::size_t colon = p.find(':');
        if (colon == std::string::npos)
            return Ipv4Form::NotIpv4;
        const std::string low = p.substr(0, colon);
        const std::string high = p.substr(colon + 1);
        if (!isDecimal(low) || !isDecimal(high))
            return Ipv4Form::NotIpv4;
        if (decimalValue(low) > 255 || decimalValue(high) > 255)
            found(Ipv4Form::PartAbove255);
        else if (decimalValue(low) > decimalValue(high))
            found(Ipv4Form::RangeReversed);
    }
    return form;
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

bool clientFilterParse(const std::string& text, ClientFilter& filter, std::string& bad, std::string& why)
{
    ClientFilter parsed;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string pattern = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        in6_addr ipv6;
        const Ipv4Form form = ipv4Form(pattern);
        if (form == Ipv4Form::Good) {
            parsed.ipv4Patterns.push_back(pattern);
        } else if (form != Ipv4Form::NotIpv4) {
            bad = pattern;
            why = form == Ipv4Form::PartAbove255 ? "a part above 255" : "a range whose low end is above its high end";
            return false;
        } else if (inet_pton(AF_INET6, pattern.c_str(), &ipv6) == 1) {
            // Written as a mapped address, it still names an IPv4 client.
            if (isMapped(ipv6))
                parsed.ipv4Patterns.push_back(ipv4Text(mappedIpv4(ipv6)));
            else
                parsed.ipv6Addresses.push_back(ipv6);
        } else {
            bad = pattern;
            why = "an IPv4 pattern such as 192.168.1.* or 10.0.0.1:50, or an IPv6 address";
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
