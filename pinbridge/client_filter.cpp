#include "client_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// The values one part of an IPv4 pattern admits; low above high for none.
struct PartValues {
    int low;
    int high;
};

// What the library lets a part match. It compares a plain number as text
// with the address's part, which the kernel writes without leading zeros,
// so 010 matches nothing, not 10; the ends of a range it reads as numbers.
PartValues partValues(const std::string& part)
{
    if (part == "*")
        return {0, 255};
    const std::size_t colon = part.find(':');
    if (colon == std::string::npos) {
        if (part.size() > 1 && part[0] == '0')
            return {1, 0};
        return {decimalValue(part), decimalValue(part)};
    }
    return {decimalValue(part.substr(0, colon)), decimalValue(part.substr(colon + 1))};
}

// What a text is as an IPv4 pattern. The library takes any text and simply
// matches nothing with a pattern it cannot read, a part above 255 or a
// range from high to low (whose callers may rely on that); a typing error
// in an allow-list must not lock every master out silently, so the pattern
// is checked here first. A range's end above 255 is such an error too, even
// where the range still matches something. Runs of dots count as one, as
// the library reads them. A good pattern's parts are left in values.
enum class Ipv4Form { Good, NotIpv4, PartAbove255, RangeReversed };

Ipv4Form ipv4Form(const std::string& pattern, PartValues (&values)[4])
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
    if (form == Ipv4Form::Good)
        for (std::size_t i = 0; i < 4; i++)
            values[i] = partValues(parts[i]);
    return form;
}

// Files a good pattern: one that admits a single address among the
// addresses, one that admits none (a plain part with a leading zero)
// nowhere.
void addIpv4Pattern(ClientFilter& filter, const PartValues (&values)[4])
{
    Ipv4Span span;
    bool single = true;
    for (std::size_t i = 0; i < 4; i++) {
        if (values[i].low > values[i].high)
            return;
        span.low[i] = static_cast<std::uint8_t>(values[i].low);
        span.high[i] = static_cast<std::uint8_t>(values[i].high);
        single = single && values[i].low == values[i].high;
    }
    if (!single) {
        filter.ipv4Spans.push_back(span);
        return;
    }
    filter.ipv4Addresses.push_back(static_cast<std::uint32_t>(span.low[0]) << 24
        | static_cast<std::uint32_t>(span.low[1]) << 16 | static_cast<std::uint32_t>(span.low[2]) << 8 | span.low[3]);
}

template <typename T>
void sortWithoutRepeats(std::vector<T>& values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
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

bool ipv4Allowed(const ClientFilter& filter, std::uint32_t address)
{
    if (std::binary_search(filter.ipv4Addresses.begin(), filter.ipv4Addresses.end(), address))
        return true;
    const std::uint8_t parts[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    for (const Ipv4Span& span : filter.ipv4Spans)
        if (parts[0] >= span.low[0] && parts[0] <= span.high[0] && parts[1] >= span.low[1] && parts[1] <= span.high[1]
            && parts[2] >= span.low[2] && parts[2] <= span.high[2] && parts[3] >= span.low[3]
            && parts[3] <= span.high[3])
            return true;
    return false;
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
        PartValues values[4];
        const Ipv4Form form = ipv4Form(pattern, values);
        if (form == Ipv4Form::Good) {
            addIpv4Pattern(parsed, values);
        } else if (form != Ipv4Form::NotIpv4) {
            bad = pattern;
            why = form == Ipv4Form::PartAbove255 ? "a part above 255" : "a range whose low end is above its high end";
            return false;
        } else if (inet_pton(AF_INET6, pattern.c_str(), &ipv6) == 1) {
            // Written as a mapped address, it still names an IPv4 client.
            if (isMapped(ipv6)) {
                parsed.ipv4Addresses.push_back(ntohl(mappedIpv4(ipv6).s_addr));
            } else {
                std::array<std::uint8_t, 16> bytes;
                std::memcpy(bytes.data(), ipv6.s6_addr, bytes.size());
                parsed.ipv6Addresses.push_back(bytes);
            }
        } else {
            bad = pattern;
            why = "an IPv4 pattern such as 192.168.1.* or 10.0.0.1:50, or an IPv6 address";
            return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    sortWithoutRepeats(parsed.ipv4Addresses);
    sortWithoutRepeats(parsed.ipv6Addresses);
    filter = parsed;
    return true;
}

bool clientAllowed(const ClientFilter& filter, const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ipv4Allowed(filter, ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    if (address.ss_family != AF_INET6)
        return false;
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (isMapped(ipv6))
        return ipv4Allowed(filter, ntohl(mappedIpv4(ipv6).s_addr));
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), ipv6.s6_addr, bytes.size());
    return std::binary_search(filter.ipv6Addresses.begin(), filter.ipv6Addresses.end(), bytes);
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
