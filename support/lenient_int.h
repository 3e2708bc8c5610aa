// Numbers of the board's text files read the lenient way the board's C
// code reads them, and as wide as the board's long: strtol's rules
// (leading blanks, a sign, digits up to the first other character, no
// digits giving 0), clamped to 32 bits, so that a 64-bit host reads every
// file exactly as the 32-bit board does.
#ifndef VALDOR_SUPPORT_LENIENT_INT_H
#define VALDOR_SUPPORT_LENIENT_INT_H

#include <cstdint>
#include <cstdlib>

inline std::int32_t ParseLenientInt32(const char* text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

#endif
