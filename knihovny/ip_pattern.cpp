// Matching dotted IPv4 addresses against patterns with wildcards and ranges.
#include "generalfce.h"

#include <cstdlib>

namespace {

long decimal(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

bool partMatches(const std::string& address, const std::string& pattern)
{
    if (pattern == "*")
        return true;
    const std::vector<std::string> range = txt2vector(pattern.c_str(), ":");
    if (range.size() == 2) {
        const long value = decimal(address);
        return value >= decimal(range[0]) && value <= decimal(range[1]);
    }
    return address == pattern;
}

} // namespace

bool ipOdpovidaVzoru(const char* ip, const char* pattern)
{
    if (ip == nullptr || pattern == nullptr)
        return false;
    const std::vector<std::string> addressParts = txt2vector(ip, ".");
    if (addressParts.size() != 4)
        return false;
    const std::vector<std::string> patternParts = txt2vector(pattern, ".");
    if (patternParts.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!partMatches(addressParts[i], patternParts[i]))
            return false;
    }
    return true;
}
