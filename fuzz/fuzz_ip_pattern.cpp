// IP patterns on arbitrary patterns and addresses: no crash; only an address
// of four parts can match, and such an address matches "*.*.*.*".
//
// Input: the pattern, a newline, the address. Without a newline the input
// is both, so that an address is also tried against itself.
#include "generalfce.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string::size_type newline = input.find('\n');
    const std::string pattern = input.substr(0, newline);
    const std::string address = newline == std::string::npos ? input : input.substr(newline + 1);

    const bool matches = ipOdpovidaVzoru(address.c_str(), pattern.c_str());
    const bool fourParts = txt2vector(address.c_str(), ".").size() == 4;
    if (matches && !fourParts)
        __builtin_trap();
    if (ipOdpovidaVzoru(address.c_str(), "*.*.*.*") != fourParts)
        __builtin_trap();
    if (ipOdpovidaVzoru(address.c_str(), nullptr) || ipOdpovidaVzoru(nullptr, pattern.c_str()))
        __builtin_trap();
    return 0;
}
