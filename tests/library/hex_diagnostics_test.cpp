/*
 * Pins down the exact output of the byte-escaping, dumping, logging and stack-trace helpers.
 * Printing functions run inside captureStdout, which swaps file descriptor 1, so their output is
 * compared byte for byte, line ends included. The escaping pair goes through encode and decode,
 * which supply terminated, mutable buffers. Logging goes to fakes that append to the shared
 * logEvents, so a test clears that list before it logs.
 */
#include "generalfce.h"
#include "hex_diagnostics_internal.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs print with file descriptor 1 pointed at an anonymous temporary file
// and returns every byte written to standard output meanwhile.
std::string captureStdout(const std::function<void()>& print)
{
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return {};
    }
    // Text already buffered belongs to the real output; left there, it would be flushed into the
    // sink with the printed bytes.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "redirecting stdout: " << std::strerror(errno);
        if (saved >= 0)
            close(saved);
        std::fclose(sink);
        return {};
    }
    print();
    // Pushes buffered output into the sink while descriptor 1 still points there; after the dup2
    // below it would go to the real output instead.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    // The redirected descriptor shares its file offset with sink, so printing left the position at
    // the end of the data.
    std::rewind(sink);
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, sink)) > 0)
        out.append(buffer, got);
    std::fclose(sink);
    return out;
}

std::string encode(const std::string& message)
{
    std::vector<char> in(message.begin(), message.end());
    in.push_back('\0');
    // The worst case is five characters for a byte, "0x" and three digits, plus the terminator: 4
    // message bytes get 21. The '#' filler holds no zero byte, so the terminator has to come from
    // the encoder.
    std::vector<char> text(5 * message.size() + 1, '#');
    HexZprava2StrHexZprava(in.data(), text.data());
    return text.data();
}

std::string decode(const std::string& text)
{
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');
    // As long as the text is enough, because an escape shrinks five characters to at most one
    // byte.
    std::vector<char> message(text.size() + 1, '#');
    StrHexZprava2HexZprava(in.data(), message.data());
    return message.data();
}

struct TextCase {
    std::string message;
    std::string text;
};

// The digits after "0x" are decimal, padded to three: byte 0xC8 becomes 0x200 and 0x1F becomes
// 0x031. Blank and '~' stay as they are, while 0x7F is escaped.
TEST(HexMessage, EncodesControlAndHighBytesAsDecimalEscapesAndRoundTrips)
{
    const TextCase cases[] = {
        {"Hi\r\n", "Hi0x0130x010"},
        {"A\nZ\xC8", "A0x010Z0x200"},
        {"100", "100"},
        {"\x1F ~\x7F\xFF", "0x031 ~0x1270x255"},
        {"\x01", "0x001"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(encode(c.message), c.text) << "message " << ::testing::PrintToString(c.message);
        EXPECT_EQ(decode(c.text), c.message) << "text " << c.text;
    }
}

// An empty message must still write the terminator, or "stale" would remain. The second part goes
// to the limit: 64 bytes of 0x80, which is 128, give 320 characters.
TEST(HexMessage, EncoderOverwritesTheOldTextAndFitsFiveBytesPerByte)
{
    char message[] = "";
    char text[] = "stale";
    HexZprava2StrHexZprava(message, text);
    EXPECT_STREQ(text, "");

    // Every byte escaped: exactly 5 * n characters in a buffer of 5 * n + 1.
    const std::string worst(64, '\x80');
    const std::string encoded = encode(worst);
    EXPECT_EQ(encoded.size(), 5 * worst.size());
    EXPECT_EQ(encoded.substr(0, 10), "0x1280x128");
}

// Decodes only, since many of these texts are not what the encoder would write. A full escape
// takes five characters whatever they hold: "0xabcc" uses up "0xabc" as value 0, which adds
// nothing, and leaves "c". Decoded characters are not scanned again, so 48 and 120 give a plain
// "0x".
TEST(HexMessage, DecoderReadsZerosEscapesAndCutEscapes)
{
    const TextCase cases[] = {
        // {expected message, text}
        {"A", "0x065"},
        {",", "0x300"},          // 300 modulo 256 is 44
        {"ab", "ab0x1"},         // an escape cut short adds nothing
        {"", "0x"},
        {"0", "0"},              // a trailing zero is plain text
        {"x0", "x0"},
        {"00", "00"},
        {"0A", "00x065"},
        {"0X065", "0X065"},      // only a lower-case x escapes
        {"ab", "0x000ab"},       // a zero byte would end the message
        {"\x01", "0x1a2"},       // digits up to the first non-digit
        {"c", "0xabcc"},         // no digits at all gives 0
        {"0x", "0x0480x120"},    // escapes can spell "0x" themselves
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(decode(c.text), c.message) << "text " << c.text;
}

struct DumpCase {
    std::vector<unsigned char> bytes;
    std::string printed;
};

std::vector<unsigned char> counting(int n)
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<unsigned char>(i));
    return bytes;
}

// Exactly 10 or 20 bytes end with a single line end and no blank line after the full one; an empty
// or negative count prints nothing.
TEST(HexDump, BinTiskHexPrintsTenBytesToALineWithoutTrailingCommas)
{
    const DumpCase cases[] = {
        {counting(12), "00,01,02,03,04,05,06,07,08,09\n0A,0B\n"},
        {counting(10), "00,01,02,03,04,05,06,07,08,09\n"},
        {counting(20), "00,01,02,03,04,05,06,07,08,09\n0A,0B,0C,0D,0E,0F,10,11,12,13\n"},
        {{0xFF}, "FF\n"},
        {{0xAB, 0xCD}, "AB,CD\n"},
        {{}, ""},
    };
    for (const DumpCase& c : cases) {
        const std::string out = captureStdout([&] {
            binTiskHex(static_cast<int>(c.bytes.size()), c.bytes.data());
        });
        EXPECT_EQ(out, c.printed) << c.bytes.size() << " bytes";
    }
    const unsigned char one = 1;
    EXPECT_EQ(captureStdout([&] { binTiskHex(-3, &one); }), "");
}

// Bytes 32 to 125 appear as characters, the others as a blank and two hex digits. So '~', 126,
// becomes 7E, and 128 must come out as 80 even where char is signed.
TEST(HexDump, BinTiskHex2EscapesEverythingOutsideBlankToBrace)
{
    const DumpCase cases[] = {
        {{'A', 126, 10}, "A 7E 0A\n"},
        {{' ', '}', 31, 127, 128, 255}, " } 1F 7F 80 FF\n"},
        {{'o', 'k'}, "ok\n"},
        {{}, "\n"},
    };
    for (const DumpCase& c : cases) {
        const std::string out = captureStdout([&] {
            binTiskHex2(static_cast<int>(c.bytes.size()), reinterpret_cast<const char*>(c.bytes.data()));
        });
        EXPECT_EQ(out, c.printed) << c.bytes.size() << " bytes";
    }
    EXPECT_EQ(captureStdout([] { binTiskHex2(-1, "x"); }), "\n");
}

// Codes 33 to 126 are shown; others, the blank included, become '_'. The closing line end comes
// even after a full line, so ten characters end in two line ends, unlike in binTiskHex.
TEST(HexDump, BinTiskTextShowsVisibleCharactersTenToALine)
{
    const auto bytesOf = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    const DumpCase cases[] = {
        {bytesOf("a b"), "a_b\n"},
        {bytesOf("abcdefghij"), "abcdefghij\n\n"},
        {bytesOf("abcdefghijk"), "abcdefghij\nk\n"},
        {{'!', '~', 127, 0, 255, '\n'}, "!~____\n"},
        {{}, "\n"},
    };
    for (const DumpCase& c : cases) {
        const std::string out = captureStdout([&] {
            binTiskText(static_cast<int>(c.bytes.size()), c.bytes.data());
        });
        EXPECT_EQ(out, c.printed) << c.bytes.size() << " bytes";
    }
    const unsigned char one = 'x';
    EXPECT_EQ(captureStdout([&] { binTiskText(0, &one); }), "\n");
}

// An empty title prints no title line, and zero elements still print the line end. Characters come
// out as unsigned numbers: '\xFF' is 255, not -1, even where char is signed.
TEST(ArrayPrinting, TiskPolePrintsTitleAndEveryElementFollowedByABlank)
{
    int ints[] = {1, 2, 3, 4, 5};
    int signedInts[] = {-7, 0, 2147483647};
    char chars[] = {0, 'A', '\xFF', '\xC8'};
    bool flags[] = {true, false, true};

    EXPECT_EQ(captureStdout([&] { TiskPole("T", ints, 5); }), "T\n1 2 3 4 5 \n");
    EXPECT_EQ(captureStdout([&] { TiskPole("", ints, 5); }), "1 2 3 4 5 \n");
    EXPECT_EQ(captureStdout([&] { TiskPole("", signedInts, 3); }), "-7 0 2147483647 \n");
    EXPECT_EQ(captureStdout([&] { TiskPole("Bytes", chars, 4); }), "Bytes\n0 65 255 200 \n");
    EXPECT_EQ(captureStdout([&] { TiskPole("", flags, 3); }), "1 0 1 \n");
    EXPECT_EQ(captureStdout([&] { TiskPole("Empty", ints, 0); }), "Empty\n\n");
}

// The second argument picks the form: true gives two hex digits, false plain decimal, and leaving
// it out gives three-digit decimal followed by hex.
TEST(BytePrinting, TiskBytePrintsTheReceivedByte)
{
    EXPECT_EQ(captureStdout([] { TiskByte(7, true); }), "RECV: 07\n");
    EXPECT_EQ(captureStdout([] { TiskByte(255, true); }), "RECV: FF\n");
    EXPECT_EQ(captureStdout([] { TiskByte(7, false); }), "RECV: 7\n");
    EXPECT_EQ(captureStdout([] { TiskByte(200, false); }), "RECV: 200\n");
    EXPECT_EQ(captureStdout([] { TiskByte(7); }), "RECV: 007 07\n");
    EXPECT_EQ(captureStdout([] { TiskByte(200); }), "RECV: 200 C8\n");
}

// What the fake system log received, in order.
std::vector<std::string> logEvents;

void fakeOpenLog(const char* ident, int option, int facility)
{
    logEvents.push_back("open " + std::string(ident) + " " + std::to_string(option) + " " +
                        std::to_string(facility));
}

// Records the format apart from its argument, so a test can tell a message passed as data from one
// used as the format. The argument is read only for exactly "%s", since va_arg without a matching
// argument is undefined.
void fakeWriteLog(int priority, const char* format, ...)
{
    std::string event = "write " + std::to_string(priority) + " [" + format + "]";
    if (std::strcmp(format, "%s") == 0) {
        va_list args;
        va_start(args, format);
        event += " [" + std::string(va_arg(args, const char*)) + "]";
        va_end(args);
    }
    logEvents.push_back(event);
}

void fakeCloseLog()
{
    logEvents.push_back("close");
}

const SyslogCalls fakeCalls{fakeOpenLog, fakeWriteLog, fakeCloseLog};

// The percent signs must arrive untouched as the argument of "%s". Used as the format, they would
// make syslog look for arguments nobody passed and, at %n, write through one.
TEST(SystemLog, PassesTheMessageAsDataAtInfoPriority)
{
    logEvents.clear();
    systemLogVia(fakeCalls, "valdor", "50% done %s%n");
    const std::vector<std::string> expected = {
        "open valdor " + std::to_string(LOG_CONS) + " " + std::to_string(LOG_USER),
        "write " + std::to_string(LOG_INFO) + " [%s] [50% done %s%n]",
        "close",
    };
    EXPECT_EQ(logEvents, expected);
}

TEST(SystemLog, AndPrintWritesTheLineToStandardOutputToo)
{
    logEvents.clear();
    const std::string out = captureStdout([] { systemLogAndPrintVia(fakeCalls, "valdor", "ready %d"); });
    EXPECT_EQ(out, "ready %d\n");
    ASSERT_EQ(logEvents.size(), 3u);
    EXPECT_EQ(logEvents[1], "write " + std::to_string(LOG_INFO) + " [%s] [ready %d]");
}

TEST(SystemLog, UsesTheCLibraryCalls)
{
    const SyslogCalls calls = systemSyslogCalls();
    EXPECT_EQ(calls.openLog, &::openlog);
    EXPECT_EQ(calls.writeLog, &::syslog);
    EXPECT_EQ(calls.closeLog, &::closelog);
}

TEST(StackTrace, PrintsTheFrameCountAndOneLinePerFrame)
{
    const std::string out = captureStdout([] { print_trace(); });

    std::vector<std::string> lines;
    size_t start = 0;
    // Leaves start just past the last line end, which equals the output size only if no unfinished
    // line follows.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(start, out.size()) << "output does not end with a line end";

    int frames = -1;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "Obtained %d", &frames), 1) << lines[0];
    // sscanf stops after the number, so the line is rebuilt and compared whole to check its ending
    // as well.
    EXPECT_EQ(lines[0], "Obtained " + std::to_string(frames) + " stack frames.");
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 10);
    EXPECT_EQ(lines.size(), static_cast<size_t>(frames) + 1);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].empty()) << "frame " << i;
}

} // namespace
