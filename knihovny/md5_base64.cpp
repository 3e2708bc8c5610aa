// MD5 message digest (RFC 1321) and Base64 (RFC 4648, standard alphabet).
#include "generalfce.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

static_assert(sizeof(unsigned int) == 4, "MD5 works on 32-bit words");

// ---- MD5 ----

namespace {

// The four auxiliary functions of RFC 1321, one per round.
inline std::uint32_t fnF(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t fnG(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t fnH(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t fnI(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One step of a round with auxiliary function F:
// a = b + ((a + F(b, c, d) + x + t) <<< S).
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t), int S>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a = b + std::rotl(a + F(b, c, d) + x + t, S);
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
    for (size_type i = 0, j = 0; j < length; ++i, j += 4)
        output[i] = static_cast<unsigned int>(input[j]) | (static_cast<unsigned int>(input[j + 1]) << 8)
            | (static_cast<unsigned int>(input[j + 2]) << 16) | (static_cast<unsigned int>(input[j + 3]) << 24);
}

void MD5::encode(unsigned char* output, const unsigned int* input, size_type length)
{
    for (size_type i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

void MD5::transform(const unsigned char* block)
{
    unsigned int x[16];
    decode(x, block, blocksize);
    std::uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];

    // Constants: the integer part of 2^32 * |sin(i)|, i = 1 .. 64.
    step<fnF, 7>(a, b, c, d, x[0], 0xd76aa478);
    step<fnF, 12>(d, a, b, c, x[1], 0xe8c7b756);
    step<fnF, 17>(c, d, a, b, x[2], 0x242070db);
    step<fnF, 22>(b, c, d, a, x[3], 0xc1bdceee);
    step<fnF, 7>(a, b, c, d, x[4], 0xf57c0faf);
    step<fnF, 12>(d, a, b, c, x[5], 0x4787c62a);
    step<fnF, 17>(c, d, a, b, x[6], 0xa8304613);
    step<fnF, 22>(b, c, d, a, x[7], 0xfd469501);
    step<fnF, 7>(a, b, c, d, x[8], 0x698098d8);
    step<fnF, 12>(d, a, b, c, x[9], 0x8b44f7af);
    step<fnF, 17>(c, d, a, b, x[10], 0xffff5bb1);
    step<fnF, 22>(b, c, d, a, x[11], 0x895cd7be);
    step<fnF, 7>(a, b, c, d, x[12], 0x6b901122);
    step<fnF, 12>(d, a, b, c, x[13], 0xfd987193);
    step<fnF, 17>(c, d, a, b, x[14], 0xa679438e);
    step<fnF, 22>(b, c, d, a, x[15], 0x49b40821);

    step<fnG, 5>(a, b, c, d, x[1], 0xf61e2562);
    step<fnG, 9>(d, a, b, c, x[6], 0xc040b340);
    step<fnG, 14>(c, d, a, b, x[11], 0x265e5a51);
    step<fnG, 20>(b, c, d, a, x[0], 0xe9b6c7aa);
    step<fnG, 5>(a, b, c, d, x[5], 0xd62f105d);
    step<fnG, 9>(d, a, b, c, x[10], 0x02441453);
    step<fnG, 14>(c, d, a, b, x[15], 0xd8a1e681);
    step<fnG, 20>(b, c, d, a, x[4], 0xe7d3fbc8);
    step<fnG, 5>(a, b, c, d, x[9], 0x21e1cde6);
    step<fnG, 9>(d, a, b, c, x[14], 0xc33707d6);
    step<fnG, 14>(c, d, a, b, x[3], 0xf4d50d87);
    step<fnG, 20>(b, c, d, a, x[8], 0x455a14ed);
    step<fnG, 5>(a, b, c, d, x[13], 0xa9e3e905);
    step<fnG, 9>(d, a, b, c, x[2], 0xfcefa3f8);
    step<fnG, 14>(c, d, a, b, x[7], 0x676f02d9);
    step<fnG, 20>(b, c, d, a, x[12], 0x8d2a4c8a);

    step<fnH, 4>(a, b, c, d, x[5], 0xfffa3942);
    step<fnH, 11>(d, a, b, c, x[8], 0x8771f681);
    step<fnH, 16>(c, d, a, b, x[11], 0x6d9d6122);
    step<fnH, 23>(b, c, d, a, x[14], 0xfde5380c);
    step<fnH, 4>(a, b, c, d, x[1], 0xa4beea44);
    step<fnH, 11>(d, a, b, c, x[4], 0x4bdecfa9);
    step<fnH, 16>(c, d, a, b, x[7], 0xf6bb4b60);
    step<fnH, 23>(b, c, d, a, x[10], 0xbebfbc70);
    step<fnH, 4>(a, b, c, d, x[13], 0x289b7ec6);
    step<fnH, 11>(d, a, b, c, x[0], 0xeaa127fa);
    step<fnH, 16>(c, d, a, b, x[3], 0xd4ef3085);
    step<fnH, 23>(b, c, d, a, x[6], 0x04881d05);
    step<fnH, 4>(a, b, c, d, x[9], 0xd9d4d039);
    step<fnH, 11>(d, a, b, c, x[12], 0xe6db99e5);
    step<fnH, 16>(c, d, a, b, x[15], 0x1fa27cf8);
    step<fnH, 23>(b, c, d, a, x[2], 0xc4ac5665);

    step<fnI, 6>(a, b, c, d, x[0], 0xf4292244);
    step<fnI, 10>(d, a, b, c, x[7], 0x432aff97);
    step<fnI, 15>(c, d, a, b, x[14], 0xab9423a7);
    step<fnI, 21>(b, c, d, a, x[5], 0xfc93a039);
    step<fnI, 6>(a, b, c, d, x[12], 0x655b59c3);
    step<fnI, 10>(d, a, b, c, x[3], 0x8f0ccc92);
    step<fnI, 15>(c, d, a, b, x[10], 0xffeff47d);
    step<fnI, 21>(b, c, d, a, x[1], 0x85845dd1);
    step<fnI, 6>(a, b, c, d, x[8], 0x6fa87e4f);
    step<fnI, 10>(d, a, b, c, x[15], 0xfe2ce6e0);
    step<fnI, 15>(c, d, a, b, x[6], 0xa3014314);
    step<fnI, 21>(b, c, d, a, x[13], 0x4e0811a1);
    step<fnI, 6>(a, b, c, d, x[4], 0xf7537e82);
    step<fnI, 10>(d, a, b, c, x[11], 0xbd3af235);
    step<fnI, 15>(c, d, a, b, x[2], 0x2ad7d2bb);
    step<fnI, 21>(b, c, d, a, x[9], 0xeb86d391);

    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

void MD5::update(const unsigned char* input, size_type length)
{
    size_type index = (_count[0] >> 3) % blocksize;

    const unsigned int addedBits = length << 3;
    _count[0] += addedBits;
    if (_count[0] < addedBits)
        ++_count[1];
    _count[1] += length >> 29;

    const size_type firstPart = blocksize - index;
    size_type i = 0;
    if (length >= firstPart) {
        std::memcpy(&_buffer[index], input, firstPart);
        transform(_buffer);
        // Whole blocks are digested where they lie; only the tail is copied.
        for (i = firstPart; i + blocksize <= length; i += blocksize)
            transform(&input[i]);
        index = 0;
    }
    std::memcpy(&_buffer[index], &input[i], length - i);
}

void MD5::update(const char* input, size_type length)
{
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize()
{
    static const unsigned char padding[64] = {0x80};

    if (_finalized)
        return *this;

    unsigned char bits[8];
    encode(bits, _count, 8);

    const size_type index = (_count[0] >> 3) % blocksize;
    const size_type padLength = index < 56 ? 56 - index : 120 - index;
    update(padding, padLength);
    update(bits, 8);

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

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

// Position of every byte in base64_chars, -1 for a byte outside it. Defined
// after base64_chars, so it is built from the finished alphabet.
std::array<signed char, 256> buildDecodeTable()
{
    std::array<signed char, 256> table;
    table.fill(-1);
    for (std::string::size_type i = 0; i < base64_chars.size(); ++i)
        table[static_cast<unsigned char>(base64_chars[i])] = static_cast<signed char>(i);
    return table;
}

const std::array<signed char, 256> decodeTable = buildDecodeTable();

} // namespace

std::string base64_encode(const unsigned char* bytes, unsigned int length)
{
    const char* alphabet = base64_chars.data();
    std::string encoded((static_cast<std::string::size_type>(length) + 2) / 3 * 4, '=');
    char* out = encoded.data();

    unsigned int i = 0;
    for (; length - i >= 3; i += 3) {
        const unsigned int group = (static_cast<unsigned int>(bytes[i]) << 16)
            | (static_cast<unsigned int>(bytes[i + 1]) << 8) | bytes[i + 2];
        out[0] = alphabet[(group >> 18) & 0x3f];
        out[1] = alphabet[(group >> 12) & 0x3f];
        out[2] = alphabet[(group >> 6) & 0x3f];
        out[3] = alphabet[group & 0x3f];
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
    std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
    char* out = decoded.data();

    // "=" and every other byte outside the alphabet have no position, so one
    // lookup both converts a character and finds where decoding stops.
    while (end - in >= 4) {
        const int p0 = decodeTable[in[0]], p1 = decodeTable[in[1]];
        const int p2 = decodeTable[in[2]], p3 = decodeTable[in[3]];
        if ((p0 | p1 | p2 | p3) < 0)
            break;
        out[0] = static_cast<char>((p0 << 2) | (p1 >> 4));
        out[1] = static_cast<char>(((p1 & 0x0f) << 4) | (p2 >> 2));
        out[2] = static_cast<char>(((p2 & 0x03) << 6) | p3);
        out += 3;
        in += 4;
    }

    // At most three characters of an unfinished group remain before the stop.
    int p[3] = {0, 0, 0};
    int k = 0;
    while (in < end && k < 3 && decodeTable[*in] >= 0)
        p[k++] = decodeTable[*in++];
    if (k >= 2)
        *out++ = static_cast<char>((p[0] << 2) | (p[1] >> 4));
    if (k == 3)
        *out++ = static_cast<char>(((p[1] & 0x0f) << 4) | (p[2] >> 2));

    decoded.resize(static_cast<std::string::size_type>(out - decoded.data()));
    return decoded;
}
