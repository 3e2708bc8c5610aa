// Packing of flags and bytes into bytes and words, bit fields, and binary
// digit texts.
#include "generalfce.h"

#include <initializer_list>
#include <sstream>

namespace {

// Flags given from the highest bit down to bit 0.
unsigned int packHighFirst(std::initializer_list<bool> flags)
{
    unsigned int packed = 0;
    for (bool flag : flags)
        packed = packed << 1 | (flag ? 1u : 0u);
    return packed;
}

std::string bitsHighFirst(unsigned int value, int width)
{
    std::ostringstream digits;
    for (int bit = width - 1; bit >= 0; --bit)
        digits << ((value >> bit) & 1u);
    return digits.str();
}

} // namespace

unsigned short byte2word(unsigned char hi, unsigned char lo)
{
    return static_cast<unsigned short>(hi << 8 | lo);
}

unsigned short bits2word(bool b15, bool b14, bool b13, bool b12, bool b11, bool b10, bool b9, bool b8,
                         bool b7, bool b6, bool b5, bool b4, bool b3, bool b2, bool b1, bool b0)
{
    return static_cast<unsigned short>(
        packHighFirst({b15, b14, b13, b12, b11, b10, b9, b8, b7, b6, b5, b4, b3, b2, b1, b0}));
}

unsigned short bits2word2(bool b0, bool b1, bool b2, bool b3, bool b4, bool b5, bool b6, bool b7,
                          bool b8, bool b9, bool b10, bool b11, bool b12, bool b13, bool b14, bool b15)
{
    return bits2word(b15, b14, b13, b12, b11, b10, b9, b8, b7, b6, b5, b4, b3, b2, b1, b0);
}

unsigned char bits2byte(bool b7, bool b6, bool b5, bool b4, bool b3, bool b2, bool b1, bool b0)
{
    return static_cast<unsigned char>(packHighFirst({b7, b6, b5, b4, b3, b2, b1, b0}));
}

int bityOdDo(int value, int from, int to)
{
    // Shifts by 32 or by a negative count are undefined in C++; such ranges
    // have no meaning for a 32-bit value anyway.
    if (from < 0 || from > 31 || to < 0)
        return 0;
    if (to < 31)
        value &= static_cast<int>((1u << (to + 1)) - 1u);
    // Arithmetic on purpose: with to >= 31 the sign bit is part of the field.
    return value >> from;
}

std::string byte2bits(unsigned char value)
{
    return bitsHighFirst(value, 8);
}

std::string word2bits(unsigned short value)
{
    return bitsHighFirst(value, 16);
}
