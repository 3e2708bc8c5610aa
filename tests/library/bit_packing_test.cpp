#include "generalfce.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

namespace {

using Word = std::array<bool, 16>;
using Byte = std::array<bool, 8>;

// f[0] is the packer's first argument.
unsigned short callBits2word(const Word& f)
{
    return bits2word(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                     f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]);
}

unsigned short callBits2word2(const Word& f)
{
    return bits2word2(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                      f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]);
}

unsigned char callBits2byte(const Byte& f)
{
    return bits2byte(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
}

TEST(BitPacking, Byte2wordPutsTheFirstByteHigh)
{
    EXPECT_EQ(byte2word(0x12, 0x34), 0x1234);
    EXPECT_EQ(byte2word(0xFF, 0xFF), 65535);
    EXPECT_EQ(byte2word(0, 1), 1);
    EXPECT_EQ(byte2word(1, 0), 256);
    EXPECT_EQ(byte2word(0x80, 0), 0x8000);
}

TEST(BitPacking, EachFlagLandsOnItsOwnBit)
{
    for (int arg = 0; arg < 16; ++arg) {
        Word flags{};
        flags[arg] = true;
        EXPECT_EQ(callBits2word(flags), 1u << (15 - arg)) << "bits2word argument " << arg;
        EXPECT_EQ(callBits2word2(flags), 1u << arg) << "bits2word2 argument " << arg;
    }
    for (int arg = 0; arg < 8; ++arg) {
        Byte flags{};
        flags[arg] = true;
        EXPECT_EQ(callBits2byte(flags), 1u << (7 - arg)) << "bits2byte argument " << arg;
    }
}

TEST(BitPacking, PackersCombineFlags)
{
    const Word none{};
    Word all;
    all.fill(true);
    EXPECT_EQ(callBits2word(none), 0);
    EXPECT_EQ(callBits2word2(none), 0);
    EXPECT_EQ(callBits2word(all), 0xFFFF);
    EXPECT_EQ(callBits2word2(all), 0xFFFF);

    const Word firstAndLast{true, false, false, false, false, false, false, false,
                            false, false, false, false, false, false, false, true};
    EXPECT_EQ(callBits2word(firstAndLast), 0x8001);

    // 1010 0000 0000 0011 read from bit 15 down, and the same flags from bit 0 up.
    const Word mixed{true, false, true, false, false, false, false, false,
                     false, false, false, false, false, false, true, true};
    EXPECT_EQ(callBits2word(mixed), 0xA003);
    EXPECT_EQ(callBits2word2(mixed), 0xC005);

    Byte allByte;
    allByte.fill(true);
    EXPECT_EQ(callBits2byte(Byte{}), 0);
    EXPECT_EQ(callBits2byte(allByte), 0xFF);
    EXPECT_EQ(callBits2byte(Byte{true, true, false, false, false, true, false, true}), 0xC5);
}

struct FieldCase {
    int value;
    int from;
    int to;
    int expected;
};

TEST(BitPacking, BityOdDoCutsAndMovesTheField)
{
    const FieldCase cases[] = {
        {0xABCD, 4, 7, 0xC},
        {0xABCD, 8, 15, 0xAB},
        {0xABCD, 0, 3, 0xD},
        {0xABCD, 1, 2, 0x2},
        {0xABCD, 0, 0, 1},
        {0xABCC, 0, 0, 0},
        {0x12345678, 0, 31, 0x12345678},
        {-5, 0, 31, -5},
        {INT_MIN, 0, 31, INT_MIN},
        {-1, 0, 40, -1},
        // The sign bit is inside the field: the shift copies it down.
        {-16, 4, 31, -1},
        {INT_MIN, 31, 31, -1},
        // The sign bit is cleared first: zeros come in.
        {-16, 4, 30, 0x07FFFFFF},
        {-1, 0, 30, INT_MAX},
        {-1, 31, 30, 0},
        {0xFF, 5, 3, 0},
        // Ranges a 32-bit value has no bits for.
        {0xFF, 32, 40, 0},
        {0xFF, -1, 3, 0},
        {0xFF, 0, -1, 0},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(bityOdDo(c.value, c.from, c.to), c.expected)
            << "bityOdDo(" << c.value << ", " << c.from << ", " << c.to << ")";
}

TEST(BitPacking, BinaryDigitTextsStartWithTheHighestBit)
{
    EXPECT_EQ(byte2bits(5), "00000101");
    EXPECT_EQ(byte2bits(0), "00000000");
    EXPECT_EQ(byte2bits(0xFF), "11111111");
    EXPECT_EQ(byte2bits(0x80), "10000000");
    EXPECT_EQ(word2bits(0x8001), "1000000000000001");
    EXPECT_EQ(word2bits(0xFFFF), "1111111111111111");
    EXPECT_EQ(word2bits(0), "0000000000000000");
    EXPECT_EQ(word2bits(0x00A5), "0000000010100101");
}

} // namespace
