#include "generalfce.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Expected digests below that are not from RFC 1321 were taken with md5sum.

// The first n characters of "0123456789" repeated.
std::string digits(std::size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "0123456789";
    return s.substr(0, n);
}

// 1000 bytes covering many byte values, zero bytes included.
std::string mixedBytes()
{
    std::string s;
    for (int i = 0; i < 1000; ++i)
        s += static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}
const char* const mixedBytesDigest = "0b8ae90ded6089334e353eb2669ab5e6";

std::string digestInPieces(const std::string& message, const std::vector<unsigned int>& pieceSizes)
{
    MD5 md5;
    std::size_t at = 0;
    for (std::size_t k = 0; at < message.size(); ++k) {
        unsigned int n = pieceSizes[k % pieceSizes.size()];
        if (n > message.size() - at)
            n = static_cast<unsigned int>(message.size() - at);
        md5.update(message.data() + at, n);
        at += n;
    }
    return md5.finalize().hexdigest();
}

struct DigestCase {
    std::string message;
    const char* digest;
};

TEST(Md5, GivesTheRfc1321TestSuiteDigests)
{
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(md5(c.message), c.digest) << '"' << c.message << '"';
        EXPECT_EQ(MD5(c.message).hexdigest(), c.digest) << '"' << c.message << '"';
        std::ostringstream written;
        written << MD5(c.message);
        EXPECT_EQ(written.str(), c.digest) << '"' << c.message << '"';
    }
}

TEST(Md5, PadsMessagesAroundTheBlockBoundary)
{
    // 55 bytes leave room for the length in the last block, 56 to 63 need
    // a further block of padding.
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {55, "6e7a4fc92eb1c3f6e652425bcc8d44b5"},
        {56, "8af270b2847610e742b0791b53648c09"},
        {63, "c5e256437e758092dbfe06283e489019"},
        {64, "7f7bfd348709deeaace19e3f535f8c54"},
        {65, "beb9f48bc802ca5ca043bcc15e219a5a"},
        {119, "42eec8502cb0ed8f0d05aa5a24463b6a"},
        {120, "71877a6051c58e0e9246babc177ca5f2"},
        {128, "1f7d0dad0e987e87a084268b8aaaf77b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5(digits(c.length)), c.digest) << c.length << " bytes";
}

TEST(Md5, DigestsEmbeddedZeroBytes)
{
    EXPECT_EQ(md5(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
    EXPECT_EQ(md5(mixedBytes()), mixedBytesDigest);
}

TEST(Md5, PiecesOfAnySizeGiveTheWholeMessageDigest)
{
    const std::string message = mixedBytes();
    const std::vector<std::vector<unsigned int>> patterns = {
        {1}, {3}, {55}, {56}, {63}, {64}, {65}, {127}, {128}, {999}, {1000},
        {0, 1, 55, 56, 63, 64, 65, 200},
        {63, 1, 0, 64, 2, 130},
    };
    for (const auto& pattern : patterns) {
        std::string sizes;
        for (unsigned int n : pattern)
            sizes += std::to_string(n) + " ";
        EXPECT_EQ(digestInPieces(message, pattern), mixedBytesDigest) << "pieces of " << sizes;
    }

    // Every split of a short message into two pieces.
    const std::string shortMessage = message.substr(0, 200);
    const std::string whole = md5(shortMessage);
    for (unsigned int split = 0; split <= shortMessage.size(); ++split) {
        MD5 md5;
        md5.update(shortMessage.data(), split);
        md5.update(reinterpret_cast<const unsigned char*>(shortMessage.data()) + split,
            static_cast<unsigned int>(shortMessage.size()) - split);
        EXPECT_EQ(md5.finalize().hexdigest(), whole) << "split at " << split;
    }
}

TEST(Md5, CarriesTheBitCountIntoItsHighWord)
{
    // 2^29 + 3 bytes are just over 2^32 bits.
    const std::string megabyte(1 << 20, '\0');
    MD5 md5;
    for (int i = 0; i < 512; ++i)
        md5.update(megabyte.data(), static_cast<unsigned int>(megabyte.size()));
    md5.update(megabyte.data(), 3);
    EXPECT_EQ(md5.finalize().hexdigest(), "f477dd2300ffb741b990c4eac208d915");
}

TEST(Md5, GivesTheDigestOnlyOnceFinishedAndKeepsIt)
{
    MD5 collecting;
    collecting.update("abc", 3);
    EXPECT_EQ(collecting.hexdigest(), "");
    std::ostringstream written;
    written << collecting;
    EXPECT_EQ(written.str(), "");

    // A copy goes on independently of the original.
    MD5 copy = collecting;
    copy.update("d", 1);
    EXPECT_EQ(copy.finalize().hexdigest(), md5("abcd"));
    EXPECT_EQ(collecting.finalize().hexdigest(), "900150983cd24fb0d6963f7d28e17f72");

    collecting.update("more", 4);
    collecting.finalize();
    EXPECT_EQ(collecting.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");

    collecting.init();
    EXPECT_EQ(collecting.hexdigest(), "");
    collecting.update("a", 1);
    EXPECT_EQ(collecting.finalize().hexdigest(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5, ConvertsWordsLittleEndian)
{
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xfd, 0xfe, 0xff, 0x00};
    unsigned int words[2] = {0, 0};
    MD5::decode(words, bytes, 8);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0x00fffefdu);
    unsigned char back[8] = {};
    MD5::encode(back, words, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), std::string(reinterpret_cast<const char*>(bytes), 8));
}

std::string encode(const std::string& bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

TEST(Base64, EncodesTheRfc4648VectorsAndDecodesThemBack)
{
    const struct {
        std::string bytes;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The last two characters of the alphabet and zero bytes.
        {"\xfb\xff", "+/8="},
        {std::string(1, '\0'), "AA=="},
        {std::string("\0a\0", 3), "AGEA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), c.bytes) << c.encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryRemainder)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    for (std::size_t n = 0; n <= all.size(); n += (n < 10 ? 1 : 37)) {
        const std::string bytes = all.substr(all.size() - n);
        const std::string encoded = encode(bytes);
        EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4) << n << " bytes";
        EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(base64_decode(encoded), bytes) << n << " bytes";
    }
}

TEST(Base64, DecoderStopsAtTheFirstCharacterOutsideTheAlphabet)
{
    const struct {
        std::string encoded;
        std::string bytes;
    } cases[] = {
        {"Zm9vYg", "foob"},          // padding cut off
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"},            // one character of a group adds nothing
        {"Z", ""},
        {"Zm9v\nYmFy", "foo"},       // line break
        {"Zm9v YmFy", "foo"},
        {"Zm9vYg==Zm9v", "foob"},    // text behind "=" is ignored
        {"Zg==Zg==", "f"},
        {"=Zm9v", ""},
        {"Zm-9v", "f"},              // URL-safe alphabet is not accepted
        {"Zm9v\xc3\xa9", "foo"},     // bytes above 127
        {std::string("Zm9v\0YmFy", 9), "foo"},
        {"Zh==", "f"},               // unused low bits are not checked
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.encoded), c.bytes) << c.encoded;
}

// 300 bytes from a fixed seed; std::mt19937 gives the same numbers
// everywhere, so the values below hold on the board too.
std::string seededBytes()
{
    std::mt19937 generator(1321);
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(generator() >> 24);
    return bytes;
}

// The fast paths take 12 bytes, 64-byte blocks or 4 characters at a time;
// every prefix of 0 to 300 bytes puts every remainder behind them. One
// digest over all results, taken with coreutils' md5sum and base64 -w0,
// pins all 301 of them.
TEST(Md5AndBase64, EveryLengthUpTo300MatchesCoreutils)
{
    const std::string bytes = seededBytes();
    std::string digests, encodings;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string message = bytes.substr(0, n);
        const std::string digest = md5(message);
        // Pieces that cross the block boundary at changing places.
        EXPECT_EQ(digestInPieces(message, {1, 62, 65, 7}), digest) << n << " bytes";
        digests += digest;

        const std::string encoded = encode(message);
        EXPECT_EQ(base64_decode(encoded), message) << n << " bytes";
        encodings += encoded;
    }
    EXPECT_EQ(md5(digests), "932dce429d1010a00cd31e20e8cf6542");
    EXPECT_EQ(md5(encodings), "f35ce679e65ba5cc110ec6baa496f9d9");
}

// Wherever the first byte outside the alphabet stands, in whichever
// position of its group, the result is what the text before it encodes:
// 3 bytes per whole group, then 0, 0, 1 or 2 for 0 to 3 characters left.
TEST(Base64, DecoderStopsAtAnyPositionOfALongText)
{
    const std::string bytes = seededBytes();
    const std::string encoded = encode(bytes);
    ASSERT_EQ(encoded.size(), 400u);
    const std::string stops[] = {"=", "==", "\n", " ", std::string(1, '\0'), "-", "_", ".", "\x80", "\xff"};
    const std::size_t bytesOfRest[4] = {0, 0, 1, 2};
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
        const std::string before = encoded.substr(0, at);
        const std::string expected = bytes.substr(0, at / 4 * 3 + bytesOfRest[at % 4]);
        EXPECT_EQ(base64_decode(before), expected) << "text cut after " << at;
        for (const std::string& stop : stops)
            EXPECT_EQ(base64_decode(before + stop + encoded.substr(at)), expected)
                << "byte " << static_cast<int>(static_cast<unsigned char>(stop[0])) << " after " << at;
    }
}

} // namespace
