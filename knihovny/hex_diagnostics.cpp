// Escaped text form of byte messages, buffer dumps, array and byte printing,
// the system log and stack traces. Everything prints to standard output.
#include "generalfce.h"
#include "hex_diagnostics_internal.h"

#include <execinfo.h>
#include <sys/types.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

bool standsForItself(unsigned char byte)
{
    return byte >= 32 && byte <= 126;
}

// An empty title prints nothing, not even a blank line. The length comes from the string, so an
// embedded zero byte does not cut the title short.
void printTitle(const std::string& title)
{
    if (title.empty())
        return;
    std::fwrite(title.data(), 1, title.size(), stdout);
    std::putchar('\n');
    std::fflush(stdout);
}

// The flush brings the array out at once even when standard output is a pipe or a file, where a
// line end alone does not.
void endArrayLine()
{
    std::putchar('\n');
    std::fflush(stdout);
}

// backtrace_symbols returns one malloc block holding both the pointers and the texts, so a single
// free releases everything; the texts must not be freed one by one.
struct FreeDeleter {
    void operator()(char** texts) const { std::free(texts); }
};

} // namespace

// Bytes are written straight into text with no size check, so the caller must provide the room.
// "A" followed by a line feed becomes "A0x010": six characters and the terminator.
void HexZprava2StrHexZprava(char* message, char* text)
{
    char* out = text;
    for (const char* in = message; *in != '\0'; ++in) {
        // Where plain char is signed, byte 200 would otherwise reach the format as -56 and print
        // "0x-56".
        const unsigned char byte = static_cast<unsigned char>(*in);
        if (standsForItself(byte)) {
            *out++ = *in;
        } else {
            // Five characters and the terminator; the caller's buffer holds
            // 5 bytes per message byte plus one.
            std::snprintf(out, 6, "0x%03d", byte);
            // Stepping over five characters leaves out on snprintf's terminator, which the next
            // character or the final zero overwrites.
            out += 5;
        }
    }
    *out = '\0';
}

// A state machine that reads one character at a time. A '0' is held back until the next character
// tells whether it opens an escape; after "0x" the next three characters are collected as the
// value.
void StrHexZprava2HexZprava(char* text, char* message)
{
    enum class State { AfterZero, Plain, AfterPrefix, OneDigit, TwoDigits };
    State state = State::Plain;
    // The fourth element stays zero and terminates the text for strtol; each escape overwrites
    // only the first three.
    char digits[4] = {};
    char* out = message;

    for (const char* in = text; *in != '\0'; ++in) {
        const char c = *in;
        switch (state) {
        case State::AfterZero:
            if (c == 'x') {
                state = State::AfterPrefix;
                break;
            }
            // The zero was plain text; c starts afresh.
            *out++ = '0';
            // Falling through lets c be a held zero itself: "00x010" gives a plain '0' and then
            // byte 10.
            state = State::Plain;
            [[fallthrough]];
        case State::Plain:
            if (c == '0')
                state = State::AfterZero;
            else
                *out++ = c;
            break;
        case State::AfterPrefix:
            digits[0] = c;
            state = State::OneDigit;
            break;
        case State::OneDigit:
            digits[1] = c;
            state = State::TwoDigits;
            break;
        case State::TwoDigits: {
            digits[2] = c;
            // Base 10 is explicit, so leading zeros do not mean octal: "010" is 10. The cast keeps
            // the low eight bits, so "300" becomes 44.
            const unsigned char byte = static_cast<unsigned char>(std::strtol(digits, nullptr, 10));
            // A zero byte would end the message string.
            if (byte != 0)
                *out++ = static_cast<char>(byte);
            state = State::Plain;
            break;
        }
        }
    }
    // A zero at the very end of the text is still held back here and has to be written out.
    if (state == State::AfterZero)
        *out++ = '0';
    *out = '\0';
}

void binTiskHex(int count, const unsigned char* data)
{
    for (int i = 1; i <= count; ++i) {
        // One test covers both the tenth byte and the last, so 20 bytes give two lines and no
        // empty third; a count of 0 prints nothing.
        const bool lineEnd = i % 10 == 0 || i == count;
        std::printf(lineEnd ? "%02X\n" : "%02X,", data[i - 1]);
    }
}

void binTiskHex2(int count, const char* data)
{
    for (int i = 0; i < count; ++i) {
        // A negative char would be widened to int and print as FFFFFFC8 instead of C8.
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        // The tilde is escaped here, unlike in the message text form.
        if (byte >= 32 && byte <= 125)
            std::putchar(byte);
        else
            std::printf(" %02X", byte);
    }
    std::putchar('\n');
}

void binTiskText(int count, const unsigned char* data)
{
    for (int i = 0; i < count; ++i) {
        const unsigned char byte = data[i];
        const int shown = byte >= 33 && byte <= 126 ? byte : '_';
        if ((i + 1) % 10 == 0)
            std::printf("%c\n", shown);
        else
            std::putchar(shown);
    }
    // Printed unconditionally, so a count that is a multiple of ten ends with an empty line.
    std::putchar('\n');
}

SyslogCalls systemSyslogCalls()
{
    return SyslogCalls{::openlog, ::syslog, ::closelog};
}

void systemLogVia(const SyslogCalls& calls, const char* ident, const char* message)
{
    // openlog may keep the ident pointer rather than a copy, so ident has to stay valid until
    // closeLog. The log connection is shared by the whole process: this replaces an ident set
    // elsewhere.
    calls.openLog(ident, LOG_CONS, LOG_USER);
    // The message may hold '%': it is data, never a format.
    calls.writeLog(LOG_INFO, "%s", message);
    calls.closeLog();
}

void systemLogAndPrintVia(const SyslogCalls& calls, const char* ident, const char* message)
{
    std::puts(message);
    // Flushed before the log is called, so the printed line is already out if logging is slow.
    std::fflush(stdout);
    systemLogVia(calls, ident, message);
}

void systemLog(const char* ident, const char* message)
{
    systemLogVia(systemSyslogCalls(), ident, message);
}

void systemLogAndPrint(const char* ident, const char* message)
{
    systemLogAndPrintVia(systemSyslogCalls(), ident, message);
}

void TiskPole(std::string title, char* values, int count)
{
    printTitle(title);
    for (int i = 0; i < count; ++i)
        std::printf("%d ", static_cast<unsigned char>(values[i]));
    endArrayLine();
}

void TiskPole(std::string title, int* values, int count)
{
    printTitle(title);
    for (int i = 0; i < count; ++i)
        std::printf("%d ", values[i]);
    endArrayLine();
}

void TiskPole(std::string title, bool* values, int count)
{
    printTitle(title);
    for (int i = 0; i < count; ++i)
        std::printf("%d ", values[i] ? 1 : 0);
    endArrayLine();
}

void TiskByte(unsigned char value, bool hex)
{
    std::printf(hex ? "RECV: %02X\n" : "RECV: %d\n", value);
    std::fflush(stdout);
}

void TiskByte(unsigned char value)
{
    std::printf("RECV: %03d %02X\n", value, value);
    std::fflush(stdout);
}

void print_trace()
{
    void* frames[10];
    // The frames include print_trace itself; on a deeper stack the outermost callers are left out.
    const int count = backtrace(frames, 10);
    std::printf("Obtained %zd stack frames.\n", static_cast<ssize_t>(count));
    // Without memory for the texts the count line is all there is to say.
    std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
    if (!symbols)
        return;
    for (int i = 0; i < count; ++i)
        std::printf("%s\n", symbols.get()[i]);
}
