// MD5 message digest (RFC 1321) and Base64 (RFC 4648, standard alphabet).
#include "generalfce.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(sizeof(unsigned int) == 4, "MD5 works on 32-bit words");
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
    "words are read and written in memory order");

namespace {

constexpr std::uint32_t byteSwapped(std::uint32_t w)
{
    return (w >> 24) | ((w >> 8) & 0x0000ff00u) | ((w << 8) & 0x00ff0000u) | (w << 24);
}

// The word whose bytes in memory are those of the big-endian value w, so
// that one store writes them in that order.
constexpr std::uint32_t inMemoryOrder(std::uint32_t w)
{
    return std::endian::native == std::endian::big ? w : byteSwapped(w);
}

// Word i of a block, little-endian. memcpy makes it one load on the board
// and the PC alike, however the caller's bytes are aligned.
inline std::uint32_t word(const unsigned char* block, std::size_t i)
{
    std::uint32_t w;
    std::memcpy(&w, block + 4 * i, sizeof w);
    return std::endian::native == std::endian::little ? w : byteSwapped(w);
}

// The 8 bytes at p as one number, p[0] the most significant.
inline std::uint64_t bigEndian64(const unsigned char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little)
        w = (static_cast<std::uint64_t>(byteSwapped(static_cast<std::uint32_t>(w))) << 32)
            | byteSwapped(static_cast<std::uint32_t>(w >> 32));
    return w;
}

// ---- MD5 ----

// One step of each round: a = b + ((a + fn(b, c, d) + x + t) <<< S). The
// functions are the ones of RFC 1321 rewritten so that only one or two
// operations wait for b, the word the previous step has just produced; the
// sum of word and constant never waits.

// F = (b & c) | (~b & d), the same as d ^ (b & (c ^ d)).
template <int S>
inline void stepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += d ^ (b & (c ^ d));
    a = b + std::rotl(a, S);
}

// G = (b & d) | (c & ~d): the two halves never share a bit, so they can be
// added one by one, and c & ~d does not wait for b.
template <int S>
inline void stepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += c & ~d;
    a += b & d;
    a = b + std::rotl(a, S);
}

template <int S>
inline void stepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += b ^ (c ^ d);
    a = b + std::rotl(a, S);
}

template <int S>
inline void stepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += c ^ (b | ~d);
    a = b + std::rotl(a, S);
}

// Compresses blocks whole 64-byte blocks from p into state. The state stays
// in registers from one block to the next; the words are read straight from
// p, so the caller's data is never copied.
void digestBlocks(unsigned int* state, const unsigned char* p, std::size_t blocks)
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, p += 64) {
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Constants: the integer part of 2^32 * |sin(i)|, i = 1 .. 64.
        stepF<7>(a, b, c, d, word(p, 0), 0xd76aa478);
        stepF<12>(d, a, b, c, word(p, 1), 0xe8c7b756);
        stepF<17>(c, d, a, b, word(p, 2), 0x242070db);
        stepF<22>(b, c, d, a, word(p, 3), 0xc1bdceee);
        stepF<7>(a, b, c, d, word(p, 4), 0xf57c0faf);
        stepF<12>(d, a, b, c, word(p, 5), 0x4787c62a);
        stepF<17>(c, d, a, b, word(p, 6), 0xa8304613);
        stepF<22>(b, c, d, a, word(p, 7), 0xfd469501);
        stepF<7>(a, b, c, d, word(p, 8), 0x698098d8);
        stepF<12>(d, a, b, c, word(p, 9), 0x8b44f7af);
        stepF<17>(c, d, a, b, word(p, 10), 0xffff5bb1);
        stepF<22>(b, c, d, a, word(p, 11), 0x895cd7be);
        stepF<7>(a, b, c, d, word(p, 12), 0x6b901122);
        stepF<12>(d, a, b, c, word(p, 13), 0xfd987193);
        stepF<17>(c, d, a, b, word(p, 14), 0xa679438e);
        stepF<22>(b, c, d, a, word(p, 15), 0x49b40821);

        stepG<5>(a, b, c, d, word(p, 1), 0xf61e2562);
        stepG<9>(d, a, b, c, word(p, 6), 0xc040b340);
        stepG<14>(c, d, a, b, word(p, 11), 0x265e5a51);
        stepG<20>(b, c, d, a, word(p, 0), 0xe9b6c7aa);
        stepG<5>(a, b, c, d, word(p, 5), 0xd62f105d);
        stepG<9>(d, a, b, c, word(p, 10), 0x02441453);
        stepG<14>(c, d, a, b, word(p, 15), 0xd8a1e681);
        stepG<20>(b, c, d, a, word(p, 4), 0xe7d3fbc8);
        stepG<5>(a, b, c, d, word(p, 9), 0x21e1cde6);
        stepG<9>(d, a, b, c, word(p, 14), 0xc33707d6);
        stepG<14>(c, d, a, b, word(p, 3), 0xf4d50d87);
        stepG<20>(b, c, d, a, word(p, 8), 0x455a14ed);
        stepG<5>(a, b, c, d, word(p, 13), 0xa9e3e905);
        stepG<9>(d, a, b, c, word(p, 2), 0xfcefa3f8);
        stepG<14>(c, d, a, b, word(p, 7), 0x676f02d9);
        stepG<20>(b, c, d, a, word(p, 12), 0x8d2a4c8a);

        stepH<4>(a, b, c, d, word(p, 5), 0xfffa3942);
        stepH<11>(d, a, b, c, word(p, 8), 0x8771f681);
        stepH<16>(c, d, a, b, word(p, 11), 0x6d9d6122);
        stepH<23>(b, c, d, a, word(p, 14), 0xfde5380c);
        stepH<4>(a, b, c, d, word(p, 1), 0xa4beea44);
        stepH<11>(d, a, b, c, word(p, 4), 0x4bdecfa9);
        stepH<16>(c, d, a, b, word(p, 7), 0xf6bb4b60);
        stepH<23>(b, c, d, a, word(p, 10), 0xbebfbc70);
        stepH<4>(a, b, c, d, word(p, 13), 0x289b7ec6);
        stepH<11>(d, a, b, c, word(p, 0), 0xeaa127fa);
        stepH<16>(c, d, a, b, word(p, 3), 0xd4ef3085);
        stepH<23>(b, c, d, a, word(p, 6), 0x04881d05);
        stepH<4>(a, b, c, d, word(p, 9), 0xd9d4d039);
        stepH<11>(d, a, b, c, word(p, 12), 0xe6db99e5);
        stepH<16>(c, d, a, b, word(p, 15), 0x1fa27cf8);
        stepH<23>(b, c, d, a, word(p, 2), 0xc4ac5665);

        stepI<6>(a, b, c, d, word(p, 0), 0xf4292244);
        stepI<10>(d, a, b, c, word(p, 7), 0x432aff97);
        stepI<15>(c, d, a, b, word(p, 14), 0xab9423a7);
        stepI<21>(b, c, d, a, word(p, 5), 0xfc93a039);
        stepI<6>(a, b, c, d, word(p, 12), 0x655b59c3);
        stepI<10>(d, a, b, c, word(p, 3), 0x8f0ccc92);
        stepI<15>(c, d, a, b, word(p, 10), 0xffeff47d);
        stepI<21>(b, c, d, a, word(p, 1), 0x85845dd1);
        stepI<6>(a, b, c, d, word(p, 8), 0x6fa87e4f);
        stepI<10>(d, a, b, c, word(p, 15), 0xfe2ce6e0);
        stepI<15>(c, d, a, b, word(p, 6), 0xa3014314);
        stepI<21>(b, c, d, a, word(p, 13), 0x4e0811a1);
        stepI<6>(a, b, c, d, word(p, 4), 0xf7537e82);
        stepI<10>(d, a, b, c, word(p, 11), 0xbd3af235);
        stepI<15>(c, d, a, b, word(p, 2), 0x2ad7d2bb);
        stepI<21>(b, c, d, a, word(p, 9), 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

} // namespace

MD5::MD5()
{
    init();
}

MD5::MD5(const std::string& text)
{
    init();
    // update takes an unsigned int length; a longer text goes in pieces so
    // that no byte is lost.
    const char* data = text.data();
    std::string::size_type left = text.size();
    const std::string::size_type piece = 1u << 30;
    while (left > 0) {
        const size_type n = static_cast<size_type>(left < piece ? left : piece);
        update(data, n);
        data += n;
        left -= n;
    }
    finalize();
}

void MD5::init()
{
    _finalized = false;
    _count[0] = 0;
    _count[1] = 0;
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
}

void MD5::decode(unsigned int* output, const unsigned char* input, size_type length)
{
    for (size_type i = 0; 4 * i < length; ++i)
        output[i] = word(input, i);
}

void MD5::encode(unsigned char* output, const unsigned int* input, size_type length)
{
    for (size_type i = 0; 4 * i < length; ++i) {
        const std::uint32_t w = std::endian::native == std::endian::little ? input[i] : byteSwapped(input[i]);
        std::memcpy(output + 4 * i, &w, sizeof w);
    }
}

void MD5::transform(const unsigned char* block)
{
    digestBlocks(_state, block, 1);
}

void MD5::update(const unsigned char* input, size_type length)
{
    size_type index = (_count[0] >> 3) % blocksize;

    const unsigned int addedBits = length << 3;
    _count[0] += addedBits;
    if (_count[0] < addedBits)
        ++_count[1];
    _count[1] += length >> 29;

    if (index > 0) {
        const size_type firstPart = blocksize - index;
        if (length < firstPart) {
            std::memcpy(&_buffer[index], input, length);
            return;
        }
        std::memcpy(&_buffer[index], input, firstPart);
        digestBlocks(_state, _buffer, 1);
        input += firstPart;
        length -= firstPart;
    }
    // Whole blocks are digested where they lie; only the tail is copied.
    digestBlocks(_state, input, length / blocksize);
    std::memcpy(_buffer, input + length / blocksize * blocksize, length % blocksize);
}

void MD5::update(const char* input, size_type length)
{
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize()
{
    if (_finalized)
        return *this;

    // The padding, one bit and then zeros up to 8 bytes before a block end,
    // goes straight into the buffer behind the collected bytes, followed by
    // the bit count.
    size_type index = (_count[0] >> 3) % blocksize;
    _buffer[index++] = 0x80;
    if (index > blocksize - 8) {
        std::memset(&_buffer[index], 0, blocksize - index);
        digestBlocks(_state, _buffer, 1);
        index = 0;
    }
    std::memset(&_buffer[index], 0, blocksize - 8 - index);
    encode(&_buffer[blocksize - 8], _count, 8);
    digestBlocks(_state, _buffer, 1);

    encode(_digest, _state, 16);

    std::memset(_buffer, 0, sizeof _buffer);
    _count[0] = 0;
    _count[1] = 0;
    _finalized = true;
    return *this;
}

std::string MD5::hexdigest() const
{
    if (!_finalized)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[_digest[i] >> 4];
        hex[2 * i + 1] = digits[_digest[i] & 0x0f];
    }
    return hex;
}

std::ostream& operator<<(std::ostream& out, MD5 md5)
{
    return out << md5.hexdigest();
}

std::string md5(std::string text)
{
    return MD5(text).hexdigest();
}

// ---- Base64 ----

namespace {

constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

// Both characters for every 12 bits of input: one lookup instead of two,
// and a 2-byte copy instead of two stores.
struct CharacterPairs {
    char pair[4096][2];
};

constexpr CharacterPairs buildCharacterPairs()
{
    CharacterPairs table{};
    for (int bits = 0; bits < 4096; ++bits) {
        table.pair[bits][0] = alphabet[bits >> 6];
        table.pair[bits][1] = alphabet[bits & 0x3f];
    }
    return table;
}

constexpr CharacterPairs characterPairs = buildCharacterPairs();

// Position of every byte in the alphabet, -1 for a byte outside it.
constexpr std::array<signed char, 256> buildPositions()
{
    std::array<signed char, 256> table{};
    for (signed char& p : table)
        p = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr std::array<signed char, 256> positions = buildPositions();

// The fast decoder's tables, one per character of a group: the bits that
// character gives to the group's three bytes, already in the memory order
// of a 32-bit store. A byte outside the alphabet fills the fourth byte
// instead, which no character of the alphabet touches, so one test of the
// OR of the four tells whether the whole group is valid.
constexpr std::uint32_t groupStop = inMemoryOrder(0x000000ffu);

struct GroupBits {
    std::uint32_t ofCharacter[4][256];
};

constexpr GroupBits buildGroupBits()
{
    GroupBits table{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c) {
            const int p = positions[static_cast<std::size_t>(c)];
            table.ofCharacter[k][c] = p < 0 ? groupStop : inMemoryOrder(static_cast<std::uint32_t>(p) << (26 - 6 * k));
        }
    return table;
}

constexpr GroupBits groupBits = buildGroupBits();

inline std::uint32_t groupOf(const unsigned char* in)
{
    return groupBits.ofCharacter[0][in[0]] | groupBits.ofCharacter[1][in[1]] | groupBits.ofCharacter[2][in[2]]
        | groupBits.ofCharacter[3][in[3]];
}

} // namespace

std::string base64_encode(const unsigned char* bytes, unsigned int length)
{
    std::string encoded((static_cast<std::string::size_type>(length) + 2) / 3 * 4, '=');
    char* out = encoded.data();

    unsigned int i = 0;
    // Four groups of 3 bytes at a time, through two 8-byte loads of which
    // the top 6 bytes are used (so 14 bytes must be left): fewer loads and
    // shifts than byte by byte.
    for (; length - i >= 14; i += 12) {
        const std::uint64_t first = bigEndian64(bytes + i);
        const std::uint64_t second = bigEndian64(bytes + i + 6);
        std::memcpy(out, characterPairs.pair[first >> 52], 2);
        std::memcpy(out + 2, characterPairs.pair[(first >> 40) & 0xfff], 2);
        std::memcpy(out + 4, characterPairs.pair[(first >> 28) & 0xfff], 2);
        std::memcpy(out + 6, characterPairs.pair[(first >> 16) & 0xfff], 2);
        std::memcpy(out + 8, characterPairs.pair[second >> 52], 2);
        std::memcpy(out + 10, characterPairs.pair[(second >> 40) & 0xfff], 2);
        std::memcpy(out + 12, characterPairs.pair[(second >> 28) & 0xfff], 2);
        std::memcpy(out + 14, characterPairs.pair[(second >> 16) & 0xfff], 2);
        out += 16;
    }
    for (; length - i >= 3; i += 3) {
        const unsigned int group = (static_cast<unsigned int>(bytes[i]) << 16)
            | (static_cast<unsigned int>(bytes[i + 1]) << 8) | bytes[i + 2];
        std::memcpy(out, characterPairs.pair[group >> 12], 2);
        std::memcpy(out + 2, characterPairs.pair[group & 0xfff], 2);
        out += 4;
    }
    const unsigned int remaining = length - i;
    if (remaining > 0) {
        // Missing bytes count as zero; "=" (already in place) stands for the
        // characters they alone would give.
        unsigned int group = static_cast<unsigned int>(bytes[i]) << 16;
        if (remaining == 2)
            group |= static_cast<unsigned int>(bytes[i + 1]) << 8;
        out[0] = alphabet[(group >> 18) & 0x3f];
        out[1] = alphabet[(group >> 12) & 0x3f];
        if (remaining == 2)
            out[2] = alphabet[(group >> 6) & 0x3f];
    }
    return encoded;
}

std::string base64_decode(const std::string& encoded)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(encoded.data());
    const unsigned char* const end = in + encoded.size();
    // Room for the most the text can give, plus the spare byte that the
    // 4-byte store of the last whole group writes.
    std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
    char* out = decoded.data();

    // "=" and every other byte outside the alphabet stop the fast loop; the
    // group they are in is taken apart below.
    while (end - in >= 4) {
        const std::uint32_t group = groupOf(in);
        if (group & groupStop)
            break;
        std::memcpy(out, &group, sizeof group);
        out += 3;
        in += 4;
    }

    // At most three characters of an unfinished group remain before the stop.
    int p[3] = {0, 0, 0};
    int k = 0;
    while (in < end && k < 3 && positions[*in] >= 0)
        p[k++] = positions[*in++];
    if (k >= 2)
        *out++ = static_cast<char>((p[0] << 2) | (p[1] >> 4));
    if (k == 3)
        *out++ = static_cast<char>(((p[1] & 0x0f) << 4) | (p[2] >> 2));

    decoded.resize(static_cast<std::string::size_type>(out - decoded.data()));
    return decoded;
}
